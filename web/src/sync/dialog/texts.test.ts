import { describe, expect, test } from "vitest";
import { Code, ConnectError } from "@connectrpc/connect";
import { SyncRemoteInvalidError } from "../format/files";
import type { SyncConflict } from "../format/types";
import { emptySyncDialogLink } from "./link";
import {
  branchNameError,
  changeCountText,
  conflictPreview,
  defaultFolderName,
  folderChosenAgainText,
  formatSyncTime,
  groupConflicts,
  mergedResolution,
  pendingPullRequest,
  pullRequestOutcomeText,
  pushButtonLabel,
  pushOutcomeText,
  scheduleLabel,
  scheduleStatusText,
  switchOutcomeText,
  syncErrorText,
  syncEventText,
  unsyncedEditsText,
} from "./texts";

const fieldConflict = (ours: unknown, theirs: unknown): SyncConflict => ({
  key: "request:r1:timeout",
  entity: "request",
  id: "r1",
  name: "Get",
  type: "field",
  field: "settings.timeout",
  ours,
  theirs,
});

test("syncErrorText: invalid files, lost race, cloud detail, plain errors, fallback", () => {
  const invalid = new SyncRemoteInvalidError([{ path: "a.yaml", message: "bad" }]);
  expect(syncErrorText(invalid, "Sync failed.")).toBe(invalid.message);
  expect(syncErrorText(new ConnectError("moved", Code.Aborted), "Sync failed.")).toMatch(/^Someone else pushed/);
  expect(syncErrorText(new ConnectError("", Code.NotFound), "Sync failed.")).toBe("Sync failed.");
  expect(syncErrorText(new ConnectError("no branch", Code.NotFound), "Sync failed.")).toBe("no branch");
  expect(syncErrorText(new Error("disk full"), "Sync failed.")).toBe("disk full");
  expect(syncErrorText(new Error(""), "Sync failed.")).toBe("Sync failed.");
  expect(syncErrorText(undefined, "Sync failed.")).toBe("Sync failed.");
});

test("defaultFolderName: lower case, combining marks and symbols become one separator", () => {
  expect(defaultFolderName("Payments API v2")).toBe("payments-api-v2");
  expect(defaultFolderName("Café Ünïcode")).toBe("cafe-u-ni-code");
  expect(defaultFolderName("  --Ｆｕｌｌ--  ")).toBe("full");
  expect(defaultFolderName("日本語")).toBe("collection");
});

