// The collection's files in the format "ombrelan.sync/1": one YAML file per collection, folder, request and
// environment, named after the items, written the same way byte for byte for the same snapshot.
//
// format/: the sync file format and the shapes every sync folder uses: items and snapshots (types, values,
// snapshot), slugs, the collection's files and the sync settings file (repoConfig). Pure functions; imports
// no other sync folder.

import { v5 as uuidv5, v7 as uuidv7 } from "uuid";
import { parse } from "yaml";

import { protocolFromWire } from "../../model/protocols";
import { extractSecretsToVariables, secretRequestFieldPaths, secretScopeFieldPaths } from "../../model/secrets";
import type { SyncPlanMemo } from "./planMemo";
import { syncSlug, uniqueSlug, type SlugKind } from "./slug";
import type {
  SyncCollection,
  SyncEntity,
  SyncEnvironment,
  SyncFileSet,
  SyncFolder,
  SyncMapping,
  SyncPlaceName,
  SyncRequest,
  SyncSnapshot,
  SyncVariable,
  SyncWarning,
} from "./types";
import { RecentMemo } from "./recentMemo";
import {
  compareCodeUnits,
  copySyncValue,
  deepFreeze,
  getMember,
  isSyncMapping,
  presentKeys,
  setMember,
} from "./values";
import { plainDocumentValue } from "./yamlRead";
import { documentText } from "./yamlText";

export const syncFormat = "ombrelan.sync/1";

/** Name space of the ids derived for items that have none, the same on every client. */
export const syncIdNamespace = "6f1d4c0e-7a5b-4d0e-9b57-3f1f2a8c5e21";

const collectionFile = "ombrelan.yaml";
const folderFile = "_folder.yaml";
const requestSuffix = ".request.yaml";
const environmentSuffix = ".env.yaml";
const environmentsFolder = "environments";
const stateFolder = ".ombrelan";
const maxFolderLevels = 65;

// What a memo keeps at most: slugs, versions of one item, the entries, reads and listings of whole sets.
const maxKnownSlugs = 50_000;
const keptVersions = 4;
const keptEntries = 3;
const keptReads = 3;
const keptListings = 2;

/**
 * What the writer and the reader keep for a link's next plan (part of its `SyncPlanMemo`). A plan writes the
 * app's side and the merged side and reads the head and the base; the next plan does it all again over
 * almost the same items and files. Each answer is the one a fresh memo gives: what is kept is only found
 * again where it is known to be what would be made.
 */
export class SyncFilesMemo {
  // The slug last made for each item, by id: every plan names every item again.
  private readonly slugs = new Map<string, { name: string; kind: SlugKind; slug: string }>();
  // The place last made for each folder and request, by id. Every plan places every item again, and a path
  // string that is the last plan's own is found at once in each map and set keyed by paths, where one made
  // anew would be hashed again in each.
  readonly folderPlaces = new RecentMemo<PlacedItem>();
  readonly requestPlaces = new RecentMemo<PlacedItem>();
  // Items already written, by id, the few last versions of each (see `WrittenVersion`).
  readonly written = new RecentMemo<WrittenVersion[]>();
  // The version written from each frozen item, which can never differ from it.
  readonly writtenFrozen = new WeakMap<object, WrittenVersion>();
  // An item written lately at each path (one just made, or one still without its text). The merged side's
  // items are those read back from the app's files, which differ from the app's items (settings in key
  // order, credentials replaced) but most often make the same mapping, and so the same text.
  readonly writtenAtPath = new RecentMemo<WrittenItem>();
  // The entries made for the last snapshots of frozen folders and requests (see `EntriesMadeFrom`).
  readonly entries: EntriesMadeFrom[] = [];
  // The changes asked for last with no file kept, when the set is frozen: a plan in step with its place asks
  // again for the same snapshot's files over the very same set.
  lastChanges: { made: MadeEntries; current: Readonly<SyncFileSet>; changes: SyncFileChanges } | undefined;
  // Parsed files by content: a plan reads the head and the base, which share almost every file, and the
  // next plan reads them again. The mappings are shared, so readers copy what they keep.
  readonly parsed = new RecentMemo<KnownFile>();
  // The file read last at each path. A plan reads the same files again, each as a new copy of its text: one
  // that equals the text read before at its path is known by comparing the two, without hashing the whole
  // text to look it up by content.
  readonly readAtPath = new RecentMemo<KnownFile>();
  // The last set read, when frozen, and what its files hold: a listing in step gives the very same set again.
  lastFilesRead: { files: Readonly<SyncFileSet>; read: FilesRead } | undefined;
  // The last reads of whole file sets (see `keepRead`).
  readonly reads: { paths: readonly string[]; records: SyncMapping[]; read: RecordsRead }[] = [];
  // The collection files taken from the last listings, each with a copy of its listing: a place in step with
  // the app lists the same files on every plan, and each plan then reads and compares the very same set.
  readonly listings: { listed: ListedFile[]; withEnvironments: boolean; files: Readonly<SyncFileSet> }[] = [];

  /** The slug of an item's name (`syncSlug`), made once for the same name. */
  slug(name: string, kind: SlugKind, id: string): string {
    const known = this.slugs.get(id);
    if (known !== undefined && known.name === name && known.kind === kind) return known.slug;
    if (this.slugs.size >= maxKnownSlugs) this.slugs.clear();
    const slug = syncSlug(name, kind, id);
    this.slugs.set(id, { name, kind, slug });
    return slug;
  }

  // Sizes the caches for work on `files` files: a plan writes the app's side and the merged side (two items
  // for each file at most) and reads the head and the base (which share most texts). Each cache then holds
  // at most four entries for each file of the largest collection worked on, or 40,000 below that.
  fit(files: number): void {
    this.written.fit(2 * files);
    this.writtenAtPath.fit(2 * files);
    this.parsed.fit(2 * files);
    this.readAtPath.fit(2 * files);
    this.folderPlaces.fit(files);
    this.requestPlaces.fit(files);
  }
}

