// @vitest-environment node
// A linked folder that is a Git work tree goes missing while the collection is edited in the app, then is
// chosen again in the sync dialog, through the real host. Where the chosen folder holds the state of the
// link's last sync, the new link goes on from it: the app's edits go out, the folder's come in, nothing
// conflicts and nothing deleted comes back. Anywhere else the form says so before anything is planned,
// and the sync merges without a base.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { createSyncDialogServices } from "./dialogServicesFactory";
import { loadCollectionState } from "../engine/localSide";
import { folderSyncIoFor, type HostInvoke } from "../folder/folderIo";
import { SyncFolderMissingError } from "../folder/folderState";
import { fakeCloudSync } from "../testing/fakeCloudSync";

const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };
const collection = { id: "c1", name: "Users API" };

describe.skipIf(!hostAvailable)("a missing folder chosen again", { timeout: 120_000 }, () => {
  let top = "";
  afterEach(() => rmSync(top, { recursive: true, force: true }));

  const git = (cwd: string, ...args: string[]) =>
    execFileSync("git", ["-c", "user.name=Ann", "-c", "user.email=ann@example.test", ...args], {
      cwd,
      env: { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    }).toString();

  // "Users API" linked to the work tree "api", pushed and committed; then the app deletes "Say hello" and
  // changes the URL of "List all users", as happens while the folder is away.
  async function syncedThenEditedInTheApp() {
    top = mkdtempSync(join(tmpdir(), "ombrelan-chosen-"));
    const root = join(top, "api");
    const { fake, client, store } = fakeCloudSync({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Users API" }],
      requests: [
        { id: "r1", organizationId: "o1", collectionId: "c1", name: "Say hello", protocol: 1, url: "https://api.test/hello", sortOrder: 1 },
        { id: "r2", organizationId: "o1", collectionId: "c1", name: "List all users", protocol: 1, url: "https://api.test/users", sortOrder: 2 },
        { id: "r3", organizationId: "o1", collectionId: "c1", name: "Get user", protocol: 1, url: "https://api.test/users/1", sortOrder: 3 },
      ],
    });
    const services = createSyncDialogServices({
      client,
      collectionApi: store,
      openExternalUrl: () => {},
      desktop: () => true,
      ioFor: (folder) => folderSyncIoFor(folder, invokeHostCommand as HostInvoke),
      deviceName: async () => "ann-laptop",
    });
    const { engine, linking } = services;
    const target = async (folder: string) => ({
      link: (await client.getSyncLink({ collectionId: "c1" })).link!,
      scope,
      io: folderSyncIoFor(folder, invokeHostCommand as HostInvoke),
    });
    await linking.linkFolder(root, { collectionId: "c1", collectionName: collection.name, basePath: "", autoPush: false });
    const first = await engine.plan(await target(root), {});
    await engine.push(await target(root), first.plan, "First push");
    git(top, "init", "-q", "-b", "main", root);
    git(root, "add", "-A");
    git(root, "commit", "-q", "-m", "Users API");
    const lastSync = { revision: (await target(root)).link.baseRevision, basePath: "" };
    expect(lastSync.revision).not.toBe("");

    const editInTheApp = async () => {
      await store.deleteRequest({ id: "r1" });
      await store.saveRequest({
        request: { id: "r2", organizationId: "o1", collectionId: "c1", name: "List all users", protocol: 1, url: "https://api.test/v2/users", sortOrder: 2 },
      });
    };
    const app = async () => (await loadCollectionState(store, scope)).requests.map(({ id, url }) => ({ id, url }));
    // The "check" reports of head reads: every plan makes one, so none means nothing was planned.
    const checks = () => fake.calls.filter((call) => call.method === "ReportLocalSync").length;
    return { root, engine, linking, target, lastSync, editInTheApp, app, checks };
  }

  // A hand edit in the folder, committed there.
  function editByHand(folder: string) {
    const file = join(folder, "get-user.request.yaml");
    writeFileSync(file, readFileSync(file, "utf8").replace("https://api.test/users/1", "https://api.test/users/{{userId}}"));
    git(folder, "commit", "-q", "-am", "Get user by id");
  }

  it.each([
    ["moved to another path", (root: string) => {
      renameSync(root, `${root}-moved`);
      return `${root}-moved`;
    }],
    // The drive comes back where it was; the user chooses that same path.
    ["remounted at the same path", (root: string) => {
      renameSync(root, `${root}-drive`);
      return () => {
        renameSync(`${root}-drive`, root);
        return root;
      };
    }],
  ])("goes on from the last sync when it is %s: the app's edits go out, the hand edits come in", async (_name, away) => {
    const { root, engine, linking, target, lastSync, editInTheApp, app, checks } = await syncedThenEditedInTheApp();
    const gone = away(root);
    await expect(engine.plan(await target(root), {})).rejects.toThrow(SyncFolderMissingError);
    await editInTheApp();
    const chosen = typeof gone === "function" ? gone() : gone;
    editByHand(chosen);

    const planned = checks();
    const look = await linking.lookAtFolder(chosen, collection);
    expect(look).toMatchObject({ suggested: "" });
    expect(await linking.lookAtFolderChosenAgain(chosen, { collectionId: "c1", basePath: look.suggested, lastSync })).toEqual({ kept: true, holdsLastSync: true, empty: false });
    const link = await linking.linkFolder(chosen, {
      collectionId: "c1",
      collectionName: collection.name,
      basePath: look.suggested,
      autoPush: true,
      lastSync,
    });
    expect(checks()).toBe(planned);
    expect(link).toMatchObject({ repoName: chosen, baseRevision: lastSync.revision, localAutoPush: true });

    const { plan, view } = await engine.plan(await target(chosen), {});
    expect(view.conflicts).toEqual([]);
    expect(view.outgoing).toEqual([
      { entity: "request", id: "r2", name: "List all users", change: "modified" },
      { entity: "request", id: "r1", name: "Say hello", change: "deleted" },
    ]);
    expect(view.incoming).toEqual([{ entity: "request", id: "r3", name: "Get user", change: "modified" }]);
    await engine.push(await target(chosen), plan, view.defaultCommitMessage);

    expect(git(chosen, "status", "--porcelain")).toBe(" M list-all-users.request.yaml\n D say-hello.request.yaml\n");
    expect(await app()).toEqual([
      { id: "r2", url: "https://api.test/v2/users" },
      { id: "r3", url: "https://api.test/users/{{userId}}" },
    ]);
    const again = await engine.plan(await target(chosen), {});
    expect([again.view.conflicts, again.view.incoming, again.view.outgoing, again.view.upserts, again.view.deletes]).toEqual([[], [], [], 0, 0]);
  });

  // The older copy a user may keep beside the work tree: "Get user" not yet there, "List all users" at its
  // first URL.
  function olderCopyIn(folder: string) {
    mkdirSync(folder, { recursive: true });
    for (const name of ["ombrelan.yaml", "say-hello.request.yaml", "list-all-users.request.yaml"]) {
      const text = readFileSync(join(folder, "..", name), "utf8");
      writeFileSync(join(folder, name), text.replace("https://api.test/users", "https://api.test/v0/users"));
    }
  }

  // Where the new link has no base: what the form says before anything is planned, then the plan. No row
  // offers as deleted anything the user did not delete: "Say hello", deleted in the app only, comes back
  // where the folder holds it, as the warning says.
  const comesBack = {
    conflicts: [["r2", "url"]],
    incoming: [{ entity: "request", id: "r1", name: "Say hello", change: "added" }],
  };
  const pushedWhole = {
    conflicts: [],
    incoming: [],
    outgoing: [
      { entity: "request", id: "r3", name: "Get user", change: "added" },
      { entity: "request", id: "r2", name: "List all users", change: "added" },
    ],
  };
  type Chosen = { folder: string; basePath: string };
  it.each<[string, (root: string) => Chosen, { kept: false; holdsLastSync: boolean; empty: boolean }, object, boolean?]>([
    // A copy made before the last sync holds the state of an earlier one.
    ["the state of another revision", (root) => {
      cpSync(root, `${root}-copy`, { recursive: true });
      return { folder: `${root}-copy`, basePath: "" };
    }, { kept: false, holdsLastSync: false, empty: false }, comesBack, true],
    // A clone of the work tree: the state stays out of version control.
    ["no state", (root) => {
      git(join(root, ".."), "clone", "-q", root, `${root}-clone`);
      return { folder: `${root}-clone`, basePath: "" };
    }, { kept: false, holdsLastSync: false, empty: false }, comesBack],
    ["the state of another collection", (root) => {
      cpSync(root, `${root}-other`, { recursive: true });
      renameSync(join(`${root}-other`, ".ombrelan/local/c1.json"), join(`${root}-other`, ".ombrelan/local/c9.json"));
      return { folder: `${root}-other`, basePath: "" };
    }, { kept: false, holdsLastSync: false, empty: false }, comesBack],
    ["a state that is not readable JSON", (root) => {
      cpSync(root, `${root}-damaged`, { recursive: true });
      writeFileSync(join(`${root}-damaged`, ".ombrelan/local/c1.json"), "{\"revision\": \"");
      return { folder: `${root}-damaged`, basePath: "" };
    }, { kept: false, holdsLastSync: false, empty: false }, comesBack],
    // The moved work tree holds the last sync's state, but for the folder itself: the copy inside it is
    // older, and "Get user", missing there, was never deleted by anyone.
    ["the last sync's state and an older copy in another folder inside it", (root) => {
      renameSync(root, `${root}-moved`);
      olderCopyIn(join(`${root}-moved`, "backup"));
      return { folder: `${root}-moved`, basePath: "backup" };
    }, { kept: false, holdsLastSync: true, empty: false }, {
      ...comesBack,
      outgoing: [
        { entity: "request", id: "r3", name: "Get user", change: "added" },
        { entity: "request", id: "r2", name: "List all users", change: "modified" },
      ],
    }],
    ["the last sync's state and another folder inside it that is empty", (root) => {
      renameSync(root, `${root}-moved`);
      mkdirSync(join(`${root}-moved`, "fresh"));
      return { folder: `${root}-moved`, basePath: "fresh" };
    }, { kept: false, holdsLastSync: true, empty: true }, pushedWhole],
    ["the last sync's state and another folder inside it that does not exist yet", (root) => {
      renameSync(root, `${root}-moved`);
      return { folder: `${root}-moved`, basePath: "collections/users-api" };
    }, { kept: false, holdsLastSync: true, empty: true }, pushedWhole],
    ["nothing at all (an empty folder)", (root) => {
      mkdirSync(`${root}-empty`);
      return { folder: `${root}-empty`, basePath: "" };
    }, { kept: false, holdsLastSync: false, empty: true }, pushedWhole],
  ])("says first that it does not go on from the last sync for a folder with %s, then merges without a base", async (_name, elsewhere, said, planned, syncedAgain) => {
    const { root, engine, linking, target, lastSync, editInTheApp, app, checks } = await syncedThenEditedInTheApp();
    const { folder: chosen, basePath } = elsewhere(root);
    let last = lastSync;
    if (syncedAgain) {
      // The link syncs once more after the copy was made, so the copy's state is of the sync before.
      writeFileSync(join(root, "notes.request.yaml"), "format: ombrelan.sync/1\nname: Notes\nprotocol: HTTP\norder: 4\n");
      const { plan } = await engine.plan(await target(root), {});
      await engine.pull(await target(root), plan);
      last = { ...lastSync, revision: (await target(root)).link.baseRevision };
      expect(last.revision).not.toBe(lastSync.revision);
    }
    rmSync(root, { recursive: true, force: true });
    await editInTheApp();

    const before = checks();
    expect(await linking.lookAtFolderChosenAgain(chosen, { collectionId: "c1", basePath, lastSync: last })).toEqual(said);
    expect(checks()).toBe(before);
    const link = await linking.linkFolder(chosen, { collectionId: "c1", collectionName: collection.name, basePath, autoPush: false, lastSync: last });
    expect(link.baseRevision).toBe("");

    const { plan, view } = await engine.plan(await target(chosen), {});
    const changes = { conflicts: view.conflicts.map((conflict) => [conflict.id, conflict.field]), incoming: view.incoming, outgoing: view.outgoing };
    expect(changes).toMatchObject(planned);
    expect([...view.incoming, ...view.outgoing].filter((change) => change.change === "deleted")).toEqual([]);
    expect((await app()).map((request) => request.id)).not.toContain("r1");
    if (said.empty) {
      // What the form said: the first push writes the whole collection there.
      expect(view.remoteEmpty).toBe(true);
      await engine.push(await target(chosen), plan, view.defaultCommitMessage);
      expect(readdirSync(join(chosen, basePath)).filter((name) => name.endsWith(".yaml")).sort()).toEqual([
        "get-user.request.yaml",
        "list-all-users.request.yaml",
        "ombrelan.yaml",
      ]);
    }
  });
});
