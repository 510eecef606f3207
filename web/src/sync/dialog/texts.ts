// Texts and small rules of the sync dialog: pure functions over links, plans and answers.

import { ConnectError, Code } from "@connectrpc/connect";
import { apiErrorMessage } from "../../api/errors";
import { SyncRemoteInvalidError } from "../format/files";
import type { SyncChange, SyncConflict, SyncResolution } from "../format/types";
import { isUnheldNumber } from "../format/values";
import { numberText } from "../format/yamlText";
import type { SyncDialogLink, SyncPlaceWord } from "./link";

const plural = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

/** A time in the user's locale (medium date, short time); "" for an empty or unreadable time. */
export function formatSyncTime(text: string | undefined, locale?: string): string {
  if (!text) return "";
  const at = Date.parse(text);
  if (Number.isNaN(at)) return "";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(at);
}

export function shortRevision(revision: string): string {
  return revision.slice(0, 7);
}

export function syncErrorText(error: unknown, fallback: string): string {
  if (error instanceof SyncRemoteInvalidError) return error.message;
  if (error instanceof ConnectError) {
    if (error.code === Code.Aborted) {
      return "Someone else pushed while you were working. The changes were checked again; review them and repeat.";
    }
    return apiErrorMessage(error, fallback);
  }
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === "string" && error) return error;
  return fallback;
}

export interface PendingPullRequest {
  branch: string;
  number: number;
  url: string;
  title: string;
  state: string;
}

export function pendingPullRequest(
  link: Pick<
    SyncDialogLink,
    "pullRequestBranch" | "pullRequestNumber" | "pullRequestUrl" | "pullRequestTitle" | "pullRequestState"
  >,
): PendingPullRequest | undefined {
  if (!link.pullRequestBranch) return undefined;
  return {
    branch: link.pullRequestBranch,
    number: Number(link.pullRequestNumber),
    url: link.pullRequestUrl,
    title: link.pullRequestTitle,
    state: link.pullRequestState,
  };
}

export function pullRequestLabel(pullRequest: Pick<PendingPullRequest, "branch" | "number">): string {
  return pullRequest.number > 0 ? `pull request #${pullRequest.number}` : `branch ${pullRequest.branch}`;
}

export interface PushOutcome {
  pullRequest?: { branch: string; number: number };
}

export function pushOutcomeText(result: PushOutcome, place: SyncPlaceWord): string {
  const pullRequest = result.pullRequest;
  if (!pullRequest) return `Pushed. The ${place} now has your changes.`;
  if (pullRequest.number > 0) {
    return `Pushed to pull request #${pullRequest.number}. The linked branch gets the changes when it is merged.`;
  }
  return `Pushed to branch ${pullRequest.branch}. Open a pull request for it in the ${place}; the linked branch gets the changes when it is merged.`;
}

type PushModeLink = Pick<SyncDialogLink, "pushViaPullRequest" | "pullRequestSupport" | "pullRequestBranch">;

export function pushButtonLabel(link: PushModeLink): string {
  if (!link.pushViaPullRequest) return "Push";
  const waiting = link.pullRequestBranch !== "";
  if (link.pullRequestSupport === "branch") return waiting ? "Update branch" : "Push to a new branch";
  return waiting ? "Update pull request" : "Open pull request";
}

/** The proposed folder of a collection: lower case, separators for everything but a-z and 0-9. */
export function defaultFolderName(name: string): string {
  const folder = name
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return folder || "collection";
}

// ---- conflicts ----

export interface SyncConflictGroup {
  entity: SyncConflict["entity"];
  id: string;
  name: string;
  conflicts: SyncConflict[];
}

export function groupConflicts(conflicts: readonly SyncConflict[]): SyncConflictGroup[] {
  const groups = new Map<string, SyncConflictGroup>();
  for (const conflict of conflicts) {
    const key = `${conflict.entity}\u0000${conflict.id}`;
    let group = groups.get(key);
    if (!group) {
      group = { entity: conflict.entity, id: conflict.id, name: conflict.name, conflicts: [] };
      groups.set(key, group);
    }
    group.conflicts.push(conflict);
  }
  return [...groups.values()];
}