// The memo a call works with: the link's, or a new one that goes with the call.
const filesMemo = (memo: SyncPlanMemo | undefined): SyncFilesMemo => memo?.files ?? new SyncFilesMemo();

/** Raised when a remote's collection files cannot be used. */
export class SyncRemoteInvalidError extends Error {
  readonly files: { path: string; message: string }[];

  /** `place` names the linked place in the text. */
  constructor(files: { path: string; message: string }[], place: SyncPlaceName = "repository") {
    super(
      `The ${place} has files Ombrelan cannot read: ${files.map((file) => `${file.path} (${file.message})`).join(", ")}`,
    );
    this.name = "SyncRemoteInvalidError";
    this.files = files;
  }
}

interface Ordered {
  id: string;
  order: number;
}

function itemOrder(a: Ordered, b: Ordered): number {
  return a.order - b.order || compareCodeUnits(a.id, b.id);
}

function environmentOrder(a: SyncEnvironment, b: SyncEnvironment): number {
  return compareCodeUnits(a.name, b.name) || compareCodeUnits(a.id, b.id);
}

/** The path of every folder that gets one: its slug below its parent's path. */
export function folderSyncPaths(folders: readonly SyncFolder[], memo?: SyncPlanMemo): Map<string, string> {
  return placeFolders(folders, memo?.files ?? new SyncFilesMemo());
}

function placeFolders(folders: readonly SyncFolder[], memo: SyncFilesMemo): Map<string, string> {
  const ids = new Set(folders.map((folder) => folder.id));
  const children = new Map<string, SyncFolder[]>();
  for (const folder of folders) {
    const parent = folder.parentId !== "" && ids.has(folder.parentId) ? folder.parentId : "";
    const group = children.get(parent);
    if (group) group.push(folder);
    else children.set(parent, [folder]);
  }
  for (const group of children.values()) group.sort(itemOrder);

  const paths = new Map<string, string>();
  const place = (parentId: string, parentPath: string, level: number) => {
    if (level > maxFolderLevels) return;
    const taken = new Set<string>(level === 1 ? [environmentsFolder, stateFolder] : []);
    for (const child of children.get(parentId) ?? []) {
      if (paths.has(child.id)) continue;
      const slug = memo.slug(child.name, "folder", child.id);
      const { path } = placeItem(memo.folderPlaces, child.id, slug, parentPath, "", taken);
      paths.set(child.id, path);
      if (child.id !== "") place(child.id, path, level + 1);
    }
  };
  place("", "", 1);
  return paths;
}

interface PlacedItem {
  parent: string;
  slug: string;
  /** The file or folder name: the slug and the suffix. */
  name: string;
  path: string;
}

/**
 * An item's place below `parent`: its slug made unique among the names `taken` there (each a slug and
 * `suffix`), the name then taken.
 */
function placeItem(
  made: RecentMemo<PlacedItem>,
  id: string,
  slug: string,
  parent: string,
  suffix: string,
  taken: Set<string>,
): PlacedItem {
  const last = made.get(id);
  if (last !== undefined && last.slug === slug && last.parent === parent && !taken.has(last.name)) {
    taken.add(last.name);
    return last;
  }
  const unique = uniqueSlug(slug, (candidate) => taken.has(candidate + suffix));
  const name = unique + suffix;
  taken.add(name);
  const placed = { parent, slug: unique, name, path: parent === "" ? name : `${parent}/${name}` };
  made.set(id, placed);
  return placed;
}

// Mappings become Maps so the YAML keeps the key order given (a plain object would put integer-like keys first).
// A zero is written without sign, as the sync compares values (`samePrimitive`) and the writer's memo (`samePlain`).
function toYamlValue(value: unknown, sortKeys: boolean): unknown {
  if (typeof value === "number") return value === 0 ? 0 : value;
  if (Array.isArray(value)) return value.map((item) => toYamlValue(item, sortKeys));
  if (!isSyncMapping(value)) return value;
  const keys = presentKeys(value);
  if (sortKeys) keys.sort(compareCodeUnits);
  return new Map(keys.map((key) => [key, toYamlValue(value[key], sortKeys)]));
}

// A plain object made by the engine or a parser (not a class instance such as a date).
function isPlainMapping(value: unknown): value is SyncMapping {
  if (!isSyncMapping(value)) return false;
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// True when two items of plain data are written alike: the same primitives (a zero's sign is not written, and
// NaN is NaN; null and the other numbers the sync takes for it are written apart), mappings with the same
// members (in any order: the writer takes an item's fields by name and sorts the keys of its settings), lists
// alike element by element. Anything else (class instances) counts as different. Members are walked with
// for-in, which makes no list of keys: a plan compares every item it writes.
function samePlain(a: unknown, b: unknown): boolean {
  // Only NaN differs from itself.
  if (typeof a !== "object" || a === null) return a === b || (a !== a && b !== b);
  if (a === b) return true;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!samePlain(a[i], b[i])) return false;
    return true;
  }
  if (!isPlainMapping(a) || !isPlainMapping(b)) return false;
  let members = 0;
  for (const key in a) {
    if (!Object.hasOwn(a, key)) continue;
    if (!Object.hasOwn(b, key) || !samePlain(a[key], b[key])) return false;
    members++;
  }
  for (const key in b) if (Object.hasOwn(b, key)) members--;
  return members === 0;
}

// A file's mapping: `format` first, then the keys in the order given, leaving out those without content.
function fileMapping(entries: [string, unknown][]): Map<string, unknown> {
  const mapping = new Map<string, unknown>([["format", syncFormat]]);
  for (const [key, value] of entries) {
    if (value === undefined || value === "") continue;
    if (isSyncMapping(value) && presentKeys(value).length === 0) continue;
    mapping.set(key, key === "settings" ? toYamlValue(value, true) : value === 0 ? 0 : value);
  }
  return mapping;
}

/** The item a sync file holds. */
export interface SyncFileItem {
  entity: SyncEntity;
  id: string;
  name: string;
}

