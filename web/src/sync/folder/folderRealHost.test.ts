// @vitest-environment node
// A collection linked to a real folder through the real host: link, first push, an editor's change
// reported by the loop, and a push planned before that change refused with the folder untouched.
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRouterTransport } from "@connectrpc/connect";
import { afterEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { pushAppChangesToFolder } from "./folderAutoPush";
import { folderSyncIoFor, type HostInvoke } from "./folderIo";
import { createLocalLink } from "./folderLinks";
import { localFolderSyncStep, newLocalLinkState, type LoopLink } from "./folderLoop";
import { folderRemote } from "./folderRemote";
import { folderRevisionOf } from "./folderState";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import { planFolderSync, pushPlan } from "../engine/plan";
import { createCollectionSyncClient } from "../service/syncService";

describe.skipIf(!hostAvailable)("a folder link on a real folder", { timeout: 60_000 }, () => {
  let root = "";
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  it("pushes, reports an editor's change once and refuses a push planned before it", async () => {
    root = mkdtempSync(join(tmpdir(), "ombrelan-loop-"));
    const fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    const client = createCollectionSyncClient(transport);
    const store = collectionApiOf(createOmbrelanClient(transport));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      requests: [{ id: "r1", organizationId: "o1", collectionId: "c1", name: "Get", protocol: 1 }],
    });
    const io = folderSyncIoFor(root, invokeHostCommand as HostInvoke);
    const made = await createLocalLink({ client }, io, { folder: root, deviceName: "test" }, {
      collectionId: "c1",
      collectionName: "Shop",
      basePath: "shop",
      autoPush: true,
    });
    expect(made.note).toBe("");
    let link: LoopLink = { ...made.link, organizationId: "o1", workspaceId: "w1" };
    expect(await pushAppChangesToFolder(link, { client, io, store })).toBe(true);
    const pushed = fake.collectionSync.links.get("c1")!;
    expect(pushed.baseRevision).toBe(await folderRevisionOf(io, "shop"));
    link = { ...link, baseRevision: pushed.baseRevision };
    expect(readdirSync(join(root, "shop")).sort()).toEqual(["get.request.yaml", "ombrelan.yaml"]);

    // A push prepared now, before an editor saves a file in the folder.
    await store.saveRequest({ request: { id: "r2", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1 } });
    const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };
    const remote = folderRemote(io, client, link);
    const stale = await planFolderSync({ local: await loadCollectionState(store, scope), baseRevision: link.baseRevision, remote });
    const edited = join(root, "shop", "get.request.yaml");
    writeFileSync(edited, readFileSync(edited, "utf8").replace("name: Get", "name: Get one"));
    await expect(pushPlan(stale, syncStoreFor(store, scope), remote, "m")).rejects.toThrow(
      "The folder changed while the changes were being prepared. Compare again.",
    );
    expect(readdirSync(join(root, "shop")).sort()).toEqual(["get.request.yaml", "ombrelan.yaml"]);

    // The loop reports the editor's change on its second look, once, and writes nothing.
    const state = newLocalLinkState();
    const deps = { client, io, autoPush: (l: LoopLink) => pushAppChangesToFolder(l, { client, io, store }) };
    const passes = [];
    for (let pass = 0; pass < 3; pass += 1) passes.push(await localFolderSyncStep(link, state, deps));
    expect(passes).toEqual(["none", "reported", "none"]);
    const reported = fake.collectionSync.links.get("c1")!;
    expect(reported).toMatchObject({ behind: true, remoteRevision: await folderRevisionOf(io, "shop") });
    // Read back as the server now holds it, the link is behind at that revision: nothing more to report.
    const fresh = newLocalLinkState();
    const behind = { ...link, behind: true, remoteRevision: reported.remoteRevision };
    for (let pass = 0; pass < 2; pass += 1) expect(await localFolderSyncStep(behind, fresh, deps)).toBe("none");
    expect(readdirSync(join(root, "shop")).sort()).toEqual(["get.request.yaml", "ombrelan.yaml"]);
  });
});
