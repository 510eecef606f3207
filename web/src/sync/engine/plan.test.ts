// @vitest-environment node
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";

import { writeSyncFiles } from "../format/files";
import { SyncPlanMemo } from "../format/planMemo";
import { toSyncSnapshot } from "../format/snapshot";
import {
  defaultCommitMessage,
  headPlan,
  missingSecretValues,
  planFolderSync,
  pullAutomatically,
  pullPlan,
  pushPlan,
  restoreCommitMessage,
  restorePlan,
  SyncConflictsError,
  SyncPolicyError,
  syncPolicyViolations,
  type SyncPlan,
} from "./plan";
import type { SyncRemote } from "./remote";
import { parseRepoSyncConfig, type SyncRepoConfig } from "../format/repoConfig";
import type { CollectionState, RequestRecord, SyncFileSet, SyncStore } from "../format/types";

/** A linked place kept in memory: one branch of revisions, each a full file set. */
function memoryRemote(initial: SyncFileSet = {}, config?: SyncRepoConfig) {
  const revisions = new Map<string, SyncFileSet>();
  const calls: [string, ...unknown[]][] = [];
  let head = "";
  let counter = 0;
  const sha = (text: string) => createHash("sha1").update(text).digest("hex");
  const put = (files: SyncFileSet) => {
    head = `rev${++counter}`.padEnd(10, "0");
    revisions.set(head, { ...files });
    return head;
  };
  put(initial);
  const remote: SyncRemote & { calls: typeof calls; files: () => SyncFileSet; push: (files: SyncFileSet) => string; head: () => string } = {
    calls,
    files: () => ({ ...revisions.get(head)! }),
    push: put,
    head: () => head,
    async read(revision, known) {
      const files = revisions.get(revision || head);
      if (!files) return undefined;
      return {
        revision: revision || head,
        author: "Ann",
        time: "2026-01-01T00:00:00Z",
        message: `commit ${revision || head}`,
        files: Object.entries(files).map(([path, content]) =>
          known.includes(sha(content))
            ? { path, content: "", blobSha: sha(content), omitted: true }
            : { path, content, blobSha: sha(content), omitted: false },
        ),
        ...(config ? { config } : {}),
      };
    },
    async commit(commit) {
      calls.push(["commit", commit]);
      if (commit.parentRevision !== head) throw new Error("stale");
      const files = { ...revisions.get(head)! };
      for (const { path, content } of commit.upserts) files[path] = content;
      for (const path of commit.deletes) delete files[path];
      return { revision: put(files) };
    },
    async markSynced(revision, pulled) {
      calls.push(["markSynced", revision, pulled]);
    },
    async reportConflicts(revision, count, automatic) {
      calls.push(["reportConflicts", revision, count, automatic]);
    },
  };
  return remote;
}

function recordingStore(withEnvironments = true) {
  const calls: [string, unknown][] = [];
  const record = (name: string) => async (arg: unknown) => void calls.push([name, arg]);
  const store: SyncStore = {
    updateCollection: record("updateCollection"),
    createFolder: record("createFolder"),
    updateFolder: record("updateFolder"),
    deleteFolder: record("deleteFolder"),
    saveRequest: record("saveRequest"),
    deleteRequest: record("deleteRequest"),
    ...(withEnvironments ? { saveEnvironment: record("saveEnvironment"), deleteEnvironment: record("deleteEnvironment") } : {}),
  };
  return { store, calls };
}

const req = (id: string, fields: Partial<RequestRecord> = {}): RequestRecord => ({
  id,
  name: `Request ${id}`,
  protocol: "HTTP",
  method: "GET",
  url: `https://api.test/${id}`,
  ...fields,
});

function state(fields: Partial<CollectionState> = {}): CollectionState {
  return { collection: { id: "c1", name: "Shop" }, folders: [], requests: [], ...fields };
}

/** The sync files of a state, as another client would have pushed them. */
function filesOf(local: CollectionState): SyncFileSet {
  return writeSyncFiles({
    collection: { id: local.collection.id, name: local.collection.name, description: local.collection.description ?? "", settings: JSON.parse(local.collection.settingsJson || "{}") },
    folders: local.folders.map((f) => ({ id: f.id, name: f.name, parentId: f.parentId ?? "", order: f.sortOrder ?? 0, settings: JSON.parse(f.settingsJson || "{}") })),
    requests: local.requests.map((r) => ({
      id: r.id, name: r.name, folderId: r.folderId ?? "", protocol: "HTTP", method: r.method ?? "", url: r.url ?? "", order: r.sortOrder ?? 0, body: r.body ?? "", docs: r.docsMarkdown ?? "", settings: JSON.parse(r.settingsJson || "{}"),
    })),
    environments: [],
  }).files;
}

