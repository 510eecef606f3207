// @vitest-environment node
// A folder link that synced before, whose folder is then removed, renamed or left as an empty mount
// point, through the real host: the plan stops with the missing-folder text, the link's check says so,
// and neither Push nor the folder loop (automatic writes on) writes anything or reports a change. A
// folder whose collection was removed in place keeps its sync state and is planned as before.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { createSyncDialogEngine } from "./dialogEngine";
import { pushAppChangesToFolder } from "../folder/folderAutoPush";
import { folderSyncIoFor, type HostInvoke } from "../folder/folderIo";
import { createLocalLink } from "../folder/folderLinks";
import { localFolderSyncStep, newLocalLinkState, type LoopLink } from "../folder/folderLoop";
import { folderGoneHere } from "../folder/folderState";
import { fakeCloudSync } from "../testing/fakeCloudSync";

const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };
const thisComputer = async () => "ann-laptop";

/** Every file below a folder (path -> content); absent for a folder that does not exist. */
function tree(dir: string): Record<string, string> | undefined {
  if (!existsSync(dir)) return undefined;
  const files: Record<string, string> = {};
  const walk = (at: string) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else files[relative(dir, path)] = readFileSync(path, "utf8");
    }
  };
  walk(dir);
  return files;
}

describe.skipIf(!hostAvailable)("a linked folder that is gone", { timeout: 120_000 }, () => {
  let top = "";
  afterEach(() => rmSync(top, { recursive: true, force: true }));

  async function linkedAndPushed(basePath: string) {
    top = mkdtempSync(join(tmpdir(), "ombrelan-missing-"));
    const root = join(top, "api");
    mkdirSync(root);
    const { fake, client, store } = fakeCloudSync({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      requests: [
        { id: "r1", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1, url: "https://shop.test/orders" },
        { id: "r2", organizationId: "o1", collectionId: "c1", name: "Ping", protocol: 1, url: "https://shop.test/ping" },
      ],
    });
    const io = folderSyncIoFor(root, invokeHostCommand as HostInvoke);
    await createLocalLink({ client }, io, { folder: root, deviceName: "ann-laptop" }, {
      collectionId: "c1",
      collectionName: "Shop",
      basePath,
      autoPush: true,
    });
    const engine = createSyncDialogEngine({ client, collectionApi: store });
    const target = async () => ({ link: (await client.getSyncLink({ collectionId: "c1" })).link!, scope, io });
    const first = await engine.plan(await target(), {});
    await engine.push(await target(), first.plan, "First push");
    const link = (await target()).link;
    expect(link.baseRevision).not.toBe("");
    // The loop has seen the folder as this computer's before it went.
    const seenBefore = newLocalLinkState();
    const loopLink: LoopLink = { ...link, organizationId: "o1", workspaceId: "w1" };
    await localFolderSyncStep(loopLink, seenBefore, { client, io });
    expect(seenBefore.mine).toBe(true);
    return { root, fake, client, store, io, engine, target, loopLink, seenBefore };
  }

  it.each([
    ["removed", (root: string) => rmSync(root, { recursive: true })],
    ["renamed", (root: string) => renameSync(root, `${root}-old`)],
    // The drive's files are elsewhere now; the mount point stays as an empty folder.
    [
      "left as an empty mount point",
      (root: string) => {
        renameSync(root, `${root}-drive`);
        mkdirSync(root);
      },
    ],
  ])("stops when the folder is %s and writes nothing, automatic writes included", async (_name, goAway) => {
    const { root, fake, client, store, io, engine, target, loopLink, seenBefore } = await linkedAndPushed("");
    goAway(root);
    const before = tree(root);
    const missing =
      `The linked folder is missing: the collection was expected in ${root}, but neither its files nor its sync state are there. ` +
      "Connect the drive it is on, choose the folder again if it was moved or renamed, or unlink the collection.";

    // The app changes meanwhile, so an automatic write would have something to write.
    await store.saveRequest({ request: { id: "r3", organizationId: "o1", collectionId: "c1", name: "Refund", protocol: 1 } });

    await expect(engine.plan(await target(), {})).rejects.toThrow(missing);
    // The link's check tells a folder of this computer that is gone from another computer's folder.
    const link = (await target()).link;
    expect(await folderGoneHere(io, link, thisComputer)).toBe(true);
    expect(await folderGoneHere(io, link, async () => "bob-desktop")).toBe(false);

    const deps = {
      client,
      io,
      deviceName: thisComputer,
      autoPush: (l: LoopLink) => pushAppChangesToFolder(l, { client, io, store }),
    };
    for (const state of [seenBefore, newLocalLinkState()]) {
      for (let pass = 0; pass < 3; pass += 1) expect(await localFolderSyncStep(loopLink, state, deps)).toBe("none");
      expect(state.missing).toBe(missing);
    }
    // Pushed directly, the automatic write stops the same way.
    await expect(pushAppChangesToFolder(loopLink, { client, io, store })).rejects.toThrow(missing);

    expect(tree(root)).toEqual(before);
    expect(fake.collectionSync.links.get("c1")).toMatchObject({ behind: false, baseRevision: loopLink.baseRevision });
  });

  it("takes the folder back once its drive is mounted again", async () => {
    const { root, client, io, engine, target, loopLink } = await linkedAndPushed("");
    renameSync(root, `${root}-drive`);
    mkdirSync(root);
    const state = newLocalLinkState();
    const deps = { client, io, deviceName: thisComputer };
    expect(await localFolderSyncStep(loopLink, state, deps)).toBe("none");
    expect(state.missing).not.toBe("");

    rmSync(root, { recursive: true });
    renameSync(`${root}-drive`, root);
    expect(await localFolderSyncStep(loopLink, state, deps)).toBe("none");
    expect(state).toMatchObject({ mine: true, missing: "" });
    const again = await engine.plan(await target(), {});
    expect([again.view.remoteEmpty, again.view.incoming, again.view.outgoing]).toEqual([false, [], []]);
  });

  it("plans a collection removed in place, its sync state still there, as before", async () => {
    const { root, client, io, engine, target, loopLink } = await linkedAndPushed("shop");
    rmSync(join(root, "shop"), { recursive: true });
    const plan = await engine.plan(await target(), {});
    expect(plan.view.remoteEmpty).toBe(true);
    expect(await folderGoneHere(io, (await target()).link, thisComputer)).toBe(false);
    const state = newLocalLinkState();
    await localFolderSyncStep(loopLink, state, { client, io, deviceName: thisComputer });
    expect(state).toMatchObject({ mine: true, missing: "" });
  });
});
