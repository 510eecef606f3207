// How the links of a workspace are doing: one status per linked collection, and a summary of them all.
//
// health/: how a workspace's links are doing and where the app shows it: the health rules, the hooks the
// frame mounts (health, banner, folder loop) and the Settings card and tab. May import every other sync
// folder: format/, merge/, engine/, service/, repo/, folder/ and dialog/.

/** The members of a sync link that decide its health and tell where it points. */
export interface HealthLink {
  provider: string;
  repoOwner: string;
  repoName: string;
  branch: string;
  basePath: string;
  baseRevision: string;
  behind: boolean;
  webhookEnabled: boolean;
  scheduleMinutes: number;
  scheduleLastError: string;
  scheduleFailing: boolean;
  configState: string;
  pullRequestBranch: string;
  localDeviceName: string;
}

/** One linked collection as the health answer lists it. */
export interface HealthEntry {
  link?: HealthLink;
  collectionName: string;
  openConflicts: number;
  /** Set on this computer when the link's folder is missing here: the text that says so. */
  folderMissing?: string;
}

/** Folders found missing on this computer: link id -> the text that says so. */
export type MissingFolders = Readonly<Record<string, string>>;

/** The entries with `folderMissing` set for the links whose folder is missing here. */
export function withMissingFolders<T extends HealthEntry & { link?: { id: string } }>(
  entries: readonly T[],
  missing: MissingFolders,
): T[] {
  return entries.map((entry) => {
    const text = entry.link ? missing[entry.link.id] : undefined;
    return text ? { ...entry, folderMissing: text } : entry;
  });
}

/** In order of urgency: the order of sorting and of the counts. */
export const syncHealthStatuses = ["missing", "failing", "error", "config", "conflicts", "behind", "never", "manual", "ok"] as const;
export type SyncHealthStatus = (typeof syncHealthStatuses)[number];

export const attentionStatuses: readonly SyncHealthStatus[] = ["missing", "failing", "error", "config", "conflicts"];

const statusLabels: Record<SyncHealthStatus, string> = {
  missing: "Folder missing",
  failing: "Checks keep failing",
  error: "Last check failed",
  config: "sync.yaml has errors",
  conflicts: "Conflicts to settle",
  behind: "New commits to pull",
  never: "Never synced",
  manual: "Not watched",
  ok: "In sync",
};

export function syncHealthStatusOf(entry: HealthEntry): SyncHealthStatus {
  const link = entry.link;
  if (!link) return "never";
  if (entry.folderMissing) return "missing";
  const scheduled = link.scheduleMinutes > 0;
  if (scheduled && link.scheduleFailing) return "failing";
  if (scheduled && link.scheduleLastError !== "") return "error";
  if (link.configState === "invalid") return "config";
  if (entry.openConflicts > 0) return "conflicts";
  if (link.behind) return "behind";
  if (link.baseRevision === "") return "never";
  if (link.provider !== "local" && !scheduled && !link.webhookEnabled) return "manual";
  return "ok";
}

export function needsAttention(status: SyncHealthStatus): boolean {
  return attentionStatuses.includes(status);
}

export function syncHealthLabel(status: SyncHealthStatus, link?: Pick<HealthLink, "provider"> | null): string {
  if (status === "behind" && link?.provider === "local") return "Folder changed, pull to update";
  return statusLabels[status];
}

export type SyncHealthLevel = "attention" | "behind" | "ok";

export interface SyncHealthSummary {
  total: number;
  counts: Record<SyncHealthStatus, number>;
  pullRequests: number;
  failingChannels: number;
  attention: number;
  level: SyncHealthLevel;
}

export function summarizeSyncHealth(
  entries: readonly HealthEntry[],
  failingChannels: number | readonly unknown[] = 0,
): SyncHealthSummary {
  const counts = Object.fromEntries(syncHealthStatuses.map((s) => [s, 0])) as Record<SyncHealthStatus, number>;
  let pullRequests = 0;
  let attention = 0;
  for (const entry of entries) {
    const status = syncHealthStatusOf(entry);
    counts[status] += 1;
    if (needsAttention(status)) attention += 1;
    if (entry.link && entry.link.pullRequestBranch !== "") pullRequests += 1;
  }
  const channels = typeof failingChannels === "number" ? failingChannels : failingChannels.length;
  attention += channels;
  const level: SyncHealthLevel = attention > 0 ? "attention" : counts.behind > 0 ? "behind" : "ok";
  return { total: entries.length, counts, pullRequests, failingChannels: channels, attention, level };
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** One sentence telling how the workspace's links are doing. */
export function syncHealthText(summary: SyncHealthSummary): string {
  if (summary.total === 0) return "No linked collections.";
  const parts: string[] = [];
  const collections = summary.attention - summary.failingChannels;
  if (collections > 0) {
    parts.push(plural(collections, "linked collection needs attention", "linked collections need attention"));
  }
  if (summary.failingChannels > 0) {
    parts.push(
      plural(summary.failingChannels, "notification channel does not deliver", "notification channels do not deliver"),
    );
  }
  if (summary.counts.behind > 0) {
    parts.push(plural(summary.counts.behind, "collection has new commits to pull", "collections have new commits to pull"));
  }
  if (parts.length > 0) return `${parts.join(", ")}.`;
  return `${plural(summary.total, "linked collection", "linked collections")}, nothing needs attention.`;
}

/** Most urgent first, then by collection name. */
export function sortSyncHealth<T extends HealthEntry>(entries: readonly T[]): T[] {
  const rank = (entry: T) => syncHealthStatuses.indexOf(syncHealthStatusOf(entry));
  return [...entries].sort((a, b) => rank(a) - rank(b) || a.collectionName.localeCompare(b.collectionName));
}

/** Where a folder link's files lie, and on which computer; empty for other links. */
export function localFolderHealthLabel(
  link: Pick<HealthLink, "provider" | "repoName" | "basePath" | "localDeviceName">,
): string {
  if (link.provider !== "local") return "";
  const separator = link.repoName.includes("\\") ? "\\" : "/";
  const place = [link.repoName, link.basePath].filter((part) => part !== "").join(separator);
  return link.localDeviceName !== "" ? `${place} on ${link.localDeviceName}` : place;
}

/** The linked place of an entry, as one line. */
export function syncLinkPlace(entry: Pick<HealthEntry, "link">): string {
  const link = entry.link;
  if (!link) return "";
  if (link.provider === "local") return `Folder ${localFolderHealthLabel(link)}`;
  const inside = link.basePath !== "" ? ` / ${link.basePath}` : "";
  if (link.provider === "s3") return `Bucket ${link.repoName}${inside}`;
  return `${link.repoOwner}/${link.repoName} (${link.branch})${inside}`;
}

/** The badge of the Collections rail entry for a health answer, or null when all is well. */
export function syncHealthBadgeOf(
  entries: readonly HealthEntry[],
  failingChannels: number | readonly unknown[],
): { level: SyncHealthLevel; title: string } | null {
  const summary = summarizeSyncHealth(entries, failingChannels);
  if (summary.level === "ok") return null;
  return { level: summary.level, title: `Git sync: ${syncHealthText(summary)} See Settings, Sync.` };
}