// One file's content as the writer makes it from an item: its mapping, the redaction warnings, and (once
// asked for) its text and the plain data a reader gets from it.
interface WrittenItem {
  record: Map<string, unknown>;
  warnings: SyncWarning[];
  text?: string;
  plain?: SyncMapping;
  file?: FileRecord;
}

interface SyncFileEntry extends SyncFileItem {
  path: string;
  written: WrittenItem;
}

// An item written, with its kind, its slug and a copy of the item it was written from: a plan writes the app's
// side and the merged side, which share almost every item, and the next plan writes them again.
interface WrittenVersion {
  entity: SyncEntity;
  slugBase: string;
  item: unknown;
  written: WrittenItem;
  entry?: Readonly<SyncFileEntry>;
}
// True when two written mappings are the same node for node (keys in the same order), so their texts are.
function sameRecord(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (a instanceof Map) {
    if (!(b instanceof Map) || a.size !== b.size) return false;
    const others = b.entries();
    for (const [key, value] of a) {
      const [otherKey, other] = others.next().value as [unknown, unknown];
      if (!Object.is(key, otherKey) || !sameRecord(value, other)) return false;
    }
    return true;
  }
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameRecord(a[i], b[i])) return false;
    return true;
  }
  return false;
}

// Whether an item written before makes the same file as another (at the same path, with the same slug):
// the members its file is made of are alike. Anything else an item holds is not written.
const sameCollection = (a: SyncCollection, b: SyncCollection) =>
  samePlain(a.id, b.id) &&
  samePlain(a.name, b.name) &&
  samePlain(a.description, b.description) &&
  samePlain(a.settings, b.settings);
const sameFolder = (a: SyncFolder, b: SyncFolder) =>
  samePlain(a.id, b.id) && samePlain(a.name, b.name) && samePlain(a.order, b.order) && samePlain(a.settings, b.settings);
const sameRequest = (a: SyncRequest, b: SyncRequest) =>
  samePlain(a.id, b.id) &&
  samePlain(a.name, b.name) &&
  samePlain(a.protocol, b.protocol) &&
  samePlain(a.method, b.method) &&
  samePlain(a.url, b.url) &&
  samePlain(a.order, b.order) &&
  samePlain(a.body, b.body) &&
  samePlain(a.docs, b.docs) &&
  samePlain(a.settings, b.settings);
const sameEnvironment = (a: SyncEnvironment, b: SyncEnvironment) =>
  samePlain(a.id, b.id) &&
  samePlain(a.name, b.name) &&
  samePlain(a.isDefault, b.isDefault) &&
  samePlain(a.variables, b.variables);

// The files of a snapshot as made: each file with the mapping it holds, in the order made, and the redaction
// warnings. What is worked out from them is kept with them.
interface MadeEntries {
  entries: readonly Readonly<SyncFileEntry>[];
  warnings: readonly SyncWarning[];
  /** One entry for each path (the last made for it), in code-unit order of the paths. */
  byPath?: readonly Readonly<SyncFileEntry>[];
  paths?: ReadonlySet<string>;
}

// The entries made for a snapshot, with the items they were made from: a plan makes those of the app's side
// and of the merged side, and the next plan, in step with its place, makes them again from the very same
// frozen folders and requests. Only snapshots whose folders and requests are all frozen are kept, with copies
// of their lists; the collection and the environments (a few items, not always frozen) are kept as copies
// and compared.
interface EntriesMadeFrom {
  collection: SyncCollection;
  folders: readonly SyncFolder[];
  requests: readonly SyncRequest[];
  environments: readonly SyncEnvironment[];
  made: MadeEntries;
}
const allFrozen = (items: readonly object[]) => items.every((item) => Object.isFrozen(item));

// The very same items in the same order.
function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameList<T>(a: readonly T[], b: readonly T[], same: (a: T, b: T) => boolean): boolean {
  return a.length === b.length && a.every((item, i) => same(item, b[i]));
}

function syncFileEntries(snapshot: SyncSnapshot, memo: SyncFilesMemo): MadeEntries {
  const { collection, folders, requests, environments } = snapshot;
  const recentEntries = memo.entries;
  const index = recentEntries.findIndex(
    (kept) =>
      sameItems(kept.requests, requests) &&
      sameItems(kept.folders, folders) &&
      sameCollection(kept.collection, collection) &&
      sameList(kept.environments, environments, sameEnvironment),
  );
  if (index >= 0) {
    const [kept] = recentEntries.splice(index, 1);
    recentEntries.unshift(kept);
    return kept.made;
  }
  const made = makeSyncFileEntries(snapshot, memo);
  if (allFrozen(requests) && allFrozen(folders)) {
    recentEntries.unshift({
      collection: copySyncValue(collection, { keepFrozen: true }),
      folders: [...folders],
      requests: [...requests],
      environments: copySyncValue(environments, { keepFrozen: true }),
      made,
    });
    recentEntries.length = Math.min(recentEntries.length, keptEntries);
  }
  return made;
}

// The entries of a snapshot, one for each path (the last made for it, as written), in code-unit order of the paths.
function entriesByPath(made: MadeEntries): readonly Readonly<SyncFileEntry>[] {
  if (made.byPath === undefined) {
    const byPath = new Map(made.entries.map((entry) => [entry.path, entry]));
    made.byPath = [...byPath.values()].sort((a, b) => compareCodeUnits(a.path, b.path));
  }
  return made.byPath;
}

function entryPaths(made: MadeEntries): ReadonlySet<string> {
  return (made.paths ??= new Set(made.entries.map((entry) => entry.path)));
}