test("pull requests: pending, labels, push outcomes, button labels", () => {
  const link = { ...emptySyncDialogLink(), pullRequestBranch: "ombrelan/sync-1", pullRequestNumber: 12n };
  expect(pendingPullRequest(emptySyncDialogLink())).toBeUndefined();
  expect(pendingPullRequest(link)).toMatchObject({ branch: "ombrelan/sync-1", number: 12 });
  expect(pullRequestOutcomeText("merged", { branch: "b", number: 12 })).toBe(
    "Pull request #12 was merged. The linked branch now has the changes.",
  );
  expect(pullRequestOutcomeText("closed", { branch: "b", number: 0 })).toBe("Branch b is no longer followed.");
  expect(pullRequestOutcomeText("open", { branch: "b", number: 3 })).toBe("");

  expect(pushOutcomeText({}, "bucket")).toBe("Pushed. The bucket now has your changes.");
  expect(pushOutcomeText({ pullRequest: { branch: "b", number: 4 } }, "repository")).toMatch(/^Pushed to pull request #4\./);
  expect(pushOutcomeText({ pullRequest: { branch: "b", number: 0 } }, "repository")).toMatch(/^Pushed to branch b\. Open a pull request/);

  const cases: [boolean, string, string, string][] = [
    [false, "pull-request", "x", "Push"],
    [true, "branch", "", "Push to a new branch"],
    [true, "branch", "x", "Update branch"],
    [true, "pull-request", "", "Open pull request"],
    [true, "pull-request", "x", "Update pull request"],
  ];
  for (const [pushViaPullRequest, pullRequestSupport, pullRequestBranch, label] of cases) {
    expect(pushButtonLabel({ pushViaPullRequest, pullRequestSupport, pullRequestBranch })).toBe(label);
  }
});

describe("conflicts", () => {
  test("grouped by entity and id in the order first met", () => {
    const a = { ...fieldConflict(1, 2), key: "a" };
    const b = { ...fieldConflict(1, 2), key: "b", id: "r2" };
    const c = { ...fieldConflict(1, 2), key: "c" };
    expect(groupConflicts([a, b, c]).map((group) => group.conflicts.map((conflict) => conflict.key))).toEqual([
      ["a", "c"],
      ["b"],
    ]);
  });

  test("preview: text as is, JSON indented, numbers JSON cannot hold as the file has them, empty marked, long cut", () => {
    expect(conflictPreview("x")).toBe("x");
    expect(conflictPreview({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(conflictPreview(Infinity)).toBe(".inf");
    expect(conflictPreview({ a: [Number.NaN, -Infinity, null] })).toBe('{\n  "a": [\n    .nan,\n    -.inf,\n    null\n  ]\n}');
    expect(conflictPreview("")).toBe("(empty)");
    expect(conflictPreview(undefined)).toBe("(empty)");
    expect(conflictPreview("y".repeat(2001))).toBe(`${"y".repeat(2000)}…`);
  });

  test.each([
    ["number sides take a number", fieldConflict(10, 20), "30", { resolution: { value: 30 } }],
    ["letters for numbers are not JSON", fieldConflict(10, 20), "thirty", { error: expect.stringMatching(/^This field is not text/) }],
    ["a kind of neither side", fieldConflict(10, true), '"x"', { error: "Type a number or boolean, like the two sides." }],
    ["list sides", fieldConflict(["a"], ["b"]), '["a","b"]', { resolution: { value: ["a", "b"] } }],
    ["text sides take any text unchanged", fieldConflict("a", "b"), " {not json ", { resolution: { value: " {not json " } }],
    ["one side unset, the other text", fieldConflict(undefined, "b"), "30", { resolution: { value: "30" } }],
    [
      "deletion",
      { ...fieldConflict(1, undefined), type: "delete-modify" as const, deletedBy: "theirs" as const },
      "1",
      { error: "Choose one of the two sides: one of them deleted this." },
    ],
  ])("merged value: %s", (_name, conflict, text, expected) => {
    expect(mergedResolution(conflict, text)).toEqual(expected);
  });
});

test("schedule labels and state lines", () => {
  expect([60, 120, 45, 1440].map(scheduleLabel)).toEqual(["Every hour", "Every 2 hours", "Every 45 minutes", "Once a day"]);
  const link = { scheduleMinutes: 120, scheduleLastError: "", scheduleFailing: false, scheduleFailures: 0, autoPull: false };
  expect(scheduleStatusText({ ...link, scheduleMinutes: 0 })).toBe(
    "No schedule: the server does not look for new commits by itself.",
  );
  expect(scheduleStatusText(link)).toBe("Scheduled check every 2 hours: the button shows when there are new commits.");
  expect(scheduleStatusText({ ...link, autoPull: true })).toBe(
    "Scheduled check every 2 hours: new commits are pulled automatically.",
  );
  expect(scheduleStatusText({ ...link, scheduleMinutes: 60, scheduleLastError: "x", scheduleFailing: true, scheduleFailures: 3 })).toBe(
    "Scheduled check (every hour) failed 3 times in a row.",
  );
  expect(scheduleStatusText({ ...link, scheduleLastError: "x" })).toBe("Scheduled check (every 2 hours): the last one failed.");
});

test.each([
  ["", "Type a branch name."],
  ["x".repeat(256), "The name is too long."],
  ["my change", 'A branch name cannot contain spaces or any of ~ ^ : ? * [ \\, "..", "//" or "@{".'],
  ["a..b", 'A branch name cannot contain spaces or any of ~ ^ : ? * [ \\, "..", "//" or "@{".'],
  ["a@{b", 'A branch name cannot contain spaces or any of ~ ^ : ? * [ \\, "..", "//" or "@{".'],
  ["feature.lock", 'A branch name cannot start with "/", "-" or "refs/", or end with "/", "." or ".lock".'],
  ["-x", 'A branch name cannot start with "/", "-" or "refs/", or end with "/", "." or ".lock".'],
  ["refs/heads/x", 'A branch name cannot start with "/", "-" or "refs/", or end with "/", "." or ".lock".'],
  ["ombrelan/sync-7", "Names starting with ombrelan/sync- are kept for pull requests of pushes."],
  ["main ", "A branch with this name already exists."],
  ["feature/ok", ""],
])("branchNameError(%j)", (name, expected) => {
  expect(branchNameError(name, ["main"])).toBe(expected);
});

test("switch outcomes and the unsynced-edits question", () => {
  expect(unsyncedEditsText(1, "main", "dev")).toBe(
    "This collection has 1 unsynced edit that was not pushed to main. Keep them and they come along to dev, where you can push them; discard them and the collection becomes exactly dev.",
  );
  const base = { to: "dev", outcome: "switched" as const, incoming: 3, unsynced: 2, discarded: false };
  expect(switchOutcomeText(base)).toBe(
    "Switched to dev. The collection now has the state of that branch (3 changes). 2 unsynced edits came along and can be pushed.",
  );
  expect(switchOutcomeText({ ...base, incoming: 0, discarded: true })).toBe(
    "Switched to dev. The collection already matched that branch. 2 unsynced edits discarded.",
  );
  expect(switchOutcomeText({ ...base, outcome: "conflicts", unsynced: 1 })).toBe(
    "Switched to dev. Your 1 unsynced edit and the branch changed the same things: settle the conflicts below, then pull.",
  );
  expect(switchOutcomeText({ ...base, outcome: "empty", incoming: 0, discarded: true })).toBe(
    "Switched to dev. dev holds no collection yet, so the collection stays as it is; the first push creates it there.",
  );
});

test("change counts leave the collection record out", () => {
  const change = (entity: "collection" | "request", kind: "added" | "modified" | "deleted") => ({
    entity,
    id: "x",
    name: "x",
    change: kind,
  });
  expect(changeCountText([change("request", "added"), change("request", "added"), change("request", "deleted")])).toBe(
    "2 added, 1 deleted",
  );
  expect(changeCountText([change("collection", "modified")])).toBe("collection settings changed");
  expect(changeCountText([])).toBe("no differences");
});

test.each([
  [{ kind: "push", actorName: "Ann", changes: 1 }, "Ann pushed 1 file"],
  [{ kind: "pull", actorName: "", changes: 2, automatic: true }, "Pulled automatically: 2 changes (in A former member's app)"],
  [{ kind: "webhook" }, "GitHub reported a push"],
  [{ kind: "schedule-failed", changes: 3, message: "401" }, "Scheduled check failed 3 times in a row: 401"],
  [{ kind: "schedule-failed", changes: 1 }, "Scheduled check failed"],
  [{ kind: "conflict", actorName: "Bo", changes: 1 }, "Bo met 1 conflict"],
  [{ kind: "future-kind" }, "future-kind"],
])("syncEventText %#", (fields, expected) => {
  const event = { actorName: "", message: "", changes: 0, automatic: false, ...fields };
  expect(syncEventText(event, "GitHub")).toBe(expected);
});

test("times: empty or unreadable show nothing", () => {
  expect(formatSyncTime("")).toBe("");
  expect(formatSyncTime("yesterday")).toBe("");
  expect(formatSyncTime("2026-03-04T10:20:00Z", "en-GB")).toMatch(/2026/);
});

const conflictsComeBack =
  "Items changed both here and in the folder will show as conflicts, and items deleted on one side will come back.";
test.each([
  ["going on from the last sync", { kept: true, holdsLastSync: true, empty: false }, "", "", "note",
    "This folder holds the collection's state from the link's last sync: the new link goes on from it."],
  // Kept wins over empty: a folder emptied by hand since the last sync is not filled anew without a word.
  ["going on from the last sync, the folder emptied since", { kept: true, holdsLastSync: true, empty: true }, "", "", "note",
    "This folder holds the collection's state from the link's last sync: the new link goes on from it."],
  ["an empty folder", { kept: false, holdsLastSync: false, empty: true }, "", "", "note",
    "This folder holds no collection files: the new link starts afresh, and its first push writes the whole collection there. Nothing in the app is changed or deleted."],
  ["an empty folder inside one that holds the last sync", { kept: false, holdsLastSync: true, empty: true }, "apis/users", "", "note",
    "The folder apis/users inside it holds no collection files: the new link starts afresh, and its first push writes the whole collection there. Nothing in the app is changed or deleted."],
  ["another folder inside it than the last sync's", { kept: false, holdsLastSync: true, empty: false }, "backup", "", "warning",
    `The link's last sync was with the folder itself, not the folder backup inside it: the new link does not go on from it. ${conflictsComeBack}`],
  ["the folder itself where the last sync was with one inside it", { kept: false, holdsLastSync: true, empty: false }, "", "apis/users", "warning",
    `The link's last sync was with the folder apis/users inside it, not the folder itself: the new link does not go on from it. ${conflictsComeBack}`],
  ["a folder without the last sync's state", { kept: false, holdsLastSync: false, empty: false }, "", "", "warning",
    `This folder's last sync is unknown: it does not hold the collection's state from the link's last sync. ${conflictsComeBack}`],
])("a folder chosen again: %s", (_name, look, basePath, lastBasePath, tone, text) => {
  expect(folderChosenAgainText(look, basePath, lastBasePath)).toEqual({ tone, text });
});