describe("planFolderSync and pushPlan", () => {
  it("pushes everything to an empty remote, then is in step", async () => {
    const remote = memoryRemote({ "README.md": "hi" });
    const local = state({ folders: [{ id: "f1", name: "Users" }], requests: [req("r1", { folderId: "f1" }), req("r2")] });
    const plan = await planFolderSync({ local, baseRevision: "", remote });
    expect(plan.remoteEmpty).toBe(true);
    expect(plan.incoming).toEqual([]);
    expect(plan.outgoing.map((c) => `${c.entity}:${c.change}`)).toEqual(["folder:added", "request:added", "request:added"]);
    expect(plan.upserts.map((u) => u.path)).toEqual(["ombrelan.yaml", "request-r2.request.yaml", "users/_folder.yaml", "users/request-r1.request.yaml"]);
    expect(plan.deletes).toEqual([]);
    expect(defaultCommitMessage(plan)).toBe("Update Shop from Ombrelan (3 added)");

    const { store, calls } = recordingStore();
    const answer = await pushPlan(plan, store, remote, defaultCommitMessage(plan));
    expect(calls).toEqual([]);
    const [, commit] = remote.calls.find(([name]) => name === "commit") as [string, { message: string; summary?: { line: string; postStatus: boolean } }];
    expect(commit.message).toMatch(/^Update Shop from Ombrelan \(3 added\)\n\nChange summary: 2 requests added; 1 folder added\n/);
    expect(commit.summary).toMatchObject({ line: "2 requests added; 1 folder added", postStatus: false });
    expect(remote.files()["README.md"]).toBe("hi");

    const again = await planFolderSync({ local, baseRevision: answer.revision, remote });
    expect([again.incoming, again.outgoing, again.upserts, again.deletes]).toEqual([[], [], [], []]);
    await pushPlan(again, store, remote, "unused");
    expect(remote.calls.at(-1)).toEqual(["markSynced", answer.revision, undefined]);
  });

  it("merges a first sync with a remote that already holds the collection", async () => {
    const theirs = state({ collection: { id: "c1", name: "Shop (team)", description: "From git" }, requests: [req("r1"), req("r2", { url: "https://team/r2" })] });
    const remote = memoryRemote(filesOf(theirs));
    const local = state({ requests: [req("r1"), req("r2", { url: "https://mine/r2" })] });
    const plan = await planFolderSync({ local, baseRevision: "", remote });
    expect(plan.conflicts.map((c) => [c.key, c.type])).toEqual([['request:r2:["url"]', "field"]]);
    expect(plan.merged.collection).toMatchObject({ name: "Shop (team)", description: "From git" });
    await expect(pullPlan(plan, recordingStore().store, remote)).rejects.toThrow(new SyncConflictsError(plan.conflicts));
    await expect(pushPlan(plan, recordingStore().store, remote, "m")).rejects.toThrow("1 conflict must be resolved first");

    const resolved = await planFolderSync({ local, baseRevision: "", remote, resolutions: { 'request:r2:["url"]': "theirs" } });
    const { store, calls } = recordingStore();
    await pullPlan(resolved, store, remote);
    expect(calls.map(([name]) => name)).toEqual(["updateCollection", "saveRequest"]);
    expect(calls[1][1]).toMatchObject({ id: "r2", url: "https://team/r2" });
    expect(remote.calls.at(-1)).toEqual(["markSynced", remote.head(), { changes: 2, automatic: false }]);
  });

  it("deletes in the remote what the app removed since the last sync", async () => {
    const synced = state({ requests: [req("r1"), req("r2")] });
    const remote = memoryRemote(filesOf(synced));
    const plan = await planFolderSync({ local: state({ requests: [req("r1", { url: "https://new" })] }), baseRevision: remote.head(), remote });
    expect(plan.outgoing.map((c) => `${c.id}:${c.change}`)).toEqual(["r1:modified", "r2:deleted"]);
    expect(plan.upserts.map((u) => u.path)).toEqual(["request-r1.request.yaml"]);
    expect(plan.deletes).toEqual(["request-r2.request.yaml"]);
    expect(defaultCommitMessage(plan)).toBe("Update Shop from Ombrelan (1 changed, 1 deleted)");
  });

  it("keeps a request file copied together with its id as a request of its own", async () => {
    const synced = state({ requests: [req("r1")] });
    const remote = memoryRemote(filesOf(synced));
    const base = remote.head();
    const original = remote.files()["request-r1.request.yaml"];
    remote.push({ ...remote.files(), "request-r1-copy.request.yaml": original.replace("https://api.test/r1", "https://api.test/copy") });
    const plan = await planFolderSync({ local: synced, baseRevision: base, remote });
    expect(plan.conflicts).toEqual([]);
    expect(plan.merged.requests.map((r) => r.url).sort()).toEqual(["https://api.test/copy", "https://api.test/r1"]);
    expect(new Set(plan.merged.requests.map((r) => r.id)).size).toBe(2);
    const written = Object.values(writeSyncFiles(plan.merged).files).join("\n");
    expect([written.includes("https://api.test/r1"), written.includes("https://api.test/copy")]).toEqual([true, true]);
  });

  it("applies a remote's new folder tree parents first and removes trees children first", async () => {
    const base = state({ folders: [{ id: "f1", name: "Old" }, { id: "f2", name: "Inner", parentId: "f1" }], requests: [req("r1", { folderId: "f2" })] });
    const remote = memoryRemote(filesOf(base));
    const baseRevision = remote.head();
    remote.push(
      filesOf(
        state({
          folders: [{ id: "n2", name: "B", parentId: "n1", settingsJson: '{"auth":{"mode":"none"}}' }, { id: "n1", name: "A" }],
          requests: [req("r9", { folderId: "n2" })],
        }),
      ),
    );
    const plan = await planFolderSync({ local: base, baseRevision, remote });
    const { store, calls } = recordingStore();
    await pullPlan(plan, store, remote, { automatic: true });
    expect(calls.map(([name, arg]) => `${name}:${typeof arg === "string" ? arg : (arg as { id: string }).id}`)).toEqual([
      "createFolder:n1",
      "createFolder:n2",
      "updateFolder:n2",
      "saveRequest:r9",
      "deleteRequest:r1",
      "deleteFolder:f2",
      "deleteFolder:f1",
    ]);
    expect(remote.calls.at(-1)).toEqual(["markSynced", remote.head(), { changes: 6, automatic: true }]);
  });

  it("takes nothing from the app when the remote no longer holds the collection, and brings deletions when it does", async () => {
    const synced = state({ folders: [{ id: "f1", name: "Users" }], requests: [req("r1", { folderId: "f1" }), req("r2")] });
    const remote = memoryRemote(filesOf(synced));
    const base = remote.head();
    remote.push({ "README.md": "another branch" });
    const emptied = await planFolderSync({ local: synced, baseRevision: base, remote });
    expect(emptied.remoteEmpty).toBe(true);
    expect(emptied.incoming).toEqual([]);
    expect(emptied.outgoing.map((c) => `${c.id}:${c.change}`)).toEqual(["f1:added", "r2:added", "r1:added"]);
    const { store, calls } = recordingStore();
    await pullPlan(emptied, store, remote);
    expect(calls).toEqual([]);

    remote.push(filesOf(state({ requests: [req("r2")] })));
    const thinned = await planFolderSync({ local: synced, baseRevision: base, remote });
    expect(thinned.incoming.map((c) => `${c.id}:${c.change}`)).toEqual(["f1:deleted", "r1:deleted"]);
  });

  it("runs against the collection alone when the base revision is gone", async () => {
    const local = state({ requests: [req("r1")] });
    const remote = memoryRemote(filesOf(local));
    const plan = await planFolderSync({ local, baseRevision: "vanished", remote });
    expect([plan.conflicts, plan.incoming, plan.outgoing]).toEqual([[], [], []]);
  });

  it("fails on a missing branch and on collection files without the collection file", async () => {
    const gone: SyncRemote = { read: async () => undefined, commit: async () => ({ revision: "" }), markSynced: async () => {} };
    await expect(planFolderSync({ local: state(), baseRevision: "", remote: gone })).rejects.toThrow("The linked branch no longer exists.");
    const broken = memoryRemote({ "a.request.yaml": "name: A\n", "notes.txt": "x" });
    await expect(planFolderSync({ local: state(), baseRevision: "", remote: broken })).rejects.toMatchObject({
      name: "SyncRemoteInvalidError",
      files: [{ path: "ombrelan.yaml", message: "missing, but 1 collection file exists" }],
    });
  });
});

