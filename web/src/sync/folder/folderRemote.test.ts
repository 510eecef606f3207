// @vitest-environment node
// A linked folder as the remote of a sync, and linking a collection to a folder, against the fake cloud.
import { createRouterTransport } from "@connectrpc/connect";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { computeFolderRevision, readDeviceId, readLocalSyncState } from "./folderState";
import { createLocalLink, goesOnFromLastSync, suggestLocalBasePath, writeFolderSyncConfig } from "./folderLinks";
import { folderRemote } from "./folderRemote";
import { createCollectionSyncClient, type CollectionSyncClient } from "../service/syncService";
import { memoryFolder } from "../testing/testFolder";

const collectionId = "6f1c2b9a-0d3e-4a5b-8c7d-112233445566";
const synced = { "ombrelan.yaml": "name: Shop\n", "get.request.yaml": "name: Get\n" };
const syncedRevision = computeFolderRevision(synced);

function shopFolder(extra: Record<string, string> = {}) {
  return memoryFolder({
    ...Object.fromEntries(Object.entries(synced).map(([path, content]) => [`shop/${path}`, content])),
    "shop/notes.txt": "not a collection file",
    ...extra,
  });
}

describe("folder remote", () => {
  let fake: FakeCloud;
  let client: CollectionSyncClient;

  beforeEach(async () => {
    fake = new FakeCloud();
    client = createCollectionSyncClient(createRouterTransport(fake.routes));
    await client.createLocalSyncLink({ collectionId, deviceId: "d", folder: "/home/ann/api", basePath: "shop" });
  });

  const reports = () =>
    fake.calls.filter((c) => c.method === "ReportLocalSync" || c.method === "MarkSynced").map((c) => c.method);

  it("reads the head with the settings file and reports it, and the base only at its own revision", async () => {
    const io = shopFolder({ ".ombrelan/sync.yaml": "version: 7\n" });
    const remote = folderRemote(io, client, { collectionId, basePath: "shop" });
    const head = await remote.read("", []);
    expect(head?.revision).toBe(syncedRevision);
    expect(head?.files).toEqual([
      { path: "ombrelan.yaml", blobSha: "ombrelan.yaml", content: "name: Shop\n", omitted: false },
      { path: "get.request.yaml", blobSha: "get.request.yaml", content: "name: Get\n", omitted: false },
    ]);
    expect(head?.config?.state).toBe("invalid");
    const link = fake.collectionSync.links.get(collectionId)!;
    expect(link.configState).toBe("invalid");
    expect(link.configError).not.toBe("");

    expect(await remote.read(syncedRevision, [])).toBeUndefined(); // no base copy yet
    await remote.markSynced(syncedRevision);
    expect((await remote.read(syncedRevision, []))?.files.map((f) => f.path)).toEqual(["ombrelan.yaml", "get.request.yaml"]);
    expect(await remote.read("other", [])).toBeUndefined();
    expect(io.files.get(".ombrelan/.gitignore")).toContain("local/");
  });

  it("still reads the head when the report fails", async () => {
    fake.fail("ReportLocalSync", { code: 14, message: "down" });
    const remote = folderRemote(shopFolder(), client, { collectionId, basePath: "shop" });
    expect((await remote.read("", []))?.config).toBeUndefined();
  });

  it("commits in order, keeps the base copy and reports the push", async () => {
    const io = shopFolder();
    const remote = folderRemote(io, client, { collectionId, basePath: "shop" });
    const result = await remote.commit({
      parentRevision: syncedRevision,
      upserts: [{ path: "users/_folder.yaml", content: "name: Users\n" }],
      deletes: ["get.request.yaml"],
      message: "Sync from Ombrelan",
    });
    const files = { "ombrelan.yaml": "name: Shop\n", "users/_folder.yaml": "name: Users\n" };
    expect(result).toEqual({ revision: computeFolderRevision(files) });
    expect(io.ops.filter((op) => op.includes("shop/"))).toEqual(["remove shop/get.request.yaml", "write shop/users/_folder.yaml"]);
    expect(await readLocalSyncState(io, collectionId)).toEqual({ revision: result.revision, files });
    const pushed = fake.calls.find((c) => c.method === "ReportLocalSync");
    expect(pushed).toBeDefined();
    expect(fake.collectionSync.history.get(collectionId)?.[0]).toMatchObject({ kind: "push", changes: 2, message: "Sync from Ombrelan" });
  });

  it("refuses to commit or mark a folder changed after the plan read it, writing nothing", async () => {
    const io = shopFolder();
    const remote = folderRemote(io, client, { collectionId, basePath: "shop" });
    io.files.set("shop/get.request.yaml", "name: Edited\n");
    const changed = "The folder changed while the changes were being prepared. Compare again.";
    await expect(
      remote.commit({ parentRevision: syncedRevision, upserts: [{ path: "a.request.yaml", content: "x" }], deletes: [], message: "m" }),
    ).rejects.toThrow(changed);
    await expect(remote.markSynced(syncedRevision, { changes: 1, automatic: false })).rejects.toThrow(changed);
    expect(io.ops).toEqual([]);
    expect(reports()).toEqual([]);
  });

  it("fails a push whose report fails, with the folder already written", async () => {
    const io = shopFolder();
    fake.fail("ReportLocalSync", { code: 14, message: "down" });
    const remote = folderRemote(io, client, { collectionId, basePath: "shop" });
    await expect(
      remote.commit({ parentRevision: syncedRevision, upserts: [{ path: "a.request.yaml", content: "x" }], deletes: [], message: "m" }),
    ).rejects.toThrow("down");
    expect(io.files.get("shop/a.request.yaml")).toBe("x");
  });

  it("marks a pull synced", async () => {
    const remote = folderRemote(shopFolder(), client, { collectionId, basePath: "shop" });
    await remote.markSynced(syncedRevision, { changes: 3, automatic: true });
    expect(fake.collectionSync.links.get(collectionId)?.baseRevision).toBe(syncedRevision);
    expect(fake.collectionSync.history.get(collectionId)?.[0]).toMatchObject({ kind: "pull", changes: 3, automatic: true });
  });
});