function makeSyncFileEntries(snapshot: SyncSnapshot, memo: SyncFilesMemo): MadeEntries {
  memo.fit(1 + snapshot.folders.length + snapshot.requests.length + snapshot.environments.length);
  const { written: writtenItems, writtenFrozen, writtenAtPath } = memo;
  const warnings: SyncWarning[] = [];
  const entries: SyncFileEntry[] = [];
  const add = <T extends { id: string; name: string }>(
    path: string,
    entity: SyncEntity,
    item: T,
    slugBase: string,
    same: (a: T, b: T) => boolean,
    build: (redact: (paths: readonly string[], settings: SyncMapping) => SyncMapping) => Map<string, unknown>,
  ) => {
    // A frozen item never changes: the version written from it is found by the item itself.
    const frozen = Object.isFrozen(item);
    let version = frozen ? writtenFrozen.get(item) : undefined;
    if (version !== undefined && (version.entity !== entity || version.slugBase !== slugBase)) version = undefined;
    let built = false;
    if (version === undefined) {
      const versions = writtenItems.get(item.id);
      version = versions?.find(
        (known) =>
          known.entity === entity && known.slugBase === slugBase && (known.item === item || same(known.item as T, item)),
      );
      if (version === undefined) {
        built = true;
        const found: SyncWarning[] = [];
        const redact = (paths: readonly string[], settings: SyncMapping) =>
          extractSecretsToVariables(settings, paths, slugBase, (field, variable) =>
            found.push({
              kind: "secret-redacted",
              entity: entity as "collection" | "folder" | "request",
              id: item.id,
              name: item.name,
              field,
              variable,
            }),
          );
        const written = { record: build(redact), warnings: found };
        version = { entity, slugBase, item: copySyncValue(item, { keepFrozen: true }), written };
        writtenItems.set(item.id, [version, ...(versions ?? []).slice(0, keptVersions - 1)]);
      }
      if (frozen) writtenFrozen.set(item, version);
    }
    const { written } = version;
    // An item with its text needs no other's. The item kept for a path is one written there lately, not
    // always the last: the record comparison tells whether its text fits.
    if (written.text === undefined) {
      const before = writtenAtPath.get(path);
      if (before?.text !== undefined && sameRecord(written.record, before.record)) {
        written.text = before.text;
        written.plain ??= before.plain;
      }
    }
    if (built || written.text === undefined) writtenAtPath.set(path, written);
    warnings.push(...written.warnings);
    // The entry made last from this version, when it names the same file and item.
    const last = version.entry;
    const entry =
      last !== undefined && last.path === path && last.id === item.id && last.name === item.name
        ? last
        : (version.entry = { path, entity, id: item.id, name: item.name, written });
    entries.push(entry);
  };

  const folderPaths = placeFolders(snapshot.folders, memo);
  const { collection } = snapshot;
  add(collectionFile, "collection", collection, "collection", sameCollection, (redact) =>
    fileMapping([
      ["id", collection.id],
      ["name", collection.name],
      ["description", collection.description],
      ["settings", redact(secretScopeFieldPaths, collection.settings)],
    ]),
  );

  for (const folder of snapshot.folders) {
    const path = folderPaths.get(folder.id);
    if (path === undefined) continue;
    const slug = path.slice(path.lastIndexOf("/") + 1);
    add(`${path}/${folderFile}`, "folder", folder, slug, sameFolder, (redact) =>
      fileMapping([
        ["id", folder.id],
        ["name", folder.name],
        ["order", folder.order],
        ["settings", redact(secretScopeFieldPaths, folder.settings)],
      ]),
    );
  }

  const requestNames = new Map<string, Set<string>>();
  for (const request of [...snapshot.requests].sort(itemOrder)) {
    const folderPath = folderPaths.get(request.folderId) ?? "";
    let names = requestNames.get(folderPath);
    if (!names) requestNames.set(folderPath, (names = new Set()));
    const slugBase = memo.slug(request.name, "request", request.id);
    const { slug, path } = placeItem(memo.requestPlaces, request.id, slugBase, folderPath, requestSuffix, names);
    add(path, "request", request, slug, sameRequest, (redact) =>
      fileMapping([
        ["id", request.id],
        ["name", request.name],
        ["protocol", request.protocol],
        ["method", request.method],
        ["url", request.url],
        ["order", request.order],
        ["body", request.body],
        ["docs", request.docs],
        ["settings", redact(secretRequestFieldPaths, request.settings)],
      ]),
    );
  }

  const environmentSlugs = new Set<string>();
  for (const environment of [...snapshot.environments].sort(environmentOrder)) {
    const slug = uniqueSlug(memo.slug(environment.name, "environment", environment.id), (candidate) =>
      environmentSlugs.has(candidate),
    );
    environmentSlugs.add(slug);
    add(`${environmentsFolder}/${slug}${environmentSuffix}`, "environment", environment, slug, sameEnvironment, () =>
      fileMapping([
        ["id", environment.id],
        ["name", environment.name],
        ["default", environment.isDefault ? true : undefined],
        // A secret's value never goes into a file; an ordinary variable's value is written even when empty.
        [
          "variables",
          environment.variables.map(
            (variable) =>
              new Map<string, unknown>([
                ["key", variable.key],
                variable.secret ? ["secret", true] : ["value", variable.value ?? ""],
              ]),
          ),
        ],
      ]),
    );
  }
  return { entries, warnings };
}

/** The files of a snapshot, paths in code-unit order, with credentials replaced by variable references. */
export function writeSyncFiles(snapshot: SyncSnapshot, memo?: SyncPlanMemo): { files: SyncFileSet; warnings: SyncWarning[] } {
  const files = filesMemo(memo);
  const made = syncFileEntries(snapshot, files);
  const set: SyncFileSet = {};
  for (const { path, written } of entriesByPath(made)) set[path] = writtenText(written, files);
  return { files: set, warnings: [...made.warnings] };
}

/** The files `syncFileChanges` writes (`upserts`) and deletes (`deletes`). */
export interface SyncFileChanges {
  upserts: { path: string; content: string }[];
  deletes: string[];
}

const copyOfChanges = ({ upserts, deletes }: SyncFileChanges): SyncFileChanges => ({
  upserts: upserts.map(({ path, content }) => ({ path, content })),
  deletes: [...deletes],
});