function cut(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

// Marks a number JSON cannot write (it would write null) while the value is made JSON, for its YAML text:
// a text between two NUL characters, which JSON writes escaped.
const unheldMark = "\u0000";
const unheldMarked = /"\\u0000([^"\\]*)\\u0000"/g;

/**
 * A value as shown: text as is, anything else as indented JSON, a number a file holds that JSON cannot (NaN,
 * an infinity) as the file writes it (".nan", "-.inf"); "(empty)" when empty.
 */
export function valuePreview(value: unknown, limit: number): string {
  if (value === undefined || value === null || value === "") return "(empty)";
  if (typeof value === "string") return cut(value, limit);
  const marked = JSON.stringify(value, (_key, item: unknown) => (isUnheldNumber(item) ? `${unheldMark}${numberText(item)}${unheldMark}` : item), 2);
  return cut(marked === undefined ? String(value) : marked.replace(unheldMarked, "$1"), limit);
}

export function conflictPreview(value: unknown): string {
  return valuePreview(value, 2000);
}

/** The text a merged value starts from: this side's value, else the other side's. */
export function mergedStartText(value: unknown): string {
  if (value === undefined) return "";
  return typeof value === "string" ? value : (JSON.stringify(value, null, 2) ?? "");
}

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "list";
  return typeof value;
}

export type MergedCheck = { resolution: SyncResolution; error?: undefined } | { resolution?: undefined; error: string };

/** Checks a merged value typed for a conflict. */
export function mergedResolution(conflict: SyncConflict, text: string): MergedCheck {
  if (conflict.type === "delete-modify") {
    return { error: "Choose one of the two sides: one of them deleted this." };
  }
  const sides = [conflict.ours, conflict.theirs].filter((value) => value !== undefined);
  if (sides.every((value) => typeof value === "string")) return { resolution: { value: text } };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: 'This field is not text: type valid JSON, for example 30, true or ["a", "b"].' };
  }
  const kinds = [...new Set(sides.map(kindOf))];
  if (!kinds.includes(kindOf(value))) return { error: `Type a ${kinds.join(" or ")}, like the two sides.` };
  return { resolution: { value } };
}

// ---- changes ----

export function changeLine(change: SyncChange): string {
  return `${change.change} ${change.entity} ${change.name}`;
}

export function changeCountText(changes: readonly SyncChange[]): string {
  const counts = { added: 0, modified: 0, deleted: 0 };
  for (const change of changes) if (change.entity !== "collection") counts[change.change] += 1;
  const parts = [
    counts.added > 0 ? `${counts.added} added` : "",
    counts.modified > 0 ? `${counts.modified} changed` : "",
    counts.deleted > 0 ? `${counts.deleted} deleted` : "",
  ].filter(Boolean);
  if (parts.length > 0) return parts.join(", ");
  return changes.length > 0 ? "collection settings changed" : "no differences";
}

// ---- link settings ----

export const webhookSetupSteps: Readonly<Record<string, string>> = {
  github:
    'In the repository on GitHub: Settings → Webhooks → Add webhook. Paste the payload URL and the secret, choose content type application/json and "Just the push event".',
  gitlab:
    'In the project on GitLab: Settings → Webhooks → Add new webhook. Paste the URL, put the secret into "Secret token" and tick "Push events".',
  bitbucket:
    'In the repository on Bitbucket: Repository settings → Webhooks → Add webhook. Paste the URL and the secret and keep the trigger "Repository push".',
  gitea:
    'In the repository on Gitea or Forgejo: Settings → Webhooks → Add webhook → Gitea (or Forgejo). Paste the URL as Target URL, POST with content type application/json, put the secret into "Secret" and keep "Push events".',
  azuredevops:
    'In the project on Azure DevOps: Project settings → Service hooks → Create subscription → Web Hooks, trigger "Code pushed" for this repository. Paste the URL, type any user name under Basic authentication and put the secret into the password.',
  codecommit:
    'In Amazon EventBridge: create an API destination for the URL (POST) with an API key connection, key name X-Ombrelan-Token and the secret as its value, then a rule for "CodeCommit Repository State Change" of this repository that targets it.',
};

