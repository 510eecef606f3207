// Snapshots of a collection: made from the cloud server's records, compared item by item.

import { protocolFromWire } from "../../model/protocols";
import type {
  CollectionState,
  SyncChange,
  SyncEntity,
  SyncEnvironment,
  SyncFolder,
  SyncMapping,
  SyncRequest,
  SyncSnapshot,
  SyncVariable,
} from "./types";
import type { SyncPlanMemo } from "./planMemo";
import { RecentMemo } from "./recentMemo";
import { deepFreeze, getMember, isSyncMapping, presentKeys, setMember, syncValuesEqual, unsignedZeros } from "./values";

/**
 * What the snapshots of a link's plans keep for the next (part of its `SyncPlanMemo`): the app's records
 * hold the same values on every plan, and each item equal to the one made before is given as that very
 * item, so that the writer knows it at once.
 */
export class SnapshotMemo {
  /** Settings texts read lately, each with its mapping (frozen: shared by every snapshot made from the text). */
  readonly settings = new RecentMemo<SyncMapping>();
  /** The folders and requests made lately, by id. */
  readonly folders = new RecentMemo<SyncFolder>();
  readonly requests = new RecentMemo<SyncRequest>();
  /** The tables made lately for lists of frozen items (which never change), by id. */
  readonly tables: { records: readonly SyncMapping[]; table: ReadonlyMap<string, SyncMapping> }[] = [];
}

/**
 * A settings text as a mapping, frozen: blank, unreadable or non-mapping texts give an empty mapping (a new
 * one, not frozen). A zero is always 0: the app's records keep no sign of a zero (JSON writes -0 as 0).
 */
export function settingsFromJson(text: string | undefined | null, memo?: SyncPlanMemo): SyncMapping {
  if (!text || text.trim() === "") return {};
  const known = memo?.snapshots.settings.get(text);
  if (known !== undefined) return known;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isSyncMapping(parsed)) return {};
  // Only a text holding "-0" can hold a negative zero.
  if (text.includes("-0")) parsed = unsignedZeros(parsed);
  deepFreeze(parsed);
  memo?.snapshots.settings.set(text, parsed as SyncMapping);
  return parsed as SyncMapping;
}

/** A settings mapping as text: an empty mapping gives "". */
export function settingsToJson(settings: SyncMapping): string {
  return presentKeys(settings).length === 0 ? "" : JSON.stringify(settings);
}

// A finite number (a zero without sign), else 0.
function orderOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value !== 0 ? value : 0;
}

// Settings alike for the items made from records: the same mapping (settings texts read once), or two empty ones.
const sameSettings = (a: SyncMapping, b: SyncMapping) =>
  a === b || (Object.keys(a).length === 0 && Object.keys(b).length === 0);

type FolderRecord = CollectionState["folders"][number];
type RequestRecord = CollectionState["requests"][number];

const folderOf = (folder: FolderRecord, memo: SyncPlanMemo | undefined): SyncFolder => ({
  id: folder.id,
  name: folder.name,
  parentId: folder.parentId ?? "",
  order: orderOf(folder.sortOrder),
  settings: settingsFromJson(folder.settingsJson, memo),
});

const requestOf = (request: RequestRecord, memo: SyncPlanMemo | undefined): SyncRequest => ({
  id: request.id,
  name: request.name,
  folderId: request.folderId ?? "",
  protocol: protocolFromWire(request.protocol),
  method: request.method ?? "",
  url: request.url ?? "",
  order: orderOf(request.sortOrder),
  body: request.body ?? "",
  docs: request.docsMarkdown ?? "",
  settings: settingsFromJson(request.settingsJson, memo),
});

// Whether an item made before is what its record makes now (each field as `folderOf` and `requestOf` make it),
// told without making an item: a plan makes every item again, and most are the same.
const folderMadeFrom = (item: SyncFolder, folder: FolderRecord, memo: SyncPlanMemo) =>
  item.name === folder.name &&
  item.parentId === (folder.parentId ?? "") &&
  item.order === orderOf(folder.sortOrder) &&
  sameSettings(item.settings, settingsFromJson(folder.settingsJson, memo));

