// The folder loop of the desktop app: every few seconds it looks at each folder linked on this computer,
// reports changes made in the folder to the server and, where the user asked for it, writes the app's
// edits to the folder.

import type { FolderSyncIo } from "./folderIo";
import { folderRevisionOf, readDeviceId } from "./folderState";

/** The members of a folder link the loop reads. */
export interface LoopLink {
  id: string;
  organizationId: string;
  workspaceId: string;
  collectionId: string;
  provider: string;
  /** The folder's device id when the link was made. */
  repoOwner: string;
  /** The folder's full path on its computer. */
  repoName: string;
  basePath: string;
  baseRevision: string;
  remoteRevision: string;
  behind: boolean;
  localAutoPush: boolean;
  includeEnvironments: boolean;
  environmentGroupIds: readonly string[];
  syncedEnvironmentGroupIds: readonly string[];
}

/** What the loop remembers of one folder link while it runs. */
export interface LocalLinkState {
  /** Whether the folder belongs to this computer; undefined until first asked. */
  mine?: boolean;
  /** The folder revision found by the previous pass. */
  seen: string;
  /** The folder revision last reported to the server. */
  reported: string;
  /** The app's data may have changed since the last automatic push. */
  dirty: boolean;
}

export function newLocalLinkState(): LocalLinkState {
  return { mine: undefined, seen: "", reported: "", dirty: true };
}

/** A re-made link (new id, device or folder) starts afresh. */
export function localLinkStateKey(link: Pick<LoopLink, "id" | "repoOwner" | "repoName">): string {
  return `${link.id}:${link.repoOwner}:${link.repoName}`;
}

export interface ReportLocalSyncRequest {
  collectionId: string;
  kind: string;
  revision: string;
  message: string;
  changes: number;
  configState: string;
  configError: string;
}

/** The calls of the collection sync service the loop makes itself. */
export interface LoopSyncClient {
  reportLocalSync(request: ReportLocalSyncRequest): Promise<unknown>;
}

export type LocalFolderStepResult = "none" | "reported" | "pushed";

export interface LocalFolderStepDeps<C extends LoopSyncClient = LoopSyncClient> {
  client: C;
  io: FolderSyncIo;
  /** Writes the app's edits to the folder when the folder is as last synced; true when it pushed. */
  autoPush?: (link: LoopLink, deps: { client: C; io: FolderSyncIo }) => Promise<boolean>;
}

/**
 * One pass over one folder link. A change in the folder is reported once two passes in a row found the
 * same revision; the loop never applies the folder's changes itself.
 */
export async function localFolderSyncStep<C extends LoopSyncClient>(
  link: LoopLink,
  state: LocalLinkState,
  deps: LocalFolderStepDeps<C>,
): Promise<LocalFolderStepResult> {
  const { client, io } = deps;
  if (state.mine === undefined) {
    // A folder without a device id is never this computer's, even for a link that recorded none.
    const deviceId = await readDeviceId(io, false).catch(() => "");
    state.mine = deviceId !== "" && deviceId === link.repoOwner;
  }
  if (!state.mine || link.baseRevision === "") return "none";

  const revision = await folderRevisionOf(io, link.basePath);
  if (revision !== state.seen) {
    state.seen = revision;
    return "none";
  }
  if (revision !== link.baseRevision) {
    if (revision === state.reported || (link.behind && revision === link.remoteRevision)) return "none";
    await client.reportLocalSync({
      collectionId: link.collectionId,
      kind: "check",
      revision,
      message: "",
      changes: 0,
      configState: "",
      configError: "",
    });
    state.reported = revision;
    return "reported";
  }

  if (!link.localAutoPush || !state.dirty || !deps.autoPush) return "none";
  // Cleared before trying: a failed push is tried again only after the app's data changes again.
  state.dirty = false;
  return (await deps.autoPush(link, { client, io })) ? "pushed" : "none";
}

/** The loop's links: the folder links of a health answer, in its order. */
export function folderLoopLinks<L extends LoopLink>(entries: readonly { link?: L }[] | undefined): L[] {
  const links: L[] = [];
  for (const entry of entries ?? []) if (entry.link?.provider === "local") links.push(entry.link);
  return links;
}

export interface FolderPassDeps<C extends LoopSyncClient> extends LocalFolderStepDeps<C> {
  ioFor: (root: string) => FolderSyncIo;
}

/**
 * One pass of the loop over `links` as they are now, one link after the other. `stopped` is asked
 * before every link; a failure of one link is left for the next pass. `onChanged` runs for every link
 * that was reported or pushed.
 */
export async function runFolderPass<C extends LoopSyncClient>(
  links: readonly LoopLink[],
  states: Map<string, LocalLinkState>,
  deps: Omit<FolderPassDeps<C>, "io">,
  stopped: () => boolean,
  onChanged: (link: LoopLink) => Promise<void>,
): Promise<void> {
  for (const link of links) {
    if (stopped()) return;
    const key = localLinkStateKey(link);
    let state = states.get(key);
    if (!state) {
      state = newLocalLinkState();
      states.set(key, state);
    }
    try {
      const result = await localFolderSyncStep(link, state, {
        client: deps.client,
        io: deps.ioFor(link.repoName),
        autoPush: deps.autoPush,
      });
      if (result !== "none") await onChanged(link);
    } catch {
      // The next pass tries again.
    }
  }
}
