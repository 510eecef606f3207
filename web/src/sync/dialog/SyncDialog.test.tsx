import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { Code, ConnectError } from "@connectrpc/connect";
import type { SyncConflict, SyncResolutions } from "../format/types";
import type { SyncDialogLink } from "./link";
import type { SyncDialogPlan } from "./dialogServices";
import { LinkRepositoryDialog } from "./LinkRepositoryDialog";
import { SyncDialog } from "./SyncDialog";
import { renderWithServices, testLink, type TestServices } from "../testing/dialogTestServices";
import { SyncFolderMissingError } from "../folder/folderState";
import { lastSyncOf } from "./lastSync";
import { formatSyncTime } from "./texts";

afterEach(cleanup);

const conflict: SyncConflict = {
  key: "request:r1:url",
  entity: "request",
  id: "r1",
  name: "Get",
  type: "field",
  field: "url",
  ours: "/a",
  theirs: "/b",
};

function planView(fields: Partial<SyncDialogPlan> = {}): SyncDialogPlan {
  return {
    headRevision: "h1",
    head: { author: "", time: "", message: "" },
    remoteEmpty: false,
    conflicts: [],
    incoming: [],
    outgoing: [],
    upserts: 0,
    deletes: 0,
    warnings: [],
    policyViolations: [],
    defaultCommitMessage: "Update Shop API",
    missingSecrets: { count: 0, variable: "", environment: "" },
    credentialHeaders: [],
    outgoingEnvironments: 0,
    ...fields,
  };
}

const outgoing = { outgoing: [{ entity: "request" as const, id: "r1", name: "Get", change: "modified" as const }], upserts: 1 };
const missingFolderLink = testLink({
  provider: "local",
  repoName: "/media/ann/drive",
  localDeviceName: "ann-laptop",
  baseRevision: "h0",
  lastSyncedAt: "2026-03-02T08:15:00Z",
  localAutoPush: true,
});
const bucket = testLink({ provider: "s3", repoName: "team-bucket", bucketConnectionName: "Team", baseRevision: "h0" });

function renderDialog(link: SyncDialogLink, stubs: TestServices, changed: string[] = []) {
  return renderWithServices(
    <SyncDialog
      link={link}
      onChanged={() => changed.push("changed")}
      onClose={() => {}}
      collectionName="Shop API"
      collectionId="c1"
      organizationId="org"
      workspaceId="ws"
    />,
    { client: { listSyncHistory: async () => ({ events: [], nextBefore: "" }) }, ...stubs },
  );
}

const healthKey = ["collectionsync", "health", "org", "ws"];
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

test("conflicts block pull and push until choices are applied; Choose again brings them back", async () => {
  const asked: SyncResolutions[] = [];
  const reported: unknown[] = [];
  const engine = {
    plan: async (_target: unknown, resolutions: SyncResolutions) => {
      asked.push(resolutions);
      const settled = Object.keys(resolutions).length > 0;
      return { plan: {}, view: planView(settled ? outgoing : { conflicts: [conflict] }) };
    },
    reportConflicts: async (_target: unknown, revision: string, count: number) => {
      reported.push([revision, count]);
    },
  };
  renderDialog(bucket, { engine });
  await screen.findByText("1 conflict in 1 object");
  expect(button("Pull").disabled).toBe(true);
  expect(button("Push").disabled).toBe(true);
  await waitFor(() => expect(reported).toEqual([["h1", 1]]));

  fireEvent.click(button("Keep all mine"));
  fireEvent.click(button("Apply choices"));
  await screen.findByText(/Your conflict choices are included\./);
  expect(asked.at(-1)).toEqual({ [conflict.key]: "ours" });
  expect(button("Push").disabled).toBe(false);

  fireEvent.click(button("Choose again"));
  await screen.findByText("1 conflict in 1 object");
  expect(reported).toHaveLength(1);
});

test("a new head that changed nothing here is marked synced without the user", async () => {
  const marked: string[] = [];
  const engine = {
    plan: async () => ({ plan: {}, view: planView({ headRevision: "h2" }) }),
    markSynced: async (_target: unknown, revision: string) => {
      marked.push(revision);
    },
  };
  renderDialog(bucket, { engine });
  await screen.findByText("Up to date with the bucket.");
  await waitFor(() => expect(marked).toEqual(["h2"]));
  expect(screen.getByText(/^Team · folder|^Team · bucket root/)).toBeTruthy();
});