/**
 * What writing a snapshot's files over `current` changes: each file whose text differs from the one at its
 * path or is new (`upserts`), and each path of `current` it has no file for (`deletes`), both in code-unit
 * order, as `writeSyncFiles` would give them. `kept` leaves a file as it is. The files that stay the same
 * are only compared: a plan over a big collection in step with its place writes next to nothing.
 */
export function syncFileChanges(
  snapshot: SyncSnapshot,
  current: Readonly<SyncFileSet>,
  kept?: (path: string, item: SyncFileItem) => boolean,
  memo?: SyncPlanMemo,
): SyncFileChanges {
  const files = filesMemo(memo);
  const made = syncFileEntries(snapshot, files);
  const { lastChanges } = files;
  if (kept === undefined && lastChanges?.made === made && lastChanges.current === current) {
    return copyOfChanges(lastChanges.changes);
  }
  const upserts: { path: string; content: string }[] = [];
  // How many files of `current` are written again: when that is all of them, none is deleted.
  let rewritten = 0;
  for (const entry of entriesByPath(made)) {
    const { path } = entry;
    const content = writtenText(entry.written, files);
    // No member of a mapping's prototype is a text: a text found is the file's own.
    const existing = current[path];
    if (existing === content) {
      rewritten++;
      continue;
    }
    if (existing !== undefined && Object.hasOwn(current, path)) rewritten++;
    if (!kept?.(path, entry)) upserts.push({ path, content });
  }
  const paths = Object.keys(current);
  const written = rewritten === paths.length ? undefined : entryPaths(made);
  const changes = { upserts, deletes: written ? paths.filter((path) => !written.has(path)).sort(compareCodeUnits) : [] };
  if (kept === undefined && Object.isFrozen(current)) files.lastChanges = { made, current, changes: copyOfChanges(changes) };
  return changes;
}

// The text of a written item, made once. Every text in it reads back identical in any YAML reader, so a
// reader of that same text (the linked place holding the file as it was written) gets the mapping the
// writer had, without parsing it.
function writtenText(written: WrittenItem, memo: SyncFilesMemo): string {
  if (written.text === undefined) {
    written.text = documentText(written.record);
    memo.parsed.set(written.text, { text: written.text, file: writtenFile(written) });
  }
  return written.text;
}

// What a reader of a written item's text gets, made once.
function writtenFile(written: WrittenItem): FileRecord {
  return (written.file ??= { record: plainOf(written), written: true });
}

function plainOf(written: WrittenItem): SyncMapping {
  return (written.plain ??= plainValue(written.record) as SyncMapping);
}

/** The item each file of a snapshot's sync files holds, by path (no file text is made). */
export function syncFileItems(snapshot: SyncSnapshot, memo?: SyncPlanMemo): Map<string, SyncFileItem> {
  return new Map(
    syncFileEntries(snapshot, filesMemo(memo)).entries.map(({ path, entity, id, name }) => [path, { entity, id, name }]),
  );
}

// The plain data a YAML reader gives for a written mapping (mappings as own-member objects).
function plainValue(value: unknown): unknown {
  if (value instanceof Map) {
    const mapping: SyncMapping = {};
    for (const [key, item] of value) setMember(mapping, String(key), plainValue(item));
    return mapping;
  }
  if (Array.isArray(value)) return value.map(plainValue);
  return value;
}

/**
 * What the sync files of a snapshot carry: the snapshot `readSyncFiles` gives for the files `writeSyncFiles`
 * makes (credentials as variable references, derived names, folders beyond the depth limit gone...),
 * taken from the mappings the writer would put in the files, without writing or parsing any YAML.
 */
export function writtenSyncSnapshot(
  snapshot: SyncSnapshot,
  options: ReadSyncFilesOptions & {
    /** Makes the files' texts too, so that reading them back from a remote that holds them costs no parse. */
    withTexts?: boolean;
  } = {},
): { snapshot: SyncSnapshot; warnings: SyncWarning[] } {
  const memo = filesMemo(options.memo);
  const { entries, warnings } = syncFileEntries(snapshot, memo);
  const paths: string[] = [];
  const records: FileRecord[] = [];
  for (const { path, written } of entries) {
    if (options.withTexts) writtenText(written, memo);
    paths.push(path);
    records.push(writtenFile(written));
  }
  return { snapshot: readSyncRecords({ paths, records }, options, memo).snapshot, warnings: [...warnings] };
}