const requestMadeFrom = (item: SyncRequest, request: RequestRecord, memo: SyncPlanMemo) =>
  item.name === request.name &&
  item.folderId === (request.folderId ?? "") &&
  item.protocol === protocolFromWire(request.protocol) &&
  item.method === (request.method ?? "") &&
  item.url === (request.url ?? "") &&
  item.order === orderOf(request.sortOrder) &&
  item.body === (request.body ?? "") &&
  item.docs === (request.docsMarkdown ?? "") &&
  sameSettings(item.settings, settingsFromJson(request.settingsJson, memo));

// Items made from records, each frozen. With a memo, the item made before for a record's id, when its record
// makes it still, is that very item; any other is kept for the next time.
function madeItems<R extends { id: string }, T extends { id: string }>(
  memo: SyncPlanMemo | undefined,
  made: RecentMemo<T> | undefined,
  records: readonly R[],
  madeFrom: (item: T, record: R, memo: SyncPlanMemo) => boolean,
  make: (record: R, memo: SyncPlanMemo | undefined) => T,
): T[] {
  made?.fit(records.length);
  return records.map((record) => {
    const last = made?.get(record.id);
    if (last !== undefined && madeFrom(last, record, memo as SyncPlanMemo)) return last;
    const item = make(record, memo);
    deepFreeze(item);
    made?.set(item.id, item);
    return item;
  });
}

/**
 * The snapshot of the collection as the cloud server holds it. Its folders and requests are frozen, and may
 * be the very items of an earlier snapshot made with the same memo.
 */
export function toSyncSnapshot(state: CollectionState, memo?: SyncPlanMemo): SyncSnapshot {
  const { collection } = state;
  memo?.snapshots.settings.fit(1 + state.folders.length + state.requests.length);
  return {
    collection: {
      id: collection.id,
      name: collection.name,
      description: collection.description ?? "",
      settings: settingsFromJson(collection.settingsJson, memo),
    },
    folders: madeItems(memo, memo?.snapshots.folders, state.folders, folderMadeFrom, folderOf),
    requests: madeItems(memo, memo?.snapshots.requests, state.requests, requestMadeFrom, requestOf),
    environments: (state.environments ?? []).map((environment) => ({
      id: environment.id,
      name: environment.name,
      isDefault: environment.isDefault === true,
      variables: environment.variables.map((variable) => ({
        key: variable.key,
        value: variable.value ?? "",
        secret: variable.isSecret === true,
      })),
    })),
  };
}

/**
 * An environment as it is merged and compared: its variables as a mapping by key, their order apart, so a
 * reordering and a changed value merge as two separate fields.
 */
export function toMergeEnvironment(environment: SyncEnvironment): SyncMapping {
  const variables: SyncMapping = {};
  const variableOrder: string[] = [];
  for (const variable of environment.variables) {
    if (Object.hasOwn(variables, variable.key)) continue;
    const entry: SyncMapping = { secret: variable.secret };
    if (variable.value !== undefined) entry.value = variable.value;
    setMember(variables, variable.key, entry);
    variableOrder.push(variable.key);
  }
  return { id: environment.id, name: environment.name, isDefault: environment.isDefault, variables, variableOrder };
}

/** An environment back from its merge form. */
export function fromMergeEnvironment(record: SyncMapping): SyncEnvironment {
  const mapping = getMember(record, "variables");
  const variables: SyncMapping = isSyncMapping(mapping) ? mapping : {};
  const order = getMember(record, "variableOrder");
  const keys = [
    ...(Array.isArray(order) ? order.filter((key): key is string => typeof key === "string") : []),
    ...Object.keys(variables),
  ];
  const seen = new Set<string>();
  const result: SyncVariable[] = [];
  for (const key of keys) {
    if (seen.has(key) || !Object.hasOwn(variables, key) || variables[key] === undefined) continue;
    seen.add(key);
    const entry = variables[key];
    const value = isSyncMapping(entry) ? getMember(entry, "value") : undefined;
    const secret = isSyncMapping(entry) && getMember(entry, "secret") === true;
    result.push(typeof value === "string" ? { key, value, secret } : { key, secret });
  }
  const id = getMember(record, "id");
  const name = getMember(record, "name");
  return {
    id: typeof id === "string" ? id : "",
    name: typeof name === "string" ? name : name === undefined || name === null ? "" : String(name),
    isDefault: getMember(record, "isDefault") === true,
    variables: result,
  };
}