test("push: a blank message takes the default; a lost race shows its text and compares again", async () => {
  const pushed: string[] = [];
  let plans = 0;
  let fail = true;
  let done = false;
  const changed: string[] = [];
  const engine = {
    plan: async () => {
      plans += 1;
      return { plan: { n: plans }, view: done ? planView({ headRevision: "h0" }) : planView(outgoing) };
    },
    push: async (_target: unknown, _plan: unknown, message: string) => {
      pushed.push(message);
      if (fail) throw new ConnectError("moved", Code.Aborted);
      done = true;
      return {};
    },
  };
  const { queryClient } = renderDialog(bucket, { engine }, changed);
  const field = (await screen.findByLabelText("Commit message")) as HTMLInputElement;
  // The default message is filled in once the plan has been shown.
  await waitFor(() => expect(field.value).toBe("Update Shop API"));
  fireEvent.change(field, { target: { value: "   " } });
  fireEvent.click(button("Push"));
  await screen.findByText(/^Someone else pushed while you were working\./);
  await waitFor(() => expect(plans).toBe(2));
  expect(changed).toEqual(["changed"]);

  fail = false;
  fireEvent.change(screen.getByLabelText("Commit message"), { target: { value: "  Add Get  " } });
  await waitFor(() => expect(button("Push").disabled).toBe(false));
  queryClient.setQueryData(healthKey, { links: [] });
  fireEvent.click(button("Push"));
  await screen.findByText("Pushed. The bucket now has your changes.");
  expect(pushed).toEqual(["Update Shop API", "Add Get"]);
  // The rail badge and the overview do not wait for their timers to see the push.
  expect(queryClient.getQueryState(healthKey)?.isInvalidated).toBe(true);
  expect(changed).toEqual(["changed", "changed"]);
});

test("a repository without the user's connection or a bot cannot sync here", async () => {
  const client = {
    listConnections: async () => ({ providers: [{ provider: "github", available: true, serverUrl: "https://github.com" }] }),
    listSyncHistory: async () => ({ events: [], nextBefore: "" }),
  };
  renderDialog(testLink(), { client });
  await screen.findByText(/This collection is synced with GitHub\. Connect your own GitHub account/);
  expect(screen.getByRole("button", { name: "Connect GitHub" })).toBeTruthy();
  expect(screen.queryByText(/Comparing with the repository/)).toBeNull();
  expect(button("Check").disabled).toBe(true);
  expect(screen.getByText(/^Branch main · repository root · not synced yet/)).toBeTruthy();
});

test("unlink asks first, then empties the cached link", async () => {
  const deleted: unknown[] = [];
  const engine = { plan: async () => ({ plan: {}, view: planView({ headRevision: "h0" }) }) };
  const client = {
    deleteSyncLink: async (request: unknown) => {
      deleted.push(request);
      return {};
    },
    listSyncHistory: async () => ({ events: [], nextBefore: "" }),
  };
  const { queryClient } = renderDialog(bucket, { engine, client });
  queryClient.setQueryData(["collectionsync", "link", "c1"], bucket);
  queryClient.setQueryData(healthKey, { links: [] });
  await screen.findByText("Up to date with the bucket.");
  fireEvent.click(button("Unlink"));
  expect(screen.getByText("Stop syncing? The collection and the files in the bucket both stay.")).toBeTruthy();
  fireEvent.click(screen.getAllByRole("button", { name: "Unlink" })[0]);
  await waitFor(() => expect(queryClient.getQueryData(["collectionsync", "link", "c1"])).toBeNull());
  expect(deleted).toEqual([{ collectionId: "c1" }]);
  expect(queryClient.getQueryState(healthKey)?.isInvalidated).toBe(true);
});

test("the link chooser and the linked view read one cached connections answer", async () => {
  const github = {
    provider: "github",
    available: true,
    serverUrl: "https://github.com",
    connection: { login: "ann", kind: "token", serverUrl: "https://github.com", connectedAt: "t1" },
  };
  const client = {
    listConnections: async () => ({ providers: [github] }),
    listRepositories: async () => ({ repositories: [], manageUrl: "" }),
    listSyncHistory: async () => ({ events: [], nextBefore: "" }),
  };
  const engine = { plan: () => new Promise<never>(() => {}) };
  const { rerender } = renderWithServices(
    <LinkRepositoryDialog collectionId="c1" collectionName="Shop API" onClose={() => {}} workspaceId="ws" />,
    { client, engine },
  );
  await screen.findByRole("tab", { name: "GitHub ✓" });
  // Linked now: the view comes up from the cached answer before its own fetch.
  rerender(
    <SyncDialog link={testLink()} onChanged={() => {}} onClose={() => {}} collectionName="Shop API" collectionId="c1" organizationId="org" workspaceId="ws" />,
  );
  expect(screen.getByText(/^Connected as ann on github\.com \(token\)/)).toBeTruthy();
  await screen.findByText("Comparing with the repository…");
});