export const scheduleOptions: readonly { minutes: number; label: string }[] = [
  { minutes: 15, label: "Every 15 minutes" },
  { minutes: 30, label: "Every 30 minutes" },
  { minutes: 60, label: "Every hour" },
  { minutes: 180, label: "Every 3 hours" },
  { minutes: 360, label: "Every 6 hours" },
  { minutes: 720, label: "Every 12 hours" },
  { minutes: 1440, label: "Once a day" },
];

export function scheduleLabel(minutes: number): string {
  const option = scheduleOptions.find((entry) => entry.minutes === minutes);
  if (option) return option.label;
  return minutes % 60 === 0 ? `Every ${minutes / 60} hours` : `Every ${minutes} minutes`;
}

export function scheduleStatusText(
  link: Pick<SyncDialogLink, "scheduleMinutes" | "scheduleLastError" | "scheduleFailing" | "scheduleFailures" | "autoPull">,
): string {
  if (link.scheduleMinutes <= 0) return "No schedule: the server does not look for new commits by itself.";
  const interval = scheduleLabel(link.scheduleMinutes).toLowerCase();
  if (link.scheduleLastError && link.scheduleFailing) {
    return `Scheduled check (${interval}) failed ${link.scheduleFailures} times in a row.`;
  }
  if (link.scheduleLastError) return `Scheduled check (${interval}): the last one failed.`;
  if (link.autoPull) return `Scheduled check ${interval}: new commits are pulled automatically.`;
  return `Scheduled check ${interval}: the button shows when there are new commits.`;
}

export function pullRequestOutcomeText(outcome: string, pullRequest: Pick<PendingPullRequest, "branch" | "number">): string {
  const text = pullRequestLabel(pullRequest);
  const label = text.charAt(0).toUpperCase() + text.slice(1);
  if (outcome === "merged") return `${label} was merged. The linked branch now has the changes.`;
  if (outcome === "closed") {
    return pullRequest.number > 0
      ? `${label} was closed without merging. Your changes are still here; push again to open a new one.`
      : `${label} is no longer followed.`;
  }
  return "";
}

// ---- branches and history ----

export function branchKindLabel(branch: { default: boolean }): string {
  return branch.default ? "default branch" : "feature branch";
}

