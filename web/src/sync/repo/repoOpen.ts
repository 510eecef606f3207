// Opening a workspace from a repository's sync settings: which collections the file lists, how they match
// the workspace's collections, and how each opened entry ended.

import { apiErrorMessage } from "../../api/errors";

/** A collection entry of a sync settings file. */
export interface RepoOpenEntry {
  name: string;
  /** The collection's folder in the repository; "" for the root. */
  path: string;
  /** Lower-case collection id, or "". */
  id: string;
  environments: boolean;
}

export type RepoOpenAction = "link" | "create" | "linked";

export interface RepoOpenItem {
  entry: RepoOpenEntry;
  action: RepoOpenAction;
  /** Empty for "create". */
  collectionId: string;
}

export type RepoOpenOutcome = "pulled" | "linked" | "conflicts" | "skipped" | "failed";

export interface RepoOpenResult {
  name: string;
  path: string;
  collectionId: string;
  outcome: RepoOpenOutcome;
  /** A collection was created for the entry. */
  created: boolean;
  changes: number;
  conflicts: number;
  notes: string[];
  error: string;
}

/** A repository that cannot be opened; `problems` are the lines of its settings file's problems. */
export class SyncOpenConfigError extends Error {
  readonly problems: string[];

  constructor(message: string, problems: readonly string[] = []) {
    super(message);
    this.name = "SyncOpenConfigError";
    this.problems = [...problems];
  }
}

/** A workspace collection as the matching sees it; `linked` when it has a link of any kind. */
export interface OpenCandidate {
  id: string;
  name: string;
  linked?: boolean;
}

const nameKey = (name: string) => name.trim().toLowerCase();

/** The collection an entry names: by id, else the only collection of the same name. */
export function candidateOf<C extends OpenCandidate>(entry: RepoOpenEntry, collections: readonly C[]): C | undefined {
  if (entry.id !== "") {
    const byId = collections.find((collection) => collection.id.toLowerCase() === entry.id.toLowerCase());
    if (byId) return byId;
  }
  const named = collections.filter((collection) => nameKey(collection.name) === nameKey(entry.name));
  return named.length === 1 ? named[0] : undefined;
}

/** One item per entry of the file, in order; a collection is matched to one entry at most. */
export function matchRepoCollections(
  config: { collections: readonly RepoOpenEntry[] },
  collections: readonly OpenCandidate[],
): RepoOpenItem[] {
  const taken = new Set<string>();
  return config.collections.map((entry) => {
    const candidate = candidateOf(entry, collections);
    if (!candidate || taken.has(candidate.id)) return { entry, action: "create", collectionId: "" };
    taken.add(candidate.id);
    return { entry, action: candidate.linked ? "linked" : "link", collectionId: candidate.id };
  });
}

export function matchSummary(items: readonly Pick<RepoOpenItem, "action">[]): string {
  const count = (action: RepoOpenAction) => items.filter((item) => item.action === action).length;
  const parts = [
    [count("link"), "to link"],
    [count("create"), "new"],
    [count("linked"), "already linked"],
  ]
    .filter(([n]) => (n as number) > 0)
    .map(([n, text]) => `${n} ${text}`);
  return parts.length > 0 ? parts.join(", ") : "no collections";
}

const counted = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

/** One line telling how an entry was opened. */
export function openOutcomeText(result: RepoOpenResult): string {
  const place = result.path === "" ? "the repository root" : `/${result.path}`;
  switch (result.outcome) {
    case "pulled":
      return `${result.name}: ${result.created ? "created, " : ""}linked to ${place} and pulled (${counted(result.changes, "change")})`;
    case "linked":
      return `${result.name}: ${result.created ? "created and " : ""}linked to ${place}`;
    case "conflicts":
      return `${result.name}: linked to ${place}; ${counted(result.conflicts, "conflict")} with the repository to settle in Git sync`;
    case "skipped":
      return `${result.name}: already linked, left as it is`;
    case "failed":
      return `${result.name}: failed: ${result.error || "unknown error"}`;
  }
}

export function openErrorText(error: unknown): string {
  if (error instanceof SyncOpenConfigError) return error.message;
  return apiErrorMessage(error, "The repository could not be read.");
}