describe("a zero's sign", () => {
  // The app's records keep no sign of a zero (JSON writes -0 as 0) and the files are written without one: no
  // plan tells 0 from -0, whatever the link's memo planned before.
  const records = (n: string): CollectionState => ({
    collection: { id: "c1", name: "Shop", settingsJson: "" },
    folders: [],
    requests: [{ id: "r1", name: "Get", protocol: 1, sortOrder: 0, settingsJson: `{"http":{"timeoutMs":${n}}}` }],
  });
  it.each([
    // the app's settings now, the app's settings the memo planned last, the file's number, files written
    ["0", "-0", "-0.0", 1],
    ["-0", "0", "-0.0", 1],
    ["-0.0", "0", "-0", 1],
    ["0", "-0", "0", 0],
    ["-0", "0", "0", 0],
  ])("in the app %s (planned before as %s), in the file %s: changes nothing and writes %i files", async (now, before, number, written) => {
    const { files } = writeSyncFiles(toSyncSnapshot(records("0")));
    const path = "get.request.yaml";
    expect(files[path]).toContain("\n    timeoutMs: 0\n");
    const remote = memoryRemote({ ...files, [path]: files[path].replace("timeoutMs: 0", `timeoutMs: ${number}`) });
    const inputs = { baseRevision: remote.head(), remote };
    const memo = new SyncPlanMemo();
    await planFolderSync({ ...inputs, local: records(before), memo });
    const warm = await planFolderSync({ ...inputs, local: records(now), memo });
    expect(warm).toEqual(await planFolderSync({ ...inputs, local: records(now) }));
    expect([warm.incoming, warm.outgoing, warm.conflicts]).toEqual([[], [], []]);
    expect(warm.upserts).toEqual(written ? [{ path, content: files[path] }] : []);
  });
});

