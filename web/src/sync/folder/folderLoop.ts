// The folder loop of the desktop app: every few seconds it looks at each folder linked on this computer,
// reports changes made in the folder to the server and, where the user asked for it, writes the app's
// edits to the folder.

import type { FolderSyncIo } from "./folderIo";
import { SyncPlanMemo } from "../format/planMemo";
import {
  computeFolderRevision,
  folderGoneHere,
  folderHoldsNoCollection,
  readCollectionListing,
  readDeviceId,
  SyncFolderMissingError,
} from "./folderState";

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
  /** The name of the computer the link was made on. */
  localDeviceName?: string;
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
  /** While the folder is missing, the text that says so; else "". */
  missing: string;
  /** What the link's plans and revisions keep for the next pass; it goes with the state. */
  memo: SyncPlanMemo;
}

export function newLocalLinkState(): LocalLinkState {
  return { mine: undefined, seen: "", reported: "", dirty: true, missing: "", memo: new SyncPlanMemo() };
}

/** A re-made link (new id, device or folder) starts afresh. */
export function localLinkStateKey(link: Pick<LoopLink, "id" | "repoOwner" | "repoName">): string {
  return `${link.id}:${link.repoOwner}:${link.repoName}`;
}

/**
 * Drops the states of the links no longer listed (unlinked, made again, of another workspace), and with
 * them what their plans kept.
 */
export function dropUnlistedStates(states: Map<string, LocalLinkState>, links: readonly LoopLink[]): void {
  const listed = new Set(links.map(localLinkStateKey));
  for (const key of [...states.keys()]) if (!listed.has(key)) states.delete(key);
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
  /**
   * Writes the app's edits to the folder when the folder is as last synced; true when it pushed. `memo` is
   * the link's, for its plan.
   */
  autoPush?: (link: LoopLink, deps: { client: C; io: FolderSyncIo; memo: SyncPlanMemo }) => Promise<boolean>;
  /** This computer's name; without it a folder whose device file is gone counts as another computer's. */
  deviceName?: () => Promise<string>;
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
  // A folder that synced before and holds nothing of the collection now is missing: nothing is reported
  // (it would read as every item deleted) and nothing is written until it is back.
  if (state.mine === undefined) {
    // Whose a folder that is gone is, is asked again once it is back.
    if (await folderGoneHere(io, link, deps.deviceName).catch(() => false)) {
      state.missing = new SyncFolderMissingError(link).message;
      return "none";
    }
    state.missing = "";
    // A folder without a device id is never this computer's, even for a link that recorded none.
    const deviceId = await readDeviceId(io, false).catch(() => "");
    state.mine = deviceId !== "" && deviceId === link.repoOwner;
  }
  if (!state.mine || link.baseRevision === "") return "none";

  const listing = await readCollectionListing(io, link.basePath);
  const gone = await folderHoldsNoCollection(io, link.collectionId, listing);
  state.missing = gone ? new SyncFolderMissingError(link).message : "";
  if (gone) return "none";
  const revision = computeFolderRevision(listing.files, state.memo);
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
  return (await deps.autoPush(link, { client, io, memo: state.memo })) ? "pushed" : "none";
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
 * that was reported or pushed, `onMissing` whenever a link's folder went missing ("" once it is back).
 * The states of links no longer listed are dropped first.
 */
export async function runFolderPass<C extends LoopSyncClient>(
  links: readonly LoopLink[],
  states: Map<string, LocalLinkState>,
  deps: Omit<FolderPassDeps<C>, "io">,
  stopped: () => boolean,
  onChanged: (link: LoopLink) => Promise<void>,
  onMissing?: (link: LoopLink, text: string) => void,
): Promise<void> {
  dropUnlistedStates(states, links);
  for (const link of links) {
    if (stopped()) return;
    const key = localLinkStateKey(link);
    let state = states.get(key);
    if (!state) {
      state = newLocalLinkState();
      states.set(key, state);
    }
    const missing = state.missing;
    try {
      const result = await localFolderSyncStep(link, state, {
        client: deps.client,
        io: deps.ioFor(link.repoName),
        autoPush: deps.autoPush,
        deviceName: deps.deviceName,
      });
      if (state.missing !== missing) onMissing?.(link, state.missing);
      if (result !== "none") await onChanged(link);
    } catch {
      // The next pass tries again.
    }
  }
}