function textField(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

// A finite number (a zero without sign, as the sync compares values), else 0.
function orderField(value: unknown): number {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : 0;
  return Number.isFinite(number) && number !== 0 ? number : 0;
}

// A copy, with zeros without sign: the mapping read may be shared with other reads of the same file.
function settingsField(value: unknown): SyncMapping {
  return isSyncMapping(value) ? unsignedCopy(value) : {};
}

// A deep copy of parsed data (mappings, lists, primitives) with every zero as 0.
function unsignedCopy<T>(value: T): T {
  if (typeof value === "number") return (value === 0 ? 0 : value) as T;
  if (Array.isArray(value)) return value.map(unsignedCopy) as T;
  if (!isSyncMapping(value)) return value;
  const copy: SyncMapping = {};
  for (const key of Object.keys(value)) setMember(copy, key, unsignedCopy(value[key]));
  return copy as T;
}

function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export interface ReadSyncFilesOptions {
  /** The id of an item without one, from the path of its file; else a new version 7 UUID. */
  generateId?: (path: string) => string;
  /** What the link's plans keep for the next (the same answer, found sooner). */
  memo?: SyncPlanMemo;
}

// A file's top-level mapping, or why it has none; `written` when the writer made the file.
type FileRecord = { record: SyncMapping; written?: true } | { problem: string };

// A file's text as it is kept (the copy first read or written) and what it holds.
interface KnownFile {
  text: string;
  file: FileRecord;
}

function fileAt(path: string, content: string, memo: SyncFilesMemo): FileRecord {
  const last = memo.readAtPath.get(path);
  if (last !== undefined && last.text === content) return last.file;
  const known = knownFile(content, memo);
  memo.readAtPath.set(path, known);
  return known.file;
}

function knownFile(content: string, memo: SyncFilesMemo): KnownFile {
  const { parsed: parsedFiles } = memo;
  const known = parsedFiles.get(content) ?? crlfCopyOf(content, memo);
  if (known !== undefined) return known;
  let parsed: FileRecord;
  try {
    const value: unknown = plainDocumentValue(content) ?? parse(content);
    parsed = isSyncMapping(value) ? { record: value } : { problem: "expected a YAML mapping" };
  } catch (error) {
    parsed = { problem: error instanceof Error ? error.message : String(error) };
  }
  const made = { text: content, file: parsed };
  parsedFiles.set(content, made);
  return made;
}

// A file whose line ends are CRLF (a checkout that converts them) holds what its copy with line feeds
// holds, as YAML reads every line break as a line feed. The mapping of that copy when the writer made it,
// kept for the CRLF text too: the next plan reads the same file again.
function crlfCopyOf(content: string, memo: SyncFilesMemo): KnownFile | undefined {
  if (!content.includes("\r\n")) return undefined;
  const copy = content.replace(/\r\n/g, "\n");
  if (copy.includes("\r")) return undefined;
  const known = memo.parsed.get(copy);
  if (known === undefined || !("written" in known.file)) return undefined;
  const made = { text: content, file: known.file };
  memo.parsed.set(content, made);
  return made;
}

// Files to read: each path, in the order given, with what its file holds.
interface FilesRead {
  paths: readonly string[];
  records: readonly FileRecord[];
}

function filesRead(files: Readonly<SyncFileSet>, memo: SyncFilesMemo): FilesRead {
  if (memo.lastFilesRead?.files === files) return memo.lastFilesRead.read;
  const paths = Object.keys(files);
  memo.fit(paths.length);
  const read = { paths, records: paths.map((path) => fileAt(path, files[path], memo)) };
  if (Object.isFrozen(files)) memo.lastFilesRead = { files, read };
  return read;
}

/** The snapshot held by a set of files; damaged files become warnings and are left out. */
export function readSyncFiles(
  files: SyncFileSet,
  options: ReadSyncFilesOptions = {},
): { snapshot: SyncSnapshot; warnings: SyncWarning[] } {
  const memo = filesMemo(options.memo);
  const { snapshot, warnings } = readSyncRecords(filesRead(files, memo), options, memo);
  return { snapshot, warnings };
}

interface RecordsRead {
  snapshot: SyncSnapshot;
  warnings: SyncWarning[];
  sources: ReadonlyMap<string, string>;
}

// The last reads of whole file sets whose every file has a mapping and every item its own id are kept, with
// the path and mapping of each file in the order read. The files' mappings are shared and never changed, and
// such a read uses nothing else (no id is made), so the same paths holding the very same mappings read the
// same: a plan reads the app's side and a remote in step with it, and the next plan reads both again, each
// time in the same order, which is compared place by place.
function knownRead({ paths, records }: FilesRead, memo: SyncFilesMemo): RecordsRead | undefined {
  const found = memo.reads.find((kept) => {
    if (kept.paths.length !== paths.length) return false;
    for (let i = 0; i < paths.length; i++) {
      const file = records[i];
      if (!("record" in file) || kept.records[i] !== file.record || kept.paths[i] !== paths[i]) return false;
    }
    return true;
  });
  return found && copyOfRead(found.read);
}

function keepRead({ paths, records: files }: FilesRead, read: RecordsRead, memo: SyncFilesMemo): void {
  const recentReads = memo.reads;
  if (read.warnings.some((warning) => warning.kind === "id-generated")) return;
  const records: SyncMapping[] = [];
  for (const file of files) {
    if (!("record" in file)) return;
    records.push(file.record);
  }
  // Later reads share the collection's settings mapping: frozen, so that a change to it fails where it is made.
  deepFreeze(read.snapshot.collection.settings);
  const last = recentReads[0]?.read.snapshot;
  read.snapshot.folders = sameItemsAs(read.snapshot.folders, last?.folders);
  read.snapshot.requests = sameItemsAs(read.snapshot.requests, last?.requests);
  recentReads.unshift({ paths: [...paths], records, read: copyOfRead(read) });
  recentReads.length = Math.min(recentReads.length, keptReads);
}

/**
 * The items, each one written alike with an item of `earlier` (the last read kept) given as that one: the
 * app's side and a remote in step with it then hold the very same items, which compare at once in the merge,
 * the plan's comparisons and the writer. Items the sync takes for the same but writes apart (null in one, NaN
 * in the other) stay apart: the merge keeps the file's own.
 */
function sameItemsAs<T extends { id: string }>(items: readonly T[], earlier: readonly T[] | undefined): T[] {
  const byId = new Map<string, T>();
  for (const item of earlier ?? []) if (!byId.has(item.id)) byId.set(item.id, item);
  return items.map((item) => {
    const before = byId.get(item.id);
    return before !== undefined && samePlain(before, item) ? before : item;
  });
}

// A read of its own: new lists, each caller may change them. Folders and requests are shared with other
// reads, frozen (a change to one fails where it is made); the collection and environments are copies.
// The map of sources is shared too: it is read only.
function copyOfRead({ snapshot, warnings, sources }: RecordsRead): RecordsRead {
  return {
    snapshot: {
      collection: { ...snapshot.collection },
      folders: [...snapshot.folders],
      requests: [...snapshot.requests],
      environments: snapshot.environments.map((environment) => ({
        ...environment,
        variables: environment.variables.map((variable) => ({ ...variable })),
      })),
    },
    warnings: warnings.map((warning) => ({ ...warning })),
    sources,
  };
}

// The reader over the files' mappings (the parse of each file is the caller's).
function readSyncRecords(files: FilesRead, options: ReadSyncFilesOptions, memo: SyncFilesMemo): RecordsRead {
  const known = knownRead(files, memo);
  if (known) return known;
  const changed = readChangedRequests(files, memo);
  if (changed) {
    keepRead(files, changed, memo);
    return changed;
  }
  // A path given twice holds what was given last.
  const byPath = new Map(files.paths.map((path, i) => [path, files.records[i]]));
  const read = readNewRecords(byPath, options);
  // Folders and requests read may be shared with later reads: none is ever changed.
  for (const item of [...read.snapshot.folders, ...read.snapshot.requests]) deepFreeze(item);
  // A kept read is read again file by file, each path standing for one file.
  if (byPath.size === files.paths.length) keepRead(files, read, memo);
  return read;
}

// The request a request file's mapping holds, its id and folder given.
function requestOf(record: SyncMapping, path: string, id: string, folderId: string): SyncRequest {
  return {
    id,
    name: textField(getMember(record, "name")) || lastSegment(path).slice(0, -requestSuffix.length),
    folderId,
    protocol: protocolFromWire(getMember(record, "protocol")),
    method: textField(getMember(record, "method")),
    url: textField(getMember(record, "url")),
    order: orderField(getMember(record, "order")),
    body: textField(getMember(record, "body")),
    docs: textField(getMember(record, "docs")),
    settings: settingsField(getMember(record, "settings")),
  };
}

// The id a file's mapping gives its item, as the reader takes it ("" for none).
function recordIdText(record: SyncMapping): string {
  const id = getMember(record, "id");
  return typeof id === "string" ? id.trim() : "";
}

// Whether the reader takes the file at `path` for a request.
function isRequestPath(path: string): boolean {
  if (!path.endsWith(requestSuffix)) return false;
  const first = path.slice(0, path.indexOf("/") + 1 || path.length + 1);
  return first !== `${environmentsFolder}/` && first !== `${stateFolder}/`;
}

const maxRequestsReadAgain = 16;

/**
 * A read of the paths of a kept read where only a few request files hold other mappings, each with the id it
 * had: the kept read with those requests read again. Ids, folders, sources, warnings and the order of items
 * depend on the paths and on each file's id alone, so they stay as they were. A plan after an edit in the app
 * reads the app's side with one request changed.
 */
function readChangedRequests({ paths, records }: FilesRead, memo: SyncFilesMemo): RecordsRead | undefined {
  for (const kept of memo.reads) {
    if (kept.paths.length !== paths.length) continue;
    const changed: number[] = [];
    let usable = true;
    for (let i = 0; i < paths.length && usable; i++) {
      const file = records[i];
      if (!("record" in file) || kept.paths[i] !== paths[i]) usable = false;
      else if (kept.records[i] !== file.record) {
        usable =
          changed.length < maxRequestsReadAgain &&
          isRequestPath(paths[i]) &&
          recordIdText(file.record) === recordIdText(kept.records[i]);
        changed.push(i);
      }
    }
    if (!usable || changed.length === 0) continue;
    const read = copyOfRead(kept.read);
    const { requests } = read.snapshot;
    for (const i of changed) {
      const record = (records[i] as { record: SyncMapping }).record;
      const at = requests.findIndex((request) => request.id === recordIdText(record));
      if (at < 0) return undefined;
      const request = requestOf(record, paths[i], requests[at].id, requests[at].folderId);
      deepFreeze(request);
      requests[at] = request;
    }
    return read;
  }
  return undefined;
}

function readNewRecords(files: ReadonlyMap<string, FileRecord>, options: ReadSyncFilesOptions): RecordsRead {
  const warnings: SyncWarning[] = [];
  // The file of each item, by "<entity>:<id>" (a folder's is its "_folder.yaml", present or not).
  const sources = new Map<string, string>();
  const has = (path: string) => files.has(path);
  const warned = new Set<string>();
  const read = (path: string): SyncMapping | undefined => {
    const file = files.get(path);
    if (!file) return undefined;
    if ("record" in file) return file.record;
    if (!warned.has(path)) {
      warned.add(path);
      warnings.push({ kind: "invalid-file", path, message: file.problem });
    }
    return undefined;
  };
  // Ids already given, per kind of item. A file copied together with its id (a teammate duplicating
  // a request in the repository, say) is an item of its own: the later file by path gets a new id,
  // so that neither file's content is dropped as a duplicate.
  const usedIds = new Map<string, Set<string>>();
  const idOf = (record: SyncMapping | undefined, path: string, kind: SyncEntity): string => {
    let used = usedIds.get(kind);
    if (!used) usedIds.set(kind, (used = new Set()));
    const id = record ? getMember(record, "id") : undefined;
    if (typeof id === "string" && id.trim() !== "" && !used.has(id.trim())) {
      used.add(id.trim());
      return id.trim();
    }
    const generated = options.generateId ? options.generateId(path) : uuidv7();
    used.add(generated);
    warnings.push({ kind: "id-generated", path, id: generated });
    return generated;
  };
  const sourced = (kind: SyncEntity, id: string, path: string) => {
    sources.set(`${kind}:${id}`, path);
    return id;
  };
  const field = (record: SyncMapping | undefined, key: string) => (record ? getMember(record, key) : undefined);

  if (!has(collectionFile)) warnings.push({ kind: "invalid-file", path: collectionFile, message: "missing" });
  const collectionRecord = has(collectionFile) ? read(collectionFile) : undefined;
  const collection = {
    id: idOf(collectionRecord, collectionFile, "collection"),
    name: textField(field(collectionRecord, "name")) || "Collection",
    description: textField(field(collectionRecord, "description")),
    settings: settingsField(field(collectionRecord, "settings")),
  };

  const folders: SyncFolder[] = [];
  const folderIds = new Map<string, string>();
  // The folder of a directory, made once, after the folders above it.
  const folderOf = (dir: string): string => {
    const missing: string[] = [];
    for (let at = dir; !folderIds.has(at); ) {
      missing.push(at);
      const slash = at.lastIndexOf("/");
      if (slash < 0) break;
      at = at.slice(0, slash);
    }
    for (const path of missing.reverse()) {
      const slash = path.lastIndexOf("/");
      const parentId = slash < 0 ? "" : (folderIds.get(path.slice(0, slash)) as string);
      const filePath = `${path}/${folderFile}`;
      const record = has(filePath) ? read(filePath) : undefined;
      const ownName = lastSegment(path);
      const id = sourced("folder", idOf(record, has(filePath) ? filePath : path, "folder"), filePath);
      folders.push({
        id,
        name: textField(field(record, "name")) || ownName,
        parentId,
        order: orderField(field(record, "order")),
        settings: settingsField(field(record, "settings")),
      });
      folderIds.set(path, id);
    }
    return folderIds.get(dir) as string;
  };

  const requests: SyncRequest[] = [];
  const environments: SyncEnvironment[] = [];
  // The default order of texts is their UTF-16 code units.
  for (const path of [...files.keys()].sort()) {
    if (path === collectionFile) continue;
    const segments = path.split("/");
    const first = segments[0];
    const name = segments[segments.length - 1];
    const dir = segments.slice(0, -1).join("/");
    const inCollection = first !== environmentsFolder && first !== stateFolder;
    if (segments.length === 2 && first === environmentsFolder && name.endsWith(environmentSuffix)) {
      const record = read(path);
      if (!record) continue;
      const list = getMember(record, "variables");
      const variables: SyncVariable[] = [];
      for (const entry of Array.isArray(list) ? list : []) {
        if (!isSyncMapping(entry)) continue;
        const key = textField(getMember(entry, "key"));
        if (key === "") continue;
        variables.push(
          getMember(entry, "secret") === true
            ? { key, secret: true }
            : { key, value: textField(getMember(entry, "value")), secret: false },
        );
      }
      environments.push({
        id: sourced("environment", idOf(record, path, "environment"), path),
        name: textField(getMember(record, "name")) || name.slice(0, -environmentSuffix.length),
        isDefault: getMember(record, "default") === true,
        variables,
      });
    } else if (name === folderFile && inCollection) {
      if (dir !== "") folderOf(dir);
    } else if (name.endsWith(requestSuffix) && inCollection) {
      const record = read(path);
      if (!record) continue;
      const id = sourced("request", idOf(record, path, "request"), path);
      requests.push(requestOf(record, path, id, dir === "" ? "" : folderOf(dir)));
    } else if (first !== stateFolder) {
      warnings.push({ kind: "unknown-file", path });
    }
  }
  return { snapshot: { collection, folders, requests, environments }, warnings, sources };
}

/** The files of a set that belong to the collection. */
export function collectionSyncFiles(files: SyncFileSet, withEnvironments: boolean): SyncFileSet {
  const kept: SyncFileSet = {};
  for (const path of Object.keys(files)) if (belongsToCollection(path, withEnvironments)) kept[path] = files[path];
  return kept;
}

interface ListedFile {
  path: string;
  content: string;
}

function sameListing(a: readonly ListedFile[], b: readonly ListedFile[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i].path !== b[i].path || a[i].content !== b[i].content) return false;
  return true;
}