export function branchNameError(typed: string, existing: readonly string[]): string {
  const name = typed.trim();
  if (name === "") return "Type a branch name.";
  if ([...name].length > 255) return "The name is too long.";
  if (/[\s~^:?*[\\]/u.test(name) || name.includes("..") || name.includes("//") || name.includes("@{")) {
    return 'A branch name cannot contain spaces or any of ~ ^ : ? * [ \\, "..", "//" or "@{".';
  }
  if (/^(\/|-|refs\/)/.test(name) || /(\/|\.|\.lock)$/.test(name)) {
    return 'A branch name cannot start with "/", "-" or "refs/", or end with "/", "." or ".lock".';
  }
  if (name.startsWith("ombrelan/sync-")) return "Names starting with ombrelan/sync- are kept for pull requests of pushes.";
  if (existing.includes(name)) return "A branch with this name already exists.";
  return "";
}

const editsText = (count: number) => plural(count, "unsynced edit", "unsynced edits");

export function unsyncedEditsText(count: number, current: string, target: string): string {
  return (
    `This collection has ${editsText(count)} that ${count === 1 ? "was" : "were"} not pushed to ${current}. ` +
    `Keep them and they come along to ${target}, where you can push them; discard them and the collection becomes exactly ${target}.`
  );
}

export interface SwitchOutcome {
  to: string;
  /** "empty": the branch holds no collection, so the collection stayed as it was. */
  outcome: "switched" | "conflicts" | "empty";
  incoming: number;
  unsynced: number;
  discarded: boolean;
}

export function switchOutcomeText({ to, outcome, incoming, unsynced, discarded }: SwitchOutcome): string {
  const edits = editsText(unsynced);
  if (outcome === "conflicts") {
    return `Switched to ${to}. Your ${edits} and the branch changed the same things: settle the conflicts below, then pull.`;
  }
  if (outcome === "empty") {
    return `Switched to ${to}. ${to} holds no collection yet, so the collection stays as it is; the first push creates it there.`;
  }
  let text = `Switched to ${to}. `;
  text +=
    incoming > 0
      ? `The collection now has the state of that branch (${plural(incoming, "change", "changes")}).`
      : "The collection already matched that branch.";
  if (unsynced > 0) text += discarded ? ` ${edits} discarded.` : ` ${edits} came along and can be pushed.`;
  return text;
}

export interface SyncEventLike {
  kind: string;
  actorName: string;
  message: string;
  changes: number;
  automatic: boolean;
}

export function syncEventText(event: SyncEventLike, providerLabel: string): string {
  const actor = event.actorName || "A former member";
  const files = plural(event.changes, "file", "files");
  const changes = plural(event.changes, "change", "changes");
  const conflicts = plural(event.changes, "conflict", "conflicts");
  switch (event.kind) {
    case "push":
      return `${actor} pushed ${files}`;
    case "pull":
      return event.automatic ? `Pulled automatically: ${changes} (in ${actor}'s app)` : `${actor} pulled ${changes}`;
    case "webhook":
      return `${providerLabel || "The provider"} reported a push`;
    case "scheduled":
      return "A scheduled check found new commits";
    case "schedule-failed":
      return (
        "Scheduled check failed" +
        (event.changes > 1 ? ` ${event.changes} times in a row` : "") +
        (event.message ? `: ${event.message}` : "")
      );
    case "pr-opened":
      return `${actor} pushed ${files} to a new branch for a pull request`;
    case "pr-updated":
      return `${actor} pushed ${files} more to the pull request branch`;
    case "pr-merged":
      return "The pull request was merged";
    case "pr-closed":
      return "The pull request is no longer followed";
    case "branch-switched":
      return `${actor} switched the branch`;
    case "branch-created":
      return `${actor} created a branch`;
    case "config-written":
      return `${actor} wrote the repository's sync settings (sync.yaml)`;
    case "conflict":
      return event.automatic ? `Automatic pull stopped: ${conflicts} (in ${actor}'s app)` : `${actor} met ${conflicts}`;
    default:
      return event.kind;
  }
}

/** What the link form says of a folder chosen again, looked at with the folder inside it (`basePath`). */
export function folderChosenAgainText(
  look: { kept: boolean; holdsLastSync: boolean; empty: boolean },
  basePath: string,
  lastBasePath: string,
): { tone: "note" | "warning"; text: string } {
  if (look.kept) {
    return { tone: "note", text: "This folder holds the collection's state from the link's last sync: the new link goes on from it." };
  }
  const conflicts = "Items changed both here and in the folder will show as conflicts, and items deleted on one side will come back.";
  if (look.empty) {
    // Nothing there to merge with: the plan finds no collection and pushes it whole.
    return {
      tone: "note",
      text:
        `${basePath === "" ? "This folder" : `The folder ${basePath} inside it`} holds no collection files: the new link starts ` +
        "afresh, and its first push writes the whole collection there. Nothing in the app is changed or deleted.",
    };
  }
  if (look.holdsLastSync) {
    const inside = (path: string) => (path === "" ? "the folder itself" : `the folder ${path} inside it`);
    return {
      tone: "warning",
      text: `The link's last sync was with ${inside(lastBasePath)}, not ${inside(basePath)}: the new link does not go on from it. ${conflicts}`,
    };
  }
  return {
    tone: "warning",
    text: `This folder's last sync is unknown: it does not hold the collection's state from the link's last sync. ${conflicts}`,
  };
}