describe("numbers the app cannot hold", () => {
  // The app's records are JSON, where NaN and the infinities are null. A file holding one is in step with the
  // app's null: the app holds null, the file keeps its number, and a warning names the field.
  const path = "get.request.yaml";
  type Step = { file: string } | { app: Partial<RequestRecord> };
  interface Row {
    /** The app's settings at the last sync, whose files the place holds. */
    synced: string;
    /** The settings block the file is given by hand (undefined: the file as written). */
    edit?: string;
    /** Pulled before `then` (the default), or not. */
    pull?: boolean;
    then?: Step;
    /** What the app holds after the pull. */
    pulled?: unknown;
    /** The last plan: its changes, the lines its file holds when it is to be written, the fields warned of. */
    incoming?: number;
    outgoing?: number;
    conflicts?: number;
    written?: string[];
    warned?: string[];
  }
  const setting = (value: unknown) => JSON.stringify({ timeoutMs: value });
  const rows: [string, Row][] = [
    ["a file given .inf", { synced: "", edit: "timeoutMs: .inf", pulled: { timeoutMs: null }, warned: ["settings.timeoutMs"] }],
    [
      "-.inf, .nan, 1e400 and a list holding .nan (1e400 written as the same .inf)",
      {
        synced: "",
        edit: "a: -.inf\n  b: .nan\n  c: 1e400\n  d:\n    - 1\n    - .nan",
        pulled: { a: null, b: null, c: null, d: [1, null] },
        written: ["  a: -.inf", "  b: .nan", "  c: .inf", "    - .nan"],
        warned: ["settings.a", "settings.b", "settings.c", "settings.d[1]"],
      },
    ],
    ["30 turned to .inf in the file", { synced: setting(30), edit: "timeoutMs: .inf", pulled: { timeoutMs: null }, warned: ["settings.timeoutMs"] }],
    [
      "then the app's URL changed",
      { synced: setting(30), edit: "timeoutMs: .inf", then: { app: { url: "https://api.test/v2" } }, outgoing: 1, written: ["url: https://api.test/v2", "  timeoutMs: .inf"], warned: ["settings.timeoutMs"] },
    ],
    ["then the app's field set", { synced: setting(30), edit: "timeoutMs: .inf", then: { app: { settingsJson: setting(40) } }, outgoing: 1, written: ["  timeoutMs: 40"] }],
    ["then .inf turned to .nan in the file", { synced: setting(30), edit: "timeoutMs: .inf", then: { file: "timeoutMs: .nan" }, warned: ["settings.timeoutMs"] }],
    ["then .inf turned to null in the file", { synced: setting(30), edit: "timeoutMs: .inf", then: { file: "timeoutMs: null" } }],
    ["null in the app turned to .inf in the file", { synced: setting(null), edit: "timeoutMs: .inf", pulled: { timeoutMs: null }, warned: ["settings.timeoutMs"] }],
    [
      "30 turned to .inf in the file and to 40 in the app",
      { synced: setting(30), edit: "timeoutMs: .inf", pull: false, then: { app: { settingsJson: setting(40) } }, outgoing: 1, conflicts: 1, written: ["  timeoutMs: 40"] },
    ],
    // JSON reads 1e400 as Infinity, and writes it as null once the app saves the record.
    ["1e400 in the app's own JSON text, written as .inf", { synced: '{"timeoutMs":1e400}', warned: ["settings.timeoutMs"] }],
  ];
  it.each(rows)("%s", async (_name, row) => {
    let app = state({ requests: [req("r1", { name: "Get", settingsJson: row.synced })] });
    const store: SyncStore = {
      ...recordingStore().store,
      saveRequest: async ({ id, ...fields }) => {
        app = { ...app, requests: app.requests.map((request) => (request.id === id ? { ...request, id, ...fields } : request)) };
      },
    };
    const remote = memoryRemote(writeSyncFiles(toSyncSnapshot(app)).files);
    let base = remote.head();
    const edit = (block: string) => {
      const text = remote.files()[path].replace(/\nsettings:\n(?: .*\n)*/, "\n");
      remote.push({ ...remote.files(), [path]: `${text}settings:\n  ${block}\n` });
    };
    if (row.edit !== undefined) edit(row.edit);
    const first = await planFolderSync({ local: app, baseRevision: base, remote });
    if (row.pull !== false) {
      await pullPlan(first, store, remote);
      base = remote.head();
      if (row.pulled) expect(JSON.parse(app.requests[0].settingsJson ?? "")).toEqual(row.pulled);
    }
    if (row.then && "file" in row.then) edit(row.then.file);
    if (row.then && "app" in row.then) app = { ...app, requests: [{ ...app.requests[0], ...row.then.app }] };
    const plan = await planFolderSync({ local: app, baseRevision: base, remote });
    expect([plan.incoming.length, plan.outgoing.length, plan.conflicts.length]).toEqual([0, row.outgoing ?? 0, row.conflicts ?? 0]);
    const file = plan.upserts.find((upsert) => upsert.path === path)?.content;
    if (row.written) for (const line of row.written) expect(file?.split("\n")).toContain(line);
    else expect(plan.upserts).toEqual([]);
    const warned = plan.warnings.flatMap((warning) => (warning.kind === "unheld-number" ? warning.fields : []));
    expect(warned).toEqual(row.warned ?? []);
  });

  it("are named in one warning for each item, and kept by a restore", async () => {
    const app = state({ requests: [req("r1", { name: "Get", settingsJson: setting(30) })] });
    const remote = memoryRemote(writeSyncFiles(toSyncSnapshot(app)).files);
    const synced = remote.head();
    const files = remote.files();
    const many = "settings:\n  a: .inf\n  b: -.inf\n  c: .nan\n  d: .inf\n  e: 1\n";
    remote.push({ ...files, [path]: files[path].replace(/settings:\n(?: .*\n)*/, many) });
    const plan = await planFolderSync({ local: app, baseRevision: synced, remote });
    expect(plan.warnings).toEqual([
      {
        kind: "unheld-number",
        entity: "request",
        id: "r1",
        name: "Get",
        path,
        fields: ["settings.a", "settings.b", "settings.c", "settings.d"],
        message:
          'Request "Get" (get.request.yaml) holds 4 numbers the app cannot hold: settings.a is .inf, settings.b is -.inf, settings.c is .nan and 1 more. The app holds them as null; the repository keeps them as they are.',
      },
    ]);
    // A restore of that version, with the app holding null: nothing to take, the file left as it is.
    const pulled = state({ requests: [req("r1", { name: "Get", settingsJson: JSON.stringify({ a: null, b: null, c: null, d: null, e: 1 }) })] });
    const restore = await restorePlan({ local: pulled, remote, revision: remote.head() });
    expect([restore.incoming, restore.outgoing, restore.upserts]).toEqual([[], [], []]);
    expect(restore.warnings.map((warning) => warning.kind)).toEqual(["unheld-number"]);
  });
});