describe("linking a folder", () => {
  let fake: FakeCloud;
  let client: CollectionSyncClient;
  const choice = { collectionId, collectionName: "Shop", basePath: "shop", autoPush: true };

  beforeEach(() => {
    fake = new FakeCloud();
    client = createCollectionSyncClient(createRouterTransport(fake.routes));
  });

  it("creates the device id once, records the link and adds the collection's entry", async () => {
    const io = memoryFolder();
    const { link, note } = await createLocalLink({ client }, io, { folder: "/home/ann/api", deviceName: "ann" }, choice);
    const device = await readDeviceId(io, false);
    expect(link).toMatchObject({ provider: "local", repoOwner: device, repoName: "/home/ann/api", basePath: "shop", localAutoPush: true });
    expect(note).toBe("");
    expect(io.files.get(".ombrelan/sync.yaml")).toContain(`id: ${collectionId}`);
    const again = await createLocalLink({ client }, io, { folder: "/home/ann/api", deviceName: "ann" }, { ...choice, environmentGroupIds: ["g1"] });
    expect(again.link.repoOwner).toBe(device);
    expect(again.link.includeEnvironments).toBe(true);
    expect(io.files.get(".ombrelan/sync.yaml")).toContain("environments: true");
  });

  it.each([
    ["not YAML", "collections: [unclosed\n", ".ombrelan/sync.yaml cannot be read; fix or remove it first."],
    [
      "another version",
      "version: 2\ncollections: []\n",
      ".ombrelan/sync.yaml has errors, so it is left as it is; fix them first: version: version 2 is not supported; this version of Ombrelan reads version 1",
    ],
  ])("keeps the link when the settings file is %s, leaves the file as it is and says why", async (_name, broken, reason) => {
    const io = memoryFolder({ ".ombrelan/sync.yaml": broken });
    const { link, note } = await createLocalLink({ client }, io, { folder: "/f", deviceName: "" }, choice);
    expect(link.collectionId).toBe(collectionId);
    expect(note).toBe(reason);
    expect(io.files.get(".ombrelan/sync.yaml")).toBe(broken);
    await expect(writeFolderSyncConfig(io, { name: "Shop", path: "shop", id: collectionId, environments: false })).rejects.toThrow(reason);
    expect(io.files.get(".ombrelan/sync.yaml")).toBe(broken);
  });

  const statePath = `.ombrelan/local/${collectionId}.json`;
  const stateText = (revision: string, files: Record<string, string> = synced) => `${JSON.stringify({ revision, files })}\n`;
  const earlier = { ...synced, "get.request.yaml": "name: Get\nurl: /old\n" };
  // `lastSync` is that of a link made with the folder inside it "shop"; `inside` is the one chosen now.
  it.each<[string, Record<string, string>, { revision?: string; basePath?: string; inside?: string }, boolean]>([
    ["the state of the last sync (moved, renamed or remounted)", { [statePath]: stateText(syncedRevision) }, {}, true],
    ["the state of the last sync, the folder inside it written with slashes", { [statePath]: stateText(syncedRevision) }, { inside: "/shop\\" }, true],
    ["the state of the last sync and another folder inside it", { [statePath]: stateText(syncedRevision) }, { inside: "backup" }, false],
    ["the state of the last sync, chosen for the folder itself", { [statePath]: stateText(syncedRevision) }, { inside: "" }, false],
    ["the state of a last sync of the folder itself, chosen for a folder inside it", { [statePath]: stateText(syncedRevision) }, { basePath: "" }, false],
    ["the state of another collection only", { [".ombrelan/local/0d3e4a5b-0000-4000-8000-112233445566.json"]: stateText(syncedRevision) }, {}, false],
    ["the state of another revision", { [statePath]: stateText(computeFolderRevision(earlier), earlier) }, {}, false],
    ["no state", {}, {}, false],
    ["a state that is not JSON", { [statePath]: "{\"revision\":" }, {}, false],
    ["a state whose files are not those of its revision", { [statePath]: stateText(syncedRevision, earlier) }, {}, false],
    ["a state that cannot be read", { [statePath]: "unreadable" }, {}, false],
    ["the state, for a link that never synced", { [statePath]: stateText(syncedRevision) }, { revision: "" }, false],
  ])("a folder chosen again with %s goes on from the last sync only when it holds it", async (_name, state, { revision = syncedRevision, basePath = "shop", inside = "shop" }, kept) => {
    const io = shopFolder(state);
    const read = io.read;
    io.read = (path) => (io.files.get(path) === "unreadable" ? Promise.reject(new Error("Permission denied")) : read(path));
    const lastSync = { revision, basePath };
    expect(await goesOnFromLastSync(io, collectionId, inside, lastSync)).toBe(kept);
    const made = await createLocalLink({ client }, io, { folder: "/mnt/usb/api", deviceName: "ann" }, { ...choice, basePath: inside, lastSync });
    expect(made.lastSyncKept).toBe(kept);
    expect([made.link.repoName, made.link.baseRevision]).toEqual(["/mnt/usb/api", kept ? syncedRevision : ""]);
    expect(fake.collectionSync.links.get(collectionId)?.baseRevision).toBe(kept ? syncedRevision : "");
    // Going on from the last sync is no sync of its own: nothing is written into the folder's collection.
    expect(io.ops.filter((op) => !op.includes(".ombrelan/"))).toEqual([]);
  });

  it("fails when the server answers without a link", async () => {
    const io = memoryFolder();
    const noLink = { createLocalSyncLink: async () => ({ link: undefined }) } as unknown as CollectionSyncClient;
    await expect(createLocalLink({ client: noLink }, io, { folder: "/f", deviceName: "" }, choice)).rejects.toThrow(
      "The link could not be created.",
    );
  });

  it("writes the settings file only when something changes", async () => {
    const io = memoryFolder();
    const entry = { name: "Shop", path: "shop", id: collectionId, environments: false };
    expect(await writeFolderSyncConfig(io, entry)).toBe(true);
    expect(await writeFolderSyncConfig(io, entry)).toBe(false);
  });

  it.each([
    ["an empty folder", {}, ""],
    ["a folder with a collection at its root", { "ombrelan.yaml": "x" }, "collections/my-shop"],
    ["an entry with the id", { ".ombrelan/sync.yaml": `version: 1\ncollections:\n  - {name: Other, path: apis/x, id: ${collectionId}}\n` }, "apis/x"],
    ["an entry without id of the same name", { ".ombrelan/sync.yaml": "version: 1\ncollections:\n  - {name: ' my SHOP ', path: apis/shop}\n" }, "apis/shop"],
    ["an invalid settings file", { ".ombrelan/sync.yaml": "version: 9\ncollections:\n  - {name: My shop, path: apis/shop}\n" }, "collections/my-shop"],
  ])("proposes the folder for %s", async (_name, files, path) => {
    expect(await suggestLocalBasePath(memoryFolder(files), { id: collectionId, name: "My shop" })).toBe(path);
  });
});
