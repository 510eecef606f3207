// @vitest-environment node
// One pass of the folder loop over one link, against a folder in memory.
import { describe, expect, it, vi } from "vitest";

import { computeFolderRevision } from "./folderState";
import {
  localFolderSyncStep,
  localLinkStateKey,
  newLocalLinkState,
  runFolderPass,
  type LocalLinkState,
  type LoopLink,
} from "./folderLoop";
import { memoryFolder } from "../testing/testFolder";

const device = "0b6c3f1e-8a4d-4c8e-9f00-1234567890ab";
const syncedFiles = { "ombrelan.yaml": "name: Shop\n", "get.request.yaml": "name: Get\n" };
const syncedRevision = computeFolderRevision(syncedFiles);

function linkOf(extra: Partial<LoopLink> = {}): LoopLink {
  return {
    id: "l1",
    organizationId: "o1",
    workspaceId: "w1",
    collectionId: "c1",
    provider: "local",
    repoOwner: device,
    repoName: "/home/ann/api",
    basePath: "shop",
    baseRevision: syncedRevision,
    remoteRevision: "",
    behind: false,
    localAutoPush: false,
    includeEnvironments: false,
    environmentGroupIds: [],
    syncedEnvironmentGroupIds: [],
    ...extra,
  };
}

function setup(deviceFile: string | null = `${device}\n`) {
  const io = memoryFolder(
    Object.fromEntries([
      ...(deviceFile === null ? [] : [[".ombrelan/local/device", deviceFile]]),
      ...Object.entries(syncedFiles).map(([path, content]) => [`shop/${path}`, content]),
    ]),
  );
  const client = { reportLocalSync: vi.fn(async () => ({})) };
  return { io, client };
}