describe("credentials", () => {
  const auth = (token: string) => JSON.stringify({ http: { auth: { mode: "bearer", bearerToken: token } } });

  it("keep the app's literal value unless the files carry another value", async () => {
    const local = state({ requests: [req("r1", { name: "Get user", settingsJson: auth("s3cret") })] });
    const remote = memoryRemote();
    const first = await planFolderSync({ local, baseRevision: "", remote });
    expect(first.warnings).toMatchObject([{ kind: "secret-redacted", variable: "get_user_bearerToken" }]);
    const { revision } = await pushPlan(first, recordingStore().store, remote, "m");
    expect(remote.files()["get-user.request.yaml"]).toContain("{{get_user_bearerToken}}");

    const edit = (files: SyncFileSet, from: string, to: string) => ({ ...files, "get-user.request.yaml": files["get-user.request.yaml"].replace(from, to) });
    remote.push(edit(remote.files(), "https://api.test/r1", "https://api.test/v2"));
    const { store, calls } = recordingStore();
    await pullPlan(await planFolderSync({ local, baseRevision: revision, remote }), store, remote);
    expect(JSON.parse((calls[0][1] as { settingsJson: string }).settingsJson).http.auth.bearerToken).toBe("s3cret");

    const moved = remote.head();
    remote.push(edit(remote.files(), "{{get_user_bearerToken}}", "{{team_token}}"));
    const second = recordingStore();
    const local2 = state({ requests: [req("r1", { name: "Get user", url: "https://api.test/v2", settingsJson: auth("s3cret") })] });
    await pullPlan(await planFolderSync({ local: local2, baseRevision: moved, remote }), second.store, remote);
    expect(JSON.parse((second.calls[0][1] as { settingsJson: string }).settingsJson).http.auth.bearerToken).toBe("{{team_token}}");
  });

  it("are refused in headers by a settings file that says so", async () => {
    const header = (value: string) => JSON.stringify({ http: { headers: [{ key: "Authorization", value }] } });
    const refuse = parseRepoSyncConfig("version: 1\nsecrets: {policy: refuse}\n");
    const plan = await planFolderSync({ local: state({ requests: [req("r1", { name: "Me", settingsJson: header("Bearer abc") })] }), baseRevision: "", remote: memoryRemote({}, refuse) });
    expect(plan.policyViolations).toEqual([
      { kind: "credential", request: "Me", header: "Authorization", message: 'request "Me" has a typed value in the Authorization header (use a {{variable}})' },
    ]);
    await expect(pushPlan(plan, recordingStore().store, memoryRemote(), "m")).rejects.toThrow(
      new SyncPolicyError(plan.policyViolations),
    );
    expect(new SyncPolicyError(plan.policyViolations).message).toBe(
      "The repository's .ombrelan/sync.yaml does not allow this push: request \"Me\" has a typed value in the Authorization header (use a {{variable}})",
    );
    const ok = await planFolderSync({ local: state({ requests: [req("r1", { settingsJson: header("Bearer {{token}}") })] }), baseRevision: "", remote: memoryRemote({}, refuse) });
    expect(ok.policyViolations).toEqual([]);

    const invalid = parseRepoSyncConfig("version: 2\nlayout: x\n");
    expect(syncPolicyViolations(plan, invalid)).toEqual([
      {
        kind: "invalid-config",
        message: "the file has errors, so its secrets policy cannot be read: version: version 2 is not supported; this version of Ombrelan reads version 1 (and 1 more)",
      },
    ]);
    expect(syncPolicyViolations(plan, parseRepoSyncConfig("version: 1\n"))).toEqual([]);
  });
});

