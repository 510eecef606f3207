// @vitest-environment node
// The folder loop's automatic write, against the fake cloud and a folder in memory.
import { createRouterTransport } from "@connectrpc/connect";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient, type CollectionApi } from "../../api/clients";
import { pushAppChangesToFolder } from "./folderAutoPush";
import { localFolderSyncStep, newLocalLinkState, type LoopLink } from "./folderLoop";
import { folderRevisionOf } from "./folderState";
import { createCollectionSyncClient, type CollectionSyncClient } from "../service/syncService";
import { memoryFolder } from "../testing/testFolder";

const device = "0b6c3f1e-8a4d-4c8e-9f00-1234567890ab";

describe("automatic write of the app's edits to a folder", () => {
  let fake: FakeCloud;
  let client: CollectionSyncClient;
  let store: CollectionApi;
  let io: ReturnType<typeof memoryFolder>;
  let link: LoopLink;

  beforeEach(async () => {
    fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    client = createCollectionSyncClient(transport);
    store = collectionApiOf(createOmbrelanClient(transport));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      requests: [{ id: "r1", organizationId: "o1", collectionId: "c1", name: "Get", protocol: 1 }],
    });
    io = memoryFolder({ ".ombrelan/local/device": `${device}\n` });
    const made = (await client.createLocalSyncLink({ collectionId: "c1", deviceId: device, folder: "/f", basePath: "shop", autoPush: true })).link!;
    link = { ...made, organizationId: "o1", workspaceId: "w1", baseRevision: "" };
    // The first push fills the empty folder.
    expect(await pushAppChangesToFolder(link, { client, io, store })).toBe(true);
    link = { ...link, baseRevision: await folderRevisionOf(io, "shop") };
    fake.calls.length = 0;
  });

  const pushReports = () => fake.collectionSync.history.get("c1")?.filter((e) => e.kind === "push") ?? [];

  it("writes a request saved in the app on the next pass and reports the push", async () => {
    await store.saveRequest({ request: { id: "r2", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1 } });
    const state = newLocalLinkState();
    const deps = { client, io, autoPush: (l: LoopLink) => pushAppChangesToFolder(l, { client, io, store }) };
    expect(await localFolderSyncStep(link, state, deps)).toBe("none"); // first sight of the folder
    expect(await localFolderSyncStep(link, state, deps)).toBe("pushed");
    expect([...io.files.keys()].filter((p) => p.endsWith("list.request.yaml"))).toHaveLength(1);
    expect(pushReports()[0]).toMatchObject({ message: expect.stringMatching(/^Update Shop from Ombrelan \(1 added\)/), changes: 1 });
    expect(await pushAppChangesToFolder(link, { client, io, store })).toBe(false); // nothing left to write
  });

  it("writes nothing while the folder holds changes of its own", async () => {
    await store.saveRequest({ request: { id: "r2", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1 } });
    const file = [...io.files.keys()].find((p) => p.endsWith(".request.yaml"))!;
    io.files.set(file, io.files.get(file)!.replace("name: Get", "name: Get one"));
    const before = new Map(io.files);
    expect(await pushAppChangesToFolder(link, { client, io, store })).toBe(false);
    expect(io.files).toEqual(before);
  });
});
