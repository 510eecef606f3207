// @vitest-environment node
// Numbers written by hand into the settings of a real folder's files, through the real host, the fake cloud
// and the folder loop writing the app's edits: a number the app's JSON cannot hold (NaN, the infinities) and
// the numbers it holds in another form. After the pull nothing goes out, and no file is written that the user
// did not change; a file the loop writes again (in the writer's form) holds the same numbers.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { parse } from "yaml";

import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { pushAppChangesToFolder } from "./folderAutoPush";
import { folderSyncIoFor, type FolderSyncIo, type HostInvoke } from "./folderIo";
import { createLocalLink } from "./folderLinks";
import { localFolderSyncStep, newLocalLinkState, type LoopLink } from "./folderLoop";
import { folderRemote } from "./folderRemote";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import { planFolderSync, pullPlan } from "../engine/plan";
import { numberText } from "../format/yamlText";
import { fakeCloudSync } from "../testing/fakeCloudSync";

// The files given a number by hand (collection, folder, request), and one nobody touches.
const edited = ["shop/ombrelan.yaml", "shop/orders/_folder.yaml", "shop/orders/get.request.yaml"];
const untouched = "shop/list.request.yaml";
const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };

describe.skipIf(!hostAvailable)("numbers written by hand into a real folder's settings", { timeout: 60_000 }, () => {
  let root = "";
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  it.each([
    // the text written by hand; whether the app holds it (else as null)
    [".inf", false],
    ["-.inf", false],
    [".nan", false],
    ["1e400", false],
    ["-1e400", false],
    ["0x1F", true],
    ["1.0", true],
    ["-0.0", true],
    ["12345678901234567890", true],
    ["5e-324", true],
  ])("%s: pulled, then nothing goes out and only the user's files are written again", async (text, held) => {
    root = mkdtempSync(join(tmpdir(), "ombrelan-numbers-"));
    const { fake, client, store } = fakeCloudSync({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      folders: [{ id: "f1", organizationId: "o1", collectionId: "c1", name: "Orders" }],
      requests: [
        { id: "r1", organizationId: "o1", collectionId: "c1", folderId: "f1", name: "Get", protocol: 1 },
        { id: "r2", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1 },
      ],
    });
    const hostIo = folderSyncIoFor(root, invokeHostCommand as HostInvoke);
    const writes: string[] = [];
    const io: FolderSyncIo = { ...hostIo, write: (path, content) => (writes.push(path), hostIo.write(path, content)) };
    // The collection's files written (the folder's sync state in ".ombrelan" is written by every push).
    const collectionWrites = () => writes.filter((path) => !path.startsWith(".ombrelan/"));
    const made = await createLocalLink({ client }, io, { folder: root, deviceName: "test" }, {
      collectionId: "c1",
      collectionName: "Shop",
      basePath: "shop",
      autoPush: true,
    });
    let link: LoopLink = { ...made.link, organizationId: "o1", workspaceId: "w1" };
    expect(await pushAppChangesToFolder(link, { client, io, store })).toBe(true);
    const synced = () => ({ ...link, baseRevision: fake.collectionSync.links.get("c1")!.baseRevision });
    link = synced();

    // By hand: the number in the settings of the collection, the folder and one request.
    for (const path of edited) writeFileSync(join(root, path), `${readFileSync(join(root, path), "utf8")}settings:\n  limit: ${text}\n`);
    const before = new Map([...edited, untouched].map((path) => [path, readFileSync(join(root, path), "utf8")]));
    const value: unknown = parse(`limit: ${text}\n`).limit;

    const remote = folderRemote(io, client, link);
    const first = await planFolderSync({ local: await loadCollectionState(store, scope), baseRevision: link.baseRevision, remote });
    expect(first.incoming.map((change) => `${change.entity} ${change.change}`)).toEqual(["collection modified", "folder modified", "request modified"]);
    await pullPlan(first, syncStoreFor(store, scope), remote);
    link = synced();
    const local = await loadCollectionState(store, scope);
    const appSettings = [local.collection, local.folders[0], local.requests.find((request) => request.id === "r1")!].map(
      (record) => record.settingsJson,
    );
    // The app's JSON: the number, or null.
    expect(appSettings).toEqual(Array(3).fill(JSON.stringify({ limit: held ? value : null })));

    const after = await planFolderSync({ local, baseRevision: link.baseRevision, remote: folderRemote(io, client, link) });
    expect([after.incoming, after.outgoing, after.conflicts]).toEqual([[], [], []]);
    const warned = after.warnings.flatMap((warning) => (warning.kind === "unheld-number" ? [`${warning.entity} ${warning.path}`] : []));
    expect(warned).toEqual(held ? [] : ["collection ombrelan.yaml", "folder orders/_folder.yaml", "request orders/get.request.yaml"]);

    // The loop, writing the app's edits: a file in the writer's form stays as it is; one in another form (this
    // number written otherwise) is written again with the same number. Nothing else is written.
    const inWritersForm = numberText(value === 0 ? 0 : (value as number)) === text;
    const state = newLocalLinkState();
    const deps = { client, io, autoPush: (l: LoopLink) => pushAppChangesToFolder(l, { client, io, store }) };
    writes.length = 0;
    expect(await localFolderSyncStep(link, state, deps)).toBe("none");
    expect(await localFolderSyncStep(link, state, deps)).toBe(inWritersForm ? "none" : "pushed");
    expect(collectionWrites()).toEqual(inWritersForm ? [] : edited);
    link = synced();
    const numberIn = (path: string) => (parse(readFileSync(join(root, path), "utf8")) as { settings: { limit: unknown } }).settings.limit;
    for (const path of edited) {
      // A zero's sign is the one thing not kept (the zero rule: the app holds no sign).
      expect(numberIn(path), path).toEqual(value === 0 ? 0 : value);
      if (inWritersForm) expect(readFileSync(join(root, path), "utf8")).toBe(before.get(path));
    }
    expect(readFileSync(join(root, untouched), "utf8")).toBe(before.get(untouched));

    // The app saves the untouched request: the loop writes that file alone, and the numbers stay.
    await store.saveRequest({ request: { id: "r2", organizationId: "o1", collectionId: "c1", name: "List", url: "https://api.test/v2", protocol: 1 } });
    state.dirty = true;
    writes.length = 0;
    // A folder the loop wrote is a new revision to it, looked at once before it writes again.
    if (!inWritersForm) expect(await localFolderSyncStep(link, state, deps)).toBe("none");
    expect(await localFolderSyncStep(link, state, deps)).toBe("pushed");
    expect(collectionWrites()).toEqual([untouched]);
    for (const path of edited) expect(numberIn(path), path).toEqual(value === 0 ? 0 : value);
  });
});
