// Settings documents of requests, collections and folders: read from their stored JSON text with the
// members the app works with filled in, every other member kept as stored.

import { readAssertions, type Assertion } from "./assertions";

type Mapping = Record<string, unknown>;

export interface HeaderRow {
  key: string;
  value: string;
  enabled?: boolean;
  [member: string]: unknown;
}

/** The auth block of a request's http section or of a scope's settings. */
export interface AuthSettings {
  /** The kind of authorization is named by one of `mode`, `type` or `kind`. */
  mode?: string;
  type?: string;
  kind?: string;
  bearerToken?: string;
  oauth2?: Mapping;
  [member: string]: unknown;
}

export interface GrpcSettings {
  serviceName: string;
  methodName: string;
  plaintext: boolean;
  /** 0 means 30000. */
  timeoutMs: number;
  /** 0 means 30000. */
  reflectionTimeoutMs: number;
  serviceDefinition: string;
  tlsServerName: string;
  useReflection: boolean;
  emitDefaultValues: boolean;
  /** 0 keeps the 4 MiB default. */
  maxResponseMessageMb: number;
  [member: string]: unknown;
}

export interface HttpSettings {
  options: { validateTlsCertificates: boolean; [member: string]: unknown };
  headers: HeaderRow[];
  assertions: Assertion[];
  auth: AuthSettings;
  [member: string]: unknown;
}

/** The settings document of a request: one section per protocol. */
export interface RequestSettings {
  grpc: GrpcSettings;
  http: HttpSettings;
  [section: string]: unknown;
}

/** The settings document of a collection or folder. */
export interface ScopeSettings {
  auth: AuthSettings;
  assertions: Assertion[];
  [member: string]: unknown;
}

function mapping(value: unknown): Mapping {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Mapping) : {};
}

function parseMapping(json: string | undefined): Mapping {
  if (!json) return {};
  try {
    return mapping(JSON.parse(json));
  } catch {
    return {};
  }
}

const text = (value: unknown, fallback = ""): string => (typeof value === "string" ? value : fallback);
const flag = (value: unknown, fallback: boolean): boolean => (typeof value === "boolean" ? value : fallback);
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

function readHeaders(value: unknown): HeaderRow[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((row): row is Mapping => typeof row === "object" && row !== null && !Array.isArray(row))
    .map((row) => ({ ...row, key: text(row.key), value: text(row.value) }));
}

/** The full settings of a request, members it lacks (or holds with the wrong type) at their defaults. */
export function parseRequestSettings(settingsJson: string | undefined): RequestSettings {
  const document = parseMapping(settingsJson);
  const grpc = mapping(document.grpc);
  const http = mapping(document.http);
  const options = mapping(http.options);
  return {
    ...document,
    grpc: {
      ...grpc,
      serviceName: text(grpc.serviceName),
      methodName: text(grpc.methodName),
      plaintext: flag(grpc.plaintext, false),
      timeoutMs: count(grpc.timeoutMs),
      reflectionTimeoutMs: count(grpc.reflectionTimeoutMs),
      serviceDefinition: text(grpc.serviceDefinition),
      tlsServerName: text(grpc.tlsServerName),
      useReflection: flag(grpc.useReflection, true),
      emitDefaultValues: flag(grpc.emitDefaultValues, false),
      maxResponseMessageMb: count(grpc.maxResponseMessageMb),
    },
    http: {
      ...http,
      options: { ...options, validateTlsCertificates: flag(options.validateTlsCertificates, true) },
      headers: readHeaders(http.headers),
      assertions: readAssertions(http.assertions),
      auth: mapping(http.auth) as AuthSettings,
    },
  };
}

/** The settings of a collection or folder, read the same way. */
export function parseScopeSettings(settingsJson: string | undefined): ScopeSettings {
  const document = parseMapping(settingsJson);
  return { ...document, auth: mapping(document.auth) as AuthSettings, assertions: readAssertions(document.assertions) };
}

export const collectionScopeKey = (id: string) => `collection:${id}`;
export const folderScopeKey = (id: string) => `folder:${id}`;

export interface ScopeRecord {
  id: string;
  settingsJson?: string;
}

/** The parsed settings of every collection and folder, by scope key. */
export function scopeSettingsByKey(collections: ScopeRecord[], folders: ScopeRecord[]): Map<string, ScopeSettings> {
  const scopes = new Map<string, ScopeSettings>();
  for (const collection of collections) scopes.set(collectionScopeKey(collection.id), parseScopeSettings(collection.settingsJson));
  for (const folder of folders) scopes.set(folderScopeKey(folder.id), parseScopeSettings(folder.settingsJson));
  return scopes;
}

export interface ScopeFolder {
  id: string;
  parentId?: string;
}

/**
 * The enabled checks a request inherits: the collection's, then those of the folders above the
 * request from the top down. `scopedScripts` holds the scope settings by scope key
 * (`scopeSettingsByKey`).
 */
export function inheritedAssertions(input: {
  collectionId: string;
  collectionName?: string;
  folderId?: string;
  folders: ScopeFolder[];
  scopedScripts: ReadonlyMap<string, Pick<ScopeSettings, "assertions">>;
}): Assertion[] {
  const byId = new Map(input.folders.map((folder) => [folder.id, folder]));
  const chain: string[] = [];
  for (let id = input.folderId; id && byId.has(id) && !chain.includes(id); id = byId.get(id)!.parentId) chain.push(id);
  const keys = [collectionScopeKey(input.collectionId), ...chain.reverse().map(folderScopeKey)];
  return keys.flatMap((key) => (input.scopedScripts.get(key)?.assertions ?? []).filter((assertion) => assertion.enabled));
}