describe("environments", () => {
  const env = (variables: { key: string; value?: string; isSecret?: boolean }[], fields = {}) => ({
    id: "e1",
    name: "Dev",
    groupId: "g1",
    variables,
    ...fields,
  });

  it("keep the app's secret values, list the missing ones and respect the allow list", async () => {
    const remoteState = state({ environments: [env([{ key: "host", value: "h2" }, { key: "token", isSecret: true }, { key: "pin", isSecret: true }])] });
    const files = writeSyncFiles({
      collection: { id: "c1", name: "Shop", description: "", settings: {} },
      folders: [],
      requests: [],
      environments: [{ id: "e1", name: "Dev", isDefault: false, variables: remoteState.environments![0].variables.map((v) => ({ key: v.key, value: v.value, secret: v.isSecret ?? false })) }],
    }).files;
    const config = parseRepoSyncConfig("version: 1\nsecrets: {allowedVariables: [host]}\n");
    const remote = memoryRemote(files, config);
    const local = state({ environments: [env([{ key: "host", value: "h1" }, { key: "token", value: "t0k", isSecret: true }, { key: "debug", value: "1" }])] });
    const plan = await planFolderSync({ local, baseRevision: "", remote, environments: { syncedGroupIds: [] } });
    expect(plan.conflicts.map((c) => c.field)).toEqual(["variables.host.value", "variableOrder"]);
    expect(syncPolicyViolations(plan, config)).toMatchObject([{ kind: "variable", variable: "debug", environment: "Dev" }]);

    const resolved = await planFolderSync({ local, baseRevision: "", remote, environments: { syncedGroupIds: [] }, resolutions: Object.fromEntries(plan.conflicts.map((c) => [c.key, "theirs"])) });
    expect(missingSecretValues(resolved)).toEqual([{ environment: "Dev", variable: "pin" }]);
    const { store, calls } = recordingStore();
    await pullPlan(resolved, store, remote);
    expect(calls).toEqual([
      [
        "saveEnvironment",
        {
          id: "e1",
          name: "Dev",
          isDefault: false,
          isNew: false,
          variables: [
            { key: "host", value: "h2", isSecret: false },
            { key: "token", value: "t0k", isSecret: true },
            { key: "pin", value: "", isSecret: true },
            { key: "debug", value: "1", isSecret: false },
          ],
        },
      ],
    ]);
    await expect(pullPlan(resolved, recordingStore(false).store, remote)).rejects.toThrow("This client cannot apply environment changes.");
  });

  it("of a group added since the last sync count as new, not as deleted by the remote", async () => {
    const synced = state();
    const remote = memoryRemote(filesOf(synced));
    const local = state({ environments: [env([{ key: "a", value: "1" }], { groupId: "g2" })] });
    const plan = await planFolderSync({ local, baseRevision: remote.head(), remote, environments: { syncedGroupIds: ["g1"] } });
    expect(plan.outgoing).toMatchObject([{ entity: "environment", id: "e1", change: "added" }]);
    expect(plan.incoming).toEqual([]);
  });
});

describe("pullAutomatically", () => {
  it("reports conflicts without touching the app, pulls changes, and marks an unchanged head", async () => {
    const synced = state({ requests: [req("r1")] });
    const remote = memoryRemote(filesOf(synced));
    const baseRevision = remote.head();
    remote.push(filesOf(state({ requests: [req("r1", { url: "https://theirs" })] })));
    let made = 0;
    const storeMaker = () => {
      made += 1;
      return recordingStore().store;
    };
    const conflicted = await pullAutomatically({ local: state({ requests: [req("r1", { url: "https://ours" })] }), baseRevision, remote, store: storeMaker });
    expect(conflicted.outcome).toBe("conflicts");
    expect(made).toBe(0);
    expect(remote.calls).toEqual([["reportConflicts", remote.head(), 1, true]]);

    const pulled = await pullAutomatically({ local: synced, baseRevision, remote, store: storeMaker });
    expect([pulled.outcome, made]).toEqual(["pulled", 1]);

    const same = await pullAutomatically({ local: state({ requests: [req("r1", { url: "https://theirs" })] }), baseRevision, remote, store: storeMaker });
    expect(same.outcome).toBe("up-to-date");
    expect(remote.calls.at(-1)).toEqual(["markSynced", remote.head(), undefined]);
  });
});