/** The items of each entity kind of a snapshot, as records. */
export function entityRecords(snapshot: SyncSnapshot): [SyncEntity, SyncMapping[]][] {
  return [
    ["collection", [snapshot.collection as unknown as SyncMapping]],
    ["folder", snapshot.folders as unknown as SyncMapping[]],
    ["request", snapshot.requests as unknown as SyncMapping[]],
    ["environment", snapshot.environments.map(toMergeEnvironment)],
  ];
}

export function recordId(record: SyncMapping): string {
  const id = getMember(record, "id");
  return typeof id === "string" ? id : "";
}

export function recordName(record: SyncMapping | undefined): string {
  const name = record ? getMember(record, "name") : undefined;
  return typeof name === "string" ? name : "";
}

// The tables kept for lists of frozen items, which are never changed: the app's side, the place and the
// merged side of a plan list the very same items, and the next plan lists them again.
const keptTables = 3;

function sameList(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function byId(records: readonly SyncMapping[], memo: SnapshotMemo | undefined): ReadonlyMap<string, SyncMapping> {
  const recentTables = memo?.tables;
  const known = recentTables?.find((kept) => sameList(kept.records, records));
  if (known) return known.table;
  const map = new Map<string, SyncMapping>();
  let frozen = true;
  for (const record of records) {
    frozen &&= Object.isFrozen(record);
    const id = recordId(record);
    if (!map.has(id)) map.set(id, record);
  }
  if (recentTables && frozen && records.length > 0) {
    recentTables.unshift({ records: [...records], table: map });
    recentTables.length = Math.min(recentTables.length, keptTables);
  }
  return map;
}

/**
 * The items of snapshots as records, and each kind's items by id (the first item of an id), each made once:
 * a merge and the comparisons after it look at the same snapshots again. The snapshots must not change
 * while it is in use. With a link's memo, the tables of lists of frozen items are kept for its next plan.
 */
export class SnapshotIndex {
  private readonly records = new Map<SyncSnapshot, [SyncEntity, SyncMapping[]][]>();
  private readonly ids = new Map<readonly SyncMapping[], ReadonlyMap<string, SyncMapping>>();

  constructor(private readonly memo?: SyncPlanMemo) {}

  entities(snapshot: SyncSnapshot): [SyncEntity, SyncMapping[]][] {
    let records = this.records.get(snapshot);
    if (!records) this.records.set(snapshot, (records = entityRecords(snapshot)));
    return records;
  }

  byId(records: readonly SyncMapping[]): ReadonlyMap<string, SyncMapping> {
    let map = this.ids.get(records);
    if (!map) this.ids.set(records, (map = byId(records, this.memo?.snapshots)));
    return map;
  }
}

/** The changes that turn `from` into `to`: additions and modifications in `to`'s order, then deletions. */
export function diffSnapshots(from: SyncSnapshot, to: SyncSnapshot, index = new SnapshotIndex()): SyncChange[] {
  const changes: SyncChange[] = [];
  const toEntities = index.entities(to);
  index.entities(from).forEach(([entity, fromItems], kind) => {
    const before = index.byId(fromItems);
    const after = index.byId(toEntities[kind][1]);
    after.forEach((item, id) => {
      const previous = before.get(id);
      if (!previous) changes.push({ entity, id, name: recordName(item), change: "added" });
      else if (!syncValuesEqual(previous, item)) changes.push({ entity, id, name: recordName(item), change: "modified" });
    });
    before.forEach((item, id) => {
      if (!after.has(id)) changes.push({ entity, id, name: recordName(item), change: "deleted" });
    });
  });
  return changes;
}

export function snapshotsEqual(a: SyncSnapshot, b: SyncSnapshot, index?: SnapshotIndex): boolean {
  return diffSnapshots(a, b, index).length === 0;
}