/**
 * The files of a listing that belong to the collection; a path listed twice holds what was listed last. The
 * set is frozen: the same listing gives the very same set again.
 */
export function collectionSyncFilesOf(
  files: readonly ListedFile[],
  withEnvironments: boolean,
  memo?: SyncPlanMemo,
): Readonly<SyncFileSet> {
  const recentListings = memo?.files.listings;
  const known = recentListings?.find((kept) => kept.withEnvironments === withEnvironments && sameListing(kept.listed, files));
  if (known) return known.files;
  const kept: SyncFileSet = {};
  for (const { path, content } of files) if (belongsToCollection(path, withEnvironments)) setMember(kept, path, content);
  Object.freeze(kept);
  if (recentListings) {
    recentListings.unshift({ listed: files.map(({ path, content }) => ({ path, content })), withEnvironments, files: kept });
    recentListings.length = Math.min(recentListings.length, keptListings);
  }
  return kept;
}

// Whether a file of the linked place is one of the collection's (told from its path without splitting it:
// a plan asks for every file).
function belongsToCollection(path: string, withEnvironments: boolean): boolean {
  if (path === stateFolder || path.startsWith(`${stateFolder}/`)) return false;
  if (path === environmentsFolder || path.startsWith(`${environmentsFolder}/`)) {
    const inside = !path.includes("/", environmentsFolder.length + 1);
    return withEnvironments && inside && path.endsWith(environmentSuffix);
  }
  const folderFileHere = path === folderFile || path.endsWith(`/${folderFile}`);
  return path === collectionFile || folderFileHere || path.endsWith(requestSuffix);
}