describe("one pass of the folder loop", () => {
  it("reports a change made in the folder once, on the second pass that sees it", async () => {
    const { io, client } = setup();
    const link = linkOf();
    const state = newLocalLinkState();
    expect(await localFolderSyncStep(link, state, { client, io })).toBe("none"); // first sight of the revision
    expect(await localFolderSyncStep(link, state, { client, io })).toBe("none"); // as synced

    io.files.set("shop/get.request.yaml", "name: Get all\n");
    expect(await localFolderSyncStep(link, state, { client, io })).toBe("none");
    expect(await localFolderSyncStep(link, state, { client, io })).toBe("reported");
    expect(await localFolderSyncStep(link, state, { client, io })).toBe("none");
    const revision = computeFolderRevision({ ...syncedFiles, "get.request.yaml": "name: Get all\n" });
    expect(client.reportLocalSync.mock.calls).toEqual([
      [{ collectionId: "c1", kind: "check", revision, message: "", changes: 0, configState: "", configError: "" }],
    ]);

    // Marked behind by the server with that revision: a fresh loop state reports nothing more.
    const fresh = newLocalLinkState();
    const behind = linkOf({ behind: true, remoteRevision: revision });
    await localFolderSyncStep(behind, fresh, { client, io });
    expect(await localFolderSyncStep(behind, fresh, { client, io })).toBe("none");
    expect(client.reportLocalSync).toHaveBeenCalledTimes(1);
  });

  it("reports nothing when a file is changed and changed back between passes", async () => {
    const { io, client } = setup();
    const state = newLocalLinkState();
    await localFolderSyncStep(linkOf(), state, { client, io });
    io.files.set("shop/get.request.yaml", "changed\n");
    await localFolderSyncStep(linkOf(), state, { client, io });
    io.files.set("shop/get.request.yaml", syncedFiles["get.request.yaml"]);
    await localFolderSyncStep(linkOf(), state, { client, io });
    await localFolderSyncStep(linkOf(), state, { client, io });
    expect(client.reportLocalSync).not.toHaveBeenCalled();
  });

  it.each([
    ["a link never synced", setup(), linkOf({ baseRevision: "" })],
    ["a folder of another computer", setup("11111111-2222-3333-4444-555555555555\n"), linkOf()],
    ["a folder without device file, link without device", setup(null), linkOf({ repoOwner: "" })],
    ["a device file in upper case", setup(`${device.toUpperCase()}\n`), linkOf()],
  ])("leaves alone %s", async (_name, { io, client }, link) => {
    io.files.set("shop/new.request.yaml", "new\n");
    const state = newLocalLinkState();
    const autoPush = vi.fn(async () => true);
    for (let pass = 0; pass < 3; pass += 1) {
      expect(await localFolderSyncStep({ ...link, localAutoPush: true }, state, { client, io, autoPush })).toBe("none");
    }
    expect(client.reportLocalSync).not.toHaveBeenCalled();
    expect(autoPush).not.toHaveBeenCalled();
  });

  it("asks the folder's owner once per state", async () => {
    const { io, client } = setup();
    const state = newLocalLinkState();
    await localFolderSyncStep(linkOf(), state, { client, io });
    io.files.delete(".ombrelan/local/device");
    await localFolderSyncStep(linkOf(), state, { client, io });
    expect(state.mine).toBe(true);
  });

  it("writes the app's edits only with automatic writing on, the folder as synced and data changed", async () => {
    const { io, client } = setup();
    const autoPush = vi.fn(async () => true);
    const state = newLocalLinkState();
    await localFolderSyncStep(linkOf({ localAutoPush: true }), state, { client, io, autoPush });
    expect(await localFolderSyncStep(linkOf({ localAutoPush: false }), state, { client, io, autoPush })).toBe("none");
    expect(await localFolderSyncStep(linkOf({ localAutoPush: true }), state, { client, io, autoPush })).toBe("pushed");
    expect(await localFolderSyncStep(linkOf({ localAutoPush: true }), state, { client, io, autoPush })).toBe("none");
    expect(autoPush).toHaveBeenCalledTimes(1);

    // A failed push is not tried again until the data changes again.
    state.dirty = true;
    autoPush.mockRejectedValueOnce(new Error("offline"));
    await expect(localFolderSyncStep(linkOf({ localAutoPush: true }), state, { client, io, autoPush })).rejects.toThrow("offline");
    expect(await localFolderSyncStep(linkOf({ localAutoPush: true }), state, { client, io, autoPush })).toBe("none");
    expect(autoPush).toHaveBeenCalledTimes(2);
  });

  it("walks every link of a pass though one fails, and stops before the next link when told", async () => {
    const { io, client } = setup();
    const states = new Map();
    const broken = { ...io, list: async () => Promise.reject(new Error("gone")) };
    const changed = vi.fn(async (_link: LoopLink) => undefined);
    io.files.set("shop/get.request.yaml", "edited\n");
    const links = [linkOf({ id: "bad", repoName: "/broken" }), linkOf()];
    const ioFor = (root: string) => (root === "/broken" ? broken : io);
    await runFolderPass(links, states, { client, ioFor }, () => false, changed);
    await runFolderPass(links, states, { client, ioFor }, () => false, changed);
    expect(changed.mock.calls.map(([link]) => link.id)).toEqual(["l1"]);

    let asked = 0;
    io.files.set("shop/get.request.yaml", "edited again\n");
    await runFolderPass(links, states, { client, ioFor }, () => asked++ > 0, changed);
    expect(asked).toBe(2);
  });

  // What a link's plans keep lives in its state: kept while the link is listed, dropped once it is not.
  it("keeps each listed link's state and its plans' memo, and drops the states of links no longer listed", async () => {
    const { io, client } = setup();
    const states = new Map<string, LocalLinkState>();
    const memos = new Set<unknown>();
    const autoPush = vi.fn(async (_link: LoopLink, deps: { memo: unknown }) => {
      memos.add(deps.memo);
      return true;
    });
    const [one, two] = [linkOf({ localAutoPush: true }), linkOf({ id: "l2", localAutoPush: true })];
    const pass = (links: LoopLink[]) => runFolderPass(links, states, { client, ioFor: () => io, autoPush }, () => false, async () => undefined);
    await pass([one, two]);
    await pass([one, two]);
    expect(autoPush).toHaveBeenCalledTimes(2);
    expect(memos.size).toBe(2);
    const kept = states.get(localLinkStateKey(one));
    const dropped = states.get(localLinkStateKey(two));

    await pass([one]);
    expect([...states.keys()]).toEqual([localLinkStateKey(one)]);
    expect(states.get(localLinkStateKey(one))).toBe(kept);
    // Listed again, a link starts afresh.
    await pass([one, two]);
    expect(states.get(localLinkStateKey(two))).not.toBe(dropped);
    expect(states.get(localLinkStateKey(two))?.memo).not.toBe(dropped?.memo);
  });
});