test.each([
  [
    "could not be read",
    {
      kind: "unreadable-file" as const,
      path: "upload.request.yaml",
      reason: "too-large" as const,
      message:
        'Request "Upload" (upload.request.yaml) cannot be read from the folder: the file is larger than 1,048,576 bytes. It is left as it is, in the app and in the folder.',
    },
  ],
  [
    "holds a number the app cannot hold",
    {
      kind: "unheld-number" as const,
      entity: "request" as const,
      id: "r1",
      name: "Get",
      path: "get.request.yaml",
      fields: ["settings.timeoutMs"],
      message:
        'Request "Get" (get.request.yaml) holds a number the app cannot hold: settings.timeoutMs is .inf. The app holds it as null; the folder keeps it as it is.',
    },
  ],
])("what the linked place holds but %s is named, with what is kept", async (_name, warning) => {
  const engine = { plan: async () => ({ plan: {}, view: planView({ warnings: [warning] }) }), markSynced: async () => {} };
  renderDialog(bucket, { engine });
  expect((await screen.findByText(warning.message)).closest(".sync-warning")).toBeTruthy();
  expect(screen.getByText(/^Up to date with the /)).toBeTruthy();
});

test.each([
  ["by the link's check", { folder: { ready: false, reason: "", missing: true } }],
  ["by the plan", { engine: { plan: () => Promise.reject(new SyncFolderMissingError(missingFolderLink)) } }],
])("a folder found missing %s offers to choose it again or unlink, and nothing to sync", async (_name, stubs) => {
  const missing = new SyncFolderMissingError(missingFolderLink).message;
  const linked: unknown[] = [];
  // Going on from the last sync marks the new link synced as it is made.
  const relinked = testLink({ id: "link2", provider: "local", repoName: "/media/ann/drive/api", baseRevision: "h0", lastSyncedAt: "2026-03-09T10:00:00Z" });
  const { folder } = stubs as TestServices;
  renderDialog(missingFolderLink, {
    ...stubs,
    folder: folder && { ...folder, reason: missing },
    linking: {
      lookAtFolder: async () => ({ config: undefined, suggested: "" }),
      lookAtFolderChosenAgain: async () => ({ kept: true, holdsLastSync: true, empty: false }),
      linkFolder: async (path, choice) => {
        linked.push([path, choice.basePath, choice.autoPush, choice.lastSync]);
        return relinked;
      },
    },
  });
  const alert = await screen.findByRole("alert");
  expect(alert.textContent).toBe(missing);
  expect(screen.queryByText(/Could not compare/)).toBeNull();
  for (const name of ["Pull", "Push"]) expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
  expect((screen.getByRole("button", { name: "Check" }) as HTMLButtonElement).disabled).toBe(false);

  // One way to unlink, among the dialog's actions.
  expect(screen.getAllByRole("button", { name: /^Unlink/ }).map((item) => item.textContent)).toEqual(["Unlink"]);
  fireEvent.click(screen.getByRole("button", { name: "Unlink" }));
  expect(screen.getByRole("group", { name: "Unlink" }).textContent).toContain(
    "Stop syncing? The collection and the files in the folder both stay.",
  );
  fireEvent.click(screen.getByRole("button", { name: "Choose the folder again" }));
  fireEvent.change(screen.getByLabelText("Folder on this computer"), { target: { value: "/media/ann/drive/api" } });
  await screen.findByText("This folder holds the collection's state from the link's last sync: the new link goes on from it.");
  fireEvent.click(screen.getByRole("button", { name: "Link folder" }));
  // Made again, the link keeps writing changes as they are saved, and goes on from the last sync.
  await waitFor(() => expect(linked).toEqual([["/media/ann/drive/api", "", true, { revision: "h0", basePath: "" }]]));
  // Its last sync is still the old link's.
  expect(lastSyncOf(relinked)).toEqual({ at: missingFolderLink.lastSyncedAt, relinked: true });
});