/**
 * The snapshot of a remote's files: ids missing from the files are derived from the base collection's id
 * and the file's path, so every read on every client gives the same ones.
 */
export function readRemoteSnapshot(
  files: SyncFileSet,
  base: SyncSnapshot,
  withEnvironments: boolean,
  memo?: SyncPlanMemo,
): SyncSnapshot {
  return readRemoteFiles(files, base, withEnvironments, undefined, memo).snapshot;
}

/** `readRemoteSnapshot`, and the file each item was read from, by "<entity>:<id>". */
export function readRemoteFiles(
  files: SyncFileSet,
  base: SyncSnapshot,
  withEnvironments: boolean,
  place?: SyncPlaceName,
  memo?: SyncPlanMemo,
): { snapshot: SyncSnapshot; sources: ReadonlyMap<string, string> } {
  const baseId = base.collection.id;
  const kept = filesMemo(memo);
  const { snapshot, warnings, sources } = readSyncRecords(
    filesRead(files, kept),
    { generateId: (path) => uuidv5(`${baseId}:${path}`, syncIdNamespace) },
    kept,
  );
  const invalid = warnings.flatMap((warning) =>
    warning.kind === "invalid-file" ? [{ path: warning.path, message: warning.message }] : [],
  );
  if (invalid.length > 0) throw new SyncRemoteInvalidError(invalid, place);
  return {
    snapshot: {
      ...snapshot,
      collection: { ...snapshot.collection, id: baseId },
      environments: withEnvironments ? snapshot.environments : [],
    },
    sources,
  };
}
