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
import { RecentMemo } from "./recentMemo";
import { deepFreeze, getMember, isSyncMapping, presentKeys, setMember, syncValuesEqual } from "./values";

// Settings texts read lately, each with its mapping: the app's records hold the same texts on every plan.
// The mappings are frozen (shared by every snapshot made from the same text).
const settingsRead = new RecentMemo<SyncMapping>();

/**
 * A settings text as a mapping, frozen: blank, unreadable or non-mapping texts give an empty mapping (a new
 * one, not frozen).
 */
export function settingsFromJson(text: string | undefined | null): SyncMapping {
  if (!text || text.trim() === "") return {};
  const known = settingsRead.get(text);
  if (known !== undefined) return known;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isSyncMapping(parsed)) return {};
  deepFreeze(parsed);
  settingsRead.set(text, parsed);
  return parsed;
}

/** A settings mapping as text: an empty mapping gives "". */
export function settingsToJson(settings: SyncMapping): string {
  return presentKeys(settings).length === 0 ? "" : JSON.stringify(settings);
}

function orderOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// The folders and requests made lately, by id. The app's records hold the same values on every plan: an item
// equal to the one made before is given as that very item, so the writer knows it at once.
const madeFolders = new RecentMemo<SyncFolder>();
const madeRequests = new RecentMemo<SyncRequest>();

// Settings alike for the items made from records: the same mapping (settings texts read once), or two empty ones.
const sameSettings = (a: SyncMapping, b: SyncMapping) =>
  a === b || (Object.keys(a).length === 0 && Object.keys(b).length === 0);

type FolderRecord = CollectionState["folders"][number];
type RequestRecord = CollectionState["requests"][number];

const folderOf = (folder: FolderRecord): SyncFolder => ({
  id: folder.id,
  name: folder.name,
  parentId: folder.parentId ?? "",
  order: orderOf(folder.sortOrder),
  settings: settingsFromJson(folder.settingsJson),
});

const requestOf = (request: RequestRecord): SyncRequest => ({
  id: request.id,
  name: request.name,
  folderId: request.folderId ?? "",
  protocol: protocolFromWire(request.protocol),
  method: request.method ?? "",
  url: request.url ?? "",
  order: orderOf(request.sortOrder),
  body: request.body ?? "",
  docs: request.docsMarkdown ?? "",
  settings: settingsFromJson(request.settingsJson),
});

// Whether an item made before is what its record makes now (each field as `folderOf` and `requestOf` make it),
// told without making an item: a plan makes every item again, and most are the same.
const folderMadeFrom = (item: SyncFolder, folder: FolderRecord) =>
  item.name === folder.name &&
  item.parentId === (folder.parentId ?? "") &&
  Object.is(item.order, orderOf(folder.sortOrder)) &&
  sameSettings(item.settings, settingsFromJson(folder.settingsJson));

const requestMadeFrom = (item: SyncRequest, request: RequestRecord) =>
  item.name === request.name &&
  item.folderId === (request.folderId ?? "") &&
  item.protocol === protocolFromWire(request.protocol) &&
  item.method === (request.method ?? "") &&
  item.url === (request.url ?? "") &&
  Object.is(item.order, orderOf(request.sortOrder)) &&
  item.body === (request.body ?? "") &&
  item.docs === (request.docsMarkdown ?? "") &&
  sameSettings(item.settings, settingsFromJson(request.settingsJson));

// Items made from records: the item made before for a record's id, when its record makes it still, is that
// very item; any other is frozen and kept for the next time.
function madeItems<R extends { id: string }, T extends { id: string }>(
  made: RecentMemo<T>,
  records: readonly R[],
  madeFrom: (item: T, record: R) => boolean,
  make: (record: R) => T,
): T[] {
  made.fit(records.length);
  return records.map((record) => {
    const last = made.get(record.id);
    if (last !== undefined && madeFrom(last, record)) return last;
    const item = make(record);
    deepFreeze(item);
    made.set(item.id, item);
    return item;
  });
}

/**
 * The snapshot of the collection as the cloud server holds it. Its folders and requests are frozen, and may
 * be the very items of an earlier snapshot.
 */
export function toSyncSnapshot(state: CollectionState): SyncSnapshot {
  const { collection } = state;
  settingsRead.fit(1 + state.folders.length + state.requests.length);
  return {
    collection: {
      id: collection.id,
      name: collection.name,
      description: collection.description ?? "",
      settings: settingsFromJson(collection.settingsJson),
    },
    folders: madeItems(madeFolders, state.folders, folderMadeFrom, folderOf),
    requests: madeItems(madeRequests, state.requests, requestMadeFrom, requestOf),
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

// The tables made lately for lists of frozen items, which are never changed: the app's side, the place and the
// merged side of a plan list the very same items, and the next plan lists them again.
const recentTables: { records: readonly SyncMapping[]; table: ReadonlyMap<string, SyncMapping> }[] = [];
const keptTables = 3;

function sameList(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function byId(records: readonly SyncMapping[]): ReadonlyMap<string, SyncMapping> {
  const known = recentTables.find((kept) => sameList(kept.records, records));
  if (known) return known.table;
  const map = new Map<string, SyncMapping>();
  let frozen = true;
  for (const record of records) {
    frozen &&= Object.isFrozen(record);
    const id = recordId(record);
    if (!map.has(id)) map.set(id, record);
  }
  if (frozen && records.length > 0) {
    recentTables.unshift({ records: [...records], table: map });
    recentTables.length = Math.min(recentTables.length, keptTables);
  }
  return map;
}

/**
 * The items of snapshots as records, and each kind's items by id (the first item of an id), each made once:
 * a merge and the comparisons after it look at the same snapshots again. The snapshots must not change
 * while it is in use.
 */
export class SnapshotIndex {
  private readonly records = new Map<SyncSnapshot, [SyncEntity, SyncMapping[]][]>();
  private readonly ids = new Map<readonly SyncMapping[], ReadonlyMap<string, SyncMapping>>();

  entities(snapshot: SyncSnapshot): [SyncEntity, SyncMapping[]][] {
    let records = this.records.get(snapshot);
    if (!records) this.records.set(snapshot, (records = entityRecords(snapshot)));
    return records;
  }

  byId(records: readonly SyncMapping[]): ReadonlyMap<string, SyncMapping> {
    let map = this.ids.get(records);
    if (!map) this.ids.set(records, (map = byId(records)));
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
