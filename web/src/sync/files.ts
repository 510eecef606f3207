// The collection's files in the format "ombrelan.sync/1": one YAML file per collection, folder, request and
// environment, named after the items, written the same way byte for byte for the same snapshot.

import { v5 as uuidv5, v7 as uuidv7 } from "uuid";
import { parse, stringify } from "yaml";

import { protocolFromWire } from "../model/protocols";
import { extractSecretsToVariables, secretRequestFieldPaths, secretScopeFieldPaths } from "../model/secrets";
import { syncSlug, uniqueSlug } from "./slug";
import type {
  SyncEntity,
  SyncEnvironment,
  SyncFileSet,
  SyncFolder,
  SyncMapping,
  SyncRequest,
  SyncSnapshot,
  SyncVariable,
  SyncWarning,
} from "./types";
import { compareCodeUnits, getMember, isSyncMapping, presentKeys } from "./values";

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

/** Raised when a remote's collection files cannot be used. */
export class SyncRemoteInvalidError extends Error {
  readonly files: { path: string; message: string }[];

  constructor(files: { path: string; message: string }[]) {
    super(
      `The repository has files Ombrelan cannot read: ${files.map((file) => `${file.path} (${file.message})`).join(", ")}`,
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
export function folderSyncPaths(folders: readonly SyncFolder[]): Map<string, string> {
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
      const slug = uniqueSlug(syncSlug(child.name, "folder", child.id), (candidate) => taken.has(candidate));
      taken.add(slug);
      const path = parentPath === "" ? slug : `${parentPath}/${slug}`;
      paths.set(child.id, path);
      if (child.id !== "") place(child.id, path, level + 1);
    }
  };
  place("", "", 1);
  return paths;
}

// Mappings become Maps so the YAML keeps the key order given (a plain object would put integer-like keys first).
function toYamlValue(value: unknown, sortKeys: boolean): unknown {
  if (value instanceof Map) return new Map([...value].map(([key, item]) => [key, toYamlValue(item, sortKeys)]));
  if (Array.isArray(value)) return value.map((item) => toYamlValue(item, sortKeys));
  if (!isSyncMapping(value)) return value;
  const keys = presentKeys(value);
  if (sortKeys) keys.sort(compareCodeUnits);
  return new Map(keys.map((key) => [key, toYamlValue(value[key], sortKeys)]));
}

/** The YAML text of one file. */
export function syncYamlText(value: unknown): string {
  const text = stringify(toYamlValue(value, false), {
    indent: 2,
    lineWidth: 0,
    minContentWidth: 0,
    blockQuote: "literal",
  }).replace(/\r\n/g, "\n");
  return text.endsWith("\n") ? text : `${text}\n`;
}

// A file's mapping: `format` first, then the keys in the order given, leaving out those without content.
function fileMapping(entries: [string, unknown][]): Map<string, unknown> {
  const mapping = new Map<string, unknown>([["format", syncFormat]]);
  for (const [key, value] of entries) {
    if (value === undefined || value === "") continue;
    if (isSyncMapping(value) && presentKeys(value).length === 0) continue;
    mapping.set(key, key === "settings" ? toYamlValue(value, true) : value);
  }
  return mapping;
}

/** The files of a snapshot, paths in code-unit order, with credentials replaced by variable references. */
export function writeSyncFiles(snapshot: SyncSnapshot): { files: SyncFileSet; warnings: SyncWarning[] } {
  const warnings: SyncWarning[] = [];
  const written = new Map<string, string>();
  const redact = (
    entity: "collection" | "folder" | "request",
    item: { id: string; name: string; settings: SyncMapping },
    paths: readonly string[],
    slugBase: string,
  ) =>
    extractSecretsToVariables(item.settings, paths, slugBase, (field, variable) =>
      warnings.push({ kind: "secret-redacted", entity, id: item.id, name: item.name, field, variable }),
    );

  const folderPaths = folderSyncPaths(snapshot.folders);
  const { collection } = snapshot;
  written.set(
    collectionFile,
    syncYamlText(
      fileMapping([
        ["id", collection.id],
        ["name", collection.name],
        ["description", collection.description],
        ["settings", redact("collection", collection, secretScopeFieldPaths, "collection")],
      ]),
    ),
  );

  for (const folder of snapshot.folders) {
    const path = folderPaths.get(folder.id);
    if (path === undefined) continue;
    const slug = path.slice(path.lastIndexOf("/") + 1);
    written.set(
      `${path}/${folderFile}`,
      syncYamlText(
        fileMapping([
          ["id", folder.id],
          ["name", folder.name],
          ["order", folder.order],
          ["settings", redact("folder", folder, secretScopeFieldPaths, slug)],
        ]),
      ),
    );
  }

  const requestNames = new Map<string, Set<string>>();
  for (const request of [...snapshot.requests].sort(itemOrder)) {
    const folderPath = folderPaths.get(request.folderId) ?? "";
    let names = requestNames.get(folderPath);
    if (!names) requestNames.set(folderPath, (names = new Set()));
    const taken = names;
    const slug = uniqueSlug(syncSlug(request.name, "request", request.id), (candidate) =>
      taken.has(candidate + requestSuffix),
    );
    taken.add(slug + requestSuffix);
    written.set(
      folderPath === "" ? slug + requestSuffix : `${folderPath}/${slug}${requestSuffix}`,
      syncYamlText(
        fileMapping([
          ["id", request.id],
          ["name", request.name],
          ["protocol", request.protocol],
          ["method", request.method],
          ["url", request.url],
          ["order", request.order],
          ["body", request.body],
          ["docs", request.docs],
          ["settings", redact("request", request, secretRequestFieldPaths, slug)],
        ]),
      ),
    );
  }

  const environmentSlugs = new Set<string>();
  for (const environment of [...snapshot.environments].sort(environmentOrder)) {
    const slug = uniqueSlug(syncSlug(environment.name, "environment", environment.id), (candidate) =>
      environmentSlugs.has(candidate),
    );
    environmentSlugs.add(slug);
    // A secret's value never goes into a file; an ordinary variable's value is written even when empty.
    const variables = environment.variables.map(
      (variable) =>
        new Map<string, unknown>([
          ["key", variable.key],
          variable.secret ? ["secret", true] : ["value", variable.value ?? ""],
        ]),
    );
    written.set(
      `${environmentsFolder}/${slug}${environmentSuffix}`,
      syncYamlText(
        fileMapping([
          ["id", environment.id],
          ["name", environment.name],
          ["default", environment.isDefault ? true : undefined],
          ["variables", variables],
        ]),
      ),
    );
  }

  const files: SyncFileSet = {};
  for (const path of [...written.keys()].sort(compareCodeUnits)) files[path] = written.get(path) as string;
  return { files, warnings };
}

function textField(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

function orderField(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : 0;
  if (typeof value === "string" && value.trim() !== "") {
    const number = Number(value);
    return Number.isFinite(number) ? number : 0;
  }
  return 0;
}

function settingsField(value: unknown): SyncMapping {
  return isSyncMapping(value) ? value : {};
}

function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export interface ReadSyncFilesOptions {
  /** The id of an item without one, from the path of its file; else a new version 7 UUID. */
  generateId?: (path: string) => string;
}

/** The snapshot held by a set of files; damaged files become warnings and are left out. */
export function readSyncFiles(
  files: SyncFileSet,
  options: ReadSyncFilesOptions = {},
): { snapshot: SyncSnapshot; warnings: SyncWarning[] } {
  const warnings: SyncWarning[] = [];
  const has = (path: string) => Object.hasOwn(files, path);
  const parsed = new Map<string, SyncMapping | undefined>();
  const read = (path: string): SyncMapping | undefined => {
    if (parsed.has(path)) return parsed.get(path);
    let record: SyncMapping | undefined;
    try {
      const value: unknown = parse(files[path]);
      if (isSyncMapping(value)) record = value;
      else warnings.push({ kind: "invalid-file", path, message: "expected a YAML mapping" });
    } catch (error) {
      warnings.push({ kind: "invalid-file", path, message: error instanceof Error ? error.message : String(error) });
    }
    parsed.set(path, record);
    return record;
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
      const id = idOf(record, has(filePath) ? filePath : path, "folder");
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
  for (const path of Object.keys(files).sort(compareCodeUnits)) {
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
        id: idOf(record, path, "environment"),
        name: textField(getMember(record, "name")) || name.slice(0, -environmentSuffix.length),
        isDefault: getMember(record, "default") === true,
        variables,
      });
    } else if (name === folderFile && inCollection) {
      if (dir !== "") folderOf(dir);
    } else if (name.endsWith(requestSuffix) && inCollection) {
      const record = read(path);
      if (!record) continue;
      requests.push({
        id: idOf(record, path, "request"),
        name: textField(getMember(record, "name")) || name.slice(0, -requestSuffix.length),
        folderId: dir === "" ? "" : folderOf(dir),
        protocol: protocolFromWire(getMember(record, "protocol")),
        method: textField(getMember(record, "method")),
        url: textField(getMember(record, "url")),
        order: orderField(getMember(record, "order")),
        body: textField(getMember(record, "body")),
        docs: textField(getMember(record, "docs")),
        settings: settingsField(getMember(record, "settings")),
      });
    } else if (first !== stateFolder) {
      warnings.push({ kind: "unknown-file", path });
    }
  }
  return { snapshot: { collection, folders, requests, environments }, warnings };
}