test("a folder chosen again is looked at with the folder inside it, and linked only once the form has said what the link goes on from", async () => {
  const answers: ((value: never) => void)[] = [];
  const looked: unknown[] = [];
  const linked: unknown[] = [];
  const later = <T,>() => new Promise<T>((resolve) => answers.push(resolve as (value: never) => void));
  const answer = (value: unknown) => (answers.shift() as (value: unknown) => void)(value);
  renderDialog(missingFolderLink, {
    folder: { ready: false, reason: "gone", missing: true },
    linking: {
      lookAtFolder: (path, collection) => {
        looked.push(["folder", path, collection.id]);
        return later();
      },
      lookAtFolderChosenAgain: (path, choice) => {
        looked.push(["again", path, choice.basePath, choice.lastSync]);
        return later();
      },
      linkFolder: async (path, choice) => {
        linked.push([path, choice.basePath, choice.lastSync]);
        return testLink({ provider: "local", repoName: path });
      },
    },
  });
  fireEvent.click(await screen.findByRole("button", { name: "Choose the folder again" }));
  fireEvent.change(screen.getByLabelText("Folder on this computer"), { target: { value: "/home/ann/api-moved" } });
  const link = screen.getByRole("button", { name: "Link folder" }) as HTMLButtonElement;
  const lastSync = { revision: "h0", basePath: "" };
  const said = () => document.querySelector(".sync-link-form .sync-warning, .sync-link-form .sync-note:last-of-type")?.textContent ?? "";

  // Not linked before the form has said whether the folder's last sync is known, for the proposed folder inside it first.
  await waitFor(() => expect(looked).toEqual([["folder", "/home/ann/api-moved", "c1"]]));
  expect(link.disabled).toBe(true);
  answer({ suggested: "" });
  await waitFor(() => expect(looked.at(-1)).toEqual(["again", "/home/ann/api-moved", "", lastSync]));
  expect(link.disabled).toBe(true);
  answer({ kept: false, holdsLastSync: false, empty: false });
  await waitFor(() => expect(said()).toMatch(/^This folder's last sync is unknown/));
  expect(link.disabled).toBe(false);

  // Another folder inside it is looked at anew.
  for (const [inside, look, text] of [
    ["backup/", { kept: false, holdsLastSync: true, empty: false }, /^The link's last sync was with the folder itself, not the folder backup inside it/],
    ["fresh", { kept: false, holdsLastSync: true, empty: true }, /^The folder fresh inside it holds no collection files/],
  ] as const) {
    fireEvent.change(screen.getByLabelText("Folder inside it"), { target: { value: inside } });
    await waitFor(() => expect(looked.at(-1)).toEqual(["again", "/home/ann/api-moved", inside.replace("/", ""), lastSync]));
    expect(link.disabled).toBe(true);
    answer(look);
    await waitFor(() => expect(said()).toMatch(text));
    expect(link.disabled).toBe(false);
  }
  fireEvent.click(link);
  await waitFor(() => expect(linked).toEqual([["/home/ann/api-moved", "fresh", lastSync]]));
});

test.each([
  ["the server's time when nothing was remembered", undefined, "2026-03-09T10:00:00Z", false],
  ["the old link's time while the link has not synced since it was made again", { markedAt: "2026-03-09T10:00:00Z", syncedAt: "2026-03-02T08:15:00Z" }, "2026-03-02T08:15:00Z", true],
  ["the server's time once the link synced again", { markedAt: "2026-03-08T10:00:00Z", syncedAt: "2026-03-02T08:15:00Z" }, "2026-03-09T10:00:00Z", false],
  ["no time, but no claim of a sync now, when the old link's time is unknown", { markedAt: "2026-03-09T10:00:00Z", syncedAt: "" }, undefined, true],
  ["the server's time for a memory that cannot be read", "{", "2026-03-09T10:00:00Z", false],
])("the header of a folder link shows as its last sync %s", async (_name, remembered, shown, kept) => {
  const key = "ombrelan.desktop.sync.lastSyncBeforeRelink.link1";
  if (remembered !== undefined) localStorage.setItem(key, typeof remembered === "string" ? remembered : JSON.stringify(remembered));
  const link = testLink({ provider: "local", repoName: "/home/ann/api", localDeviceName: "ann-laptop", baseRevision: "h0", lastSyncedAt: "2026-03-09T10:00:00Z" });
  renderDialog(link, { engine: { plan: () => new Promise<never>(() => {}) } });
  const header = (await screen.findByText(/^On ann-laptop/)).textContent;
  expect(header).toBe(`On ann-laptop · last synced ${shown ? formatSyncTime(shown) : "before the folder was chosen again"}`);
  // A memory the server's time has passed is dropped.
  expect(localStorage.getItem(key) !== null).toBe(kept);
  localStorage.clear();
});