describe("files the remote could not give", () => {
  // The remote holds "big.request.yaml" and the folder "deep" but cannot read them back.
  function limitedRemote(files: SyncFileSet) {
    const inner = memoryRemote(files);
    const hidden = (path: string) => path === "big.request.yaml" || path.startsWith("deep/");
    const remote: SyncRemote = {
      ...inner,
      readLimits: { maxFileBytes: 100, maxFolderDepth: 1 },
      place: "folder",
      async read(revision, known) {
        const read = await inner.read(revision, known);
        if (!read || revision !== "") return read;
        return {
          ...read,
          files: read.files.filter((file) => !hidden(file.path)),
          skipped: [
            { path: "big.request.yaml", reason: "too-large" as const },
            { path: "deep", reason: "too-deep" as const },
            { path: "lost.request.yaml", reason: "unreadable" as const },
          ],
        };
      },
    };
    return { inner, remote };
  }
  const local = state({
    folders: [{ id: "fd", name: "Deep" }],
    requests: [req("r1"), req("big", { name: "Big" }), req("in-deep", { name: "Inside", folderId: "fd" })],
  });

  it.each([
    ["the last sync is the remote's copy", true],
    ["the base is the head as read", false],
  ])("are neither deleted, written nor taken when %s", async (_name, baseKnown) => {
    const { inner, remote } = limitedRemote(filesOf(local));
    // A known base is an earlier revision with the same files, read whole; the head is read with the limits.
    const base = inner.head();
    inner.push(inner.files());
    const edited = state({ ...local, requests: [req("r1", { url: "https://api.test/new" }), req("big", { name: "Big", url: "x" }), local.requests[2]] });
    const head = (await remote.read("", []))!.revision;
    const plan = await planFolderSync({ local: edited, baseRevision: baseKnown ? base : head, remote });
    expect(plan.incoming).toEqual([]);
    expect(plan.conflicts).toEqual([]);
    expect(plan.outgoing.map((change) => change.id)).toEqual(["r1"]);
    expect(plan.upserts.map((upsert) => upsert.path)).toEqual(["request-r1.request.yaml"]);
    expect(plan.deletes).toEqual([]);
    expect(plan.warnings.map((warning) => (warning.kind === "unreadable-file" ? warning.message : ""))).toEqual([
      'Request "Big" (big.request.yaml) cannot be read from the folder: the file is larger than 100 bytes. It is left as it is, in the app and in the folder.',
      'Folder "Deep", request "Inside" (deep) cannot be read from the folder: the folder lies more than 1 folders deep. It is left as it is, in the app and in the folder.',
      "The file lost.request.yaml cannot be read from the folder: the file is not readable UTF-8 text. It is left as it is, in the app and in the folder.",
    ]);

    const restored = await headPlan({ local, remote });
    expect(restored.incoming).toEqual([]);
  });

  it.each([
    ["the last sync is the remote's copy", true],
    ["the base is the head as read", false],
  ])("keep a folder whose own file is unreadable, and a request file turned link, where they are when %s", async (_name, baseKnown) => {
    const orders = state({
      folders: [
        { id: "fo", name: "Orders", settingsJson: JSON.stringify({ auth: { type: "bearer", bearerToken: "{{token}}" } }) },
        { id: "fa", name: "Archive", parentId: "fo" },
      ],
      requests: [req("r1", { folderId: "fo" }), req("r2", { folderId: "fo" }), req("r3", { folderId: "fa" })],
    });
    const inner = memoryRemote(filesOf(orders));
    const unreadable = new Set(["orders/_folder.yaml", "orders/request-r2.request.yaml"]);
    const remote: SyncRemote = {
      ...inner,
      place: "folder",
      async read(revision, known) {
        const read = await inner.read(revision, known);
        if (!read || revision !== "") return read;
        return {
          ...read,
          files: read.files.filter((file) => !unreadable.has(file.path)),
          skipped: [
            { path: "orders/_folder.yaml", reason: "unreadable" as const },
            { path: "orders/request-r2.request.yaml", reason: "link" as const },
          ],
        };
      },
    };
    const base = inner.head();
    inner.push(inner.files());
    const head = (await remote.read("", []))!.revision;
    const plan = await planFolderSync({ local: orders, baseRevision: baseKnown ? base : head, remote });
    expect([plan.incoming, plan.outgoing, plan.conflicts, plan.upserts, plan.deletes]).toEqual([[], [], [], [], []]);
    expect(plan.merged.folders.map((folder) => [folder.id, folder.parentId])).toEqual([["fo", ""], ["fa", "fo"]]);
    expect(plan.warnings.map((warning) => (warning.kind === "unreadable-file" ? warning.message : ""))).toEqual([
      'Folder "Orders" (orders/_folder.yaml) cannot be read from the folder: the file is not readable UTF-8 text. It is left as it is, in the app and in the folder.',
      'Request "Request r2" (orders/request-r2.request.yaml) cannot be read from the folder: it is a link, and links are not followed. It is left as it is, in the app and in the folder.',
    ]);
  });

  // In a repository a folder under a collection file's name shows only as paths going on below that name.
  it.each(
    [
      ["orders/_folder.yaml", 'Folder "Orders"'],
      ["orders/request-r1.request.yaml", 'Request "Request r1"'],
      ["ombrelan.yaml", 'Collection "Shop"'],
    ].flatMap(([path, item]) => [
      [path, item, "listed together"],
      [path, item, "listed apart"],
    ]),
  )("keep every item, id and setting when %s is a folder in a repository, its files %s", async (path, item, listed) => {
    const orders = state({
      folders: [{ id: "fo", name: "Orders", settingsJson: JSON.stringify({ auth: { type: "bearer", bearerToken: "{{token}}" } }) }],
      requests: [req("r1", { folderId: "fo" }), req("r2", { folderId: "fo" })],
    });
    const remote = memoryRemote(filesOf(orders));
    const synced = remote.head();
    const files = remote.files();
    delete files[path];
    const notes = { [`${path}/notes.txt`]: "x" };
    const stray = { [`${path}/stray.request.yaml`]: "name: Stray\n" };
    remote.push(listed === "listed together" ? { ...files, ...notes, ...stray } : { ...notes, ...files, ...stray });
    const plan = await planFolderSync({ local: orders, baseRevision: synced, remote });
    expect([plan.incoming, plan.outgoing, plan.conflicts, plan.upserts, plan.deletes, plan.remoteEmpty]).toEqual([[], [], [], [], [], false]);
    expect(plan.merged).toEqual(plan.ours);
    expect(plan.warnings.map((warning) => (warning.kind === "unreadable-file" ? warning.message : ""))).toEqual([
      `${item} (${path}) cannot be read from the repository: it is a folder, not a file. It is left as it is, in the app and in the repository.`,
    ]);
  });

  it.each([
    ["missing", "repository", undefined, ["a.request.yaml"], "missing, but 1 collection file exists"],
    ["a link", "folder", "link", ["a.request.yaml", "b.request.yaml"], "it is a link, and links are not followed; 2 other collection files exist"],
    ["too large", "folder", "too-large", [], "the file is larger than 100 bytes"],
    ["not UTF-8", "folder", "unreadable", ["a.request.yaml"], "the file is not readable UTF-8 text; 1 other collection file exists"],
    ["not readable for its permissions", "folder", "denied", [], "the file's permissions do not allow reading it"],
  ] as const)("stop on a collection file that is %s, saying why", async (_name, place, reason, others, why) => {
    const inner = memoryRemote(Object.fromEntries(others.map((path) => [path, "name: A\n"])));
    const remote: SyncRemote = {
      ...inner,
      place,
      readLimits: { maxFileBytes: 100, maxFolderDepth: 32 },
      async read(revision, known) {
        const read = await inner.read(revision, known);
        return read && reason ? { ...read, skipped: [{ path: "ombrelan.yaml", reason }] } : read;
      },
    };
    await expect(planFolderSync({ local: state(), baseRevision: "", remote })).rejects.toThrow(
      `The ${place} has files Ombrelan cannot read: ombrelan.yaml (${why})`,
    );
  });

  it("refuse a push that would write such a file, before anything is written", async () => {
    const { remote } = limitedRemote({});
    const plan = await planFolderSync({ local: state({ requests: [req("r1", { name: "Long", body: "x".repeat(200) })] }), baseRevision: "", remote });
    const { store, calls } = recordingStore();
    await expect(pushPlan(plan, store, remote, "m")).rejects.toThrow(
      'This push would write files that cannot be read back: request "Long" (long.request.yaml) would be 310 bytes, and files are read only up to 100 bytes',
    );
    expect(calls).toEqual([]);
  });
});