/** The files of a set that belong to the collection. */
export function collectionSyncFiles(files: SyncFileSet, withEnvironments: boolean): SyncFileSet {
  const kept: SyncFileSet = {};
  for (const path of Object.keys(files)) {
    const segments = path.split("/");
    const first = segments[0];
    const name = segments[segments.length - 1];
    let belongs: boolean;
    if (first === stateFolder) belongs = false;
    else if (first === environmentsFolder) {
      belongs = withEnvironments && segments.length === 2 && name.endsWith(environmentSuffix);
    }
    else belongs = path === collectionFile || name === folderFile || path.endsWith(requestSuffix);
    if (belongs) kept[path] = files[path];
  }
  return kept;
}

/**
 * The snapshot of a remote's files: ids missing from the files are derived from the base collection's id
 * and the file's path, so every read on every client gives the same ones.
 */
export function readRemoteSnapshot(files: SyncFileSet, base: SyncSnapshot, withEnvironments: boolean): SyncSnapshot {
  const baseId = base.collection.id;
  const { snapshot, warnings } = readSyncFiles(files, {
    generateId: (path) => uuidv5(`${baseId}:${path}`, syncIdNamespace),
  });
  const invalid = warnings.flatMap((warning) =>
    warning.kind === "invalid-file" ? [{ path: warning.path, message: warning.message }] : [],
  );
  if (invalid.length > 0) throw new SyncRemoteInvalidError(invalid);
  return {
    ...snapshot,
    collection: { ...snapshot.collection, id: baseId },
    environments: withEnvironments ? snapshot.environments : [],
  };
}