describe("restorePlan and headPlan", () => {
  it("make the collection equal to an earlier version or the head", async () => {
    const remote = memoryRemote({ "README.md": "x" });
    const empty = remote.head();
    const v1 = state({ requests: [req("r1", { name: "One" })] });
    remote.push({ ...remote.files(), ...filesOf(v1) });
    const first = remote.head();
    const v2 = state({ requests: [req("r1", { name: "One" }), req("r2")] });
    remote.push({ ...remote.files(), ...filesOf(v2) });

    const plan = await restorePlan({ local: v2, remote, revision: first });
    expect(plan.outgoing).toMatchObject([{ id: "r2", change: "deleted" }]);
    expect(plan.incoming).toMatchObject([{ id: "r2", change: "deleted" }]);
    expect(plan.deletes).toEqual(["request-r2.request.yaml"]);
    expect(plan.head.message).toBe(`commit ${first}`);
    expect(restoreCommitMessage(plan, "0123456789abcdef")).toBe("Restore Shop to 0123456 from Ombrelan");

    await expect(restorePlan({ local: v2, remote, revision: "nope" })).rejects.toThrow("This version no longer exists in the repository.");
    await expect(restorePlan({ local: v2, remote, revision: empty })).rejects.toThrow("The collection was not in the repository at this version.");

    const toHead: SyncPlan = await headPlan({ local: v1, remote });
    expect(toHead.incoming).toMatchObject([{ id: "r2", change: "added" }]);
    expect([toHead.outgoing, toHead.upserts, toHead.deletes]).toEqual([[], [], []]);
  });
});
