// The sync settings file ".ombrelan/sync.yaml" of a repository, bucket folder or linked folder: reading and
// checking it, converting the server's view of it, and adding a collection's entry to it.

import { Document, isMap, isSeq, parseDocument, type YAMLMap } from "yaml";
import type { SyncRepoConfig as SyncRepoConfigMessage } from "../../gen/collectionsync/v1/collectionsync_pb";
import { compareCodeUnits } from "./values";
import { portableYamlText } from "./yamlText";

export type SyncLayout = "single" | "monorepo" | "custom";

export interface SyncRepoConfigCollection {
  name: string;
  /** The collection's folder; "" for the root. */
  path: string;
  /** Lower-case collection id, or "". */
  id: string;
  environments: boolean;
}

export interface SyncRepoConfigProblem {
  /** The key concerned ("version", "collections[2].path", ...), "" for the whole file. */
  path: string;
  message: string;
}

/** The state of a sync settings file as the web UI holds it. */
export interface SyncRepoConfig {
  state: "missing" | "invalid" | "valid";
  problems: SyncRepoConfigProblem[];
  content: string;
  /** Where the server read the file; empty for a folder. */
  branch: string;
  revision: string;
  defaultBranch: string;
  pullRequests: boolean;
  layout: SyncLayout | "";
  collections: SyncRepoConfigCollection[];
  secretsPolicy: "mask" | "refuse";
  /** Present only when the file has the key. */
  allowedVariables?: string[];
  reviewSummary: boolean;
  reviewStatus: boolean;
}

export const repoSyncConfigPath = ".ombrelan/sync.yaml";
export const maxRepoSyncConfigBytes = 65536;
const maxCollections = 200;
const maxAllowedVariables = 500;
const maxNameLength = 200;
const topKeys = ["version", "defaultBranch", "pullRequests", "layout", "collections", "secrets", "review"];
const collectionKeys = ["name", "path", "id", "environments"];
const secretsKeys = ["policy", "allowedVariables"];
const reviewKeys = ["summary", "status"];
const layoutIds: readonly string[] = ["single", "monorepo", "custom"];
const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** A settings file's state with every value at its default. */
export function emptyRepoSyncConfig(state: SyncRepoConfig["state"] = "missing"): SyncRepoConfig {
  return {
    state,
    problems: [],
    content: "",
    branch: "",
    revision: "",
    defaultBranch: "",
    pullRequests: false,
    layout: "",
    collections: [],
    secretsPolicy: "mask",
    reviewSummary: true,
    reviewStatus: false,
  };
}

/** 'invalid branch name "<name>"' when git would refuse the name, else "". */
export function branchNameProblem(name: string): string {
  const bad =
    name === "" ||
    [...name].length > 255 ||
    name.startsWith("/") ||
    name.endsWith("/") ||
    name.endsWith(".lock") ||
    ["..", "//", "@{"].some((part) => name.includes(part)) ||
    /[ ~^:?*[\\\0]/.test(name);
  return bad ? `invalid branch name "${name}"` : "";
}

/** The cleaned base path of a collection, or the reason it cannot be used. */
export function cleanBasePath(text: string): { path: string; problem: string } {
  const path = text.trim().replace(/^\/+/, "").replace(/\/+$/, "");
  if (path === "") return { path, problem: "" };
  const fail = (problem: string) => ({ path, problem });
  if (/[\\\0]/.test(path)) return fail("backslashes and NUL are not allowed");
  const segments = path.split("/");
  if (segments.some((segment) => segment === "" || segment === "." || segment === "..")) {
    return fail("path must be clean (no //, . or ..)");
  }
  if (segments.some((segment) => segment.toLowerCase() === ".git")) return fail(".git is not allowed");
  if (path.length > 512) return fail("base path is too long");
  return { path, problem: "" };
}

type Yaml = unknown;

function unknownKeys(map: Map<Yaml, Yaml>, known: readonly string[]): string[] {
  return [...map.keys()]
    .map((key) => String(key))
    .filter((key) => !known.includes(key))
    .sort(compareCodeUnits);
}

function isBool(value: Yaml): value is boolean {
  return typeof value === "boolean";
}

function codePoints(text: string): number {
  return [...text].length;
}

function insideProblem(path: string, other: SyncRepoConfigCollection): string {
  const where = (p: string) => (p === "" ? "the repository root" : p);
  if (path === other.path) return `${where(path)} is also the folder of "${other.name}"`;
  if (path === "" || other.path === "" || path.startsWith(`${other.path}/`) || other.path.startsWith(`${path}/`)) {
    return `${where(path)} and ${where(other.path)} ("${other.name}") are inside each other`;
  }
  return "";
}

/** Reads the text of a sync settings file (`branch` and `revision` stay empty). */
export function parseRepoSyncConfig(text: string): SyncRepoConfig {
  const config = emptyRepoSyncConfig("valid");
  config.content = text;
  const problems = config.problems;
  const add = (path: string, message: string) => problems.push({ path, message });
  const finish = () => {
    config.state = problems.length > 0 ? "invalid" : "valid";
    return config;
  };

  if (new TextEncoder().encode(text).length > maxRepoSyncConfigBytes) {
    add("", "the file is larger than 64 KB");
    return finish();
  }
  let top: Yaml;
  try {
    const doc = parseDocument(text);
    if (doc.errors.length > 0) throw doc.errors[0];
    top = doc.toJS({ mapAsMap: true, maxAliasCount: 100 });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    add("", `not valid YAML: ${message.split("\n")[0]}`);
    return finish();
  }
  if (!(top instanceof Map)) {
    add("", "the file must be a mapping with a version key");
    return finish();
  }

  for (const key of unknownKeys(top, topKeys)) {
    add(key, `unknown key (known keys: ${topKeys.join(", ")})`);
  }

  const version = top.get("version");
  if (version === undefined || version === null) {
    add("version", "is required; this version of Ombrelan reads version 1");
  } else if (typeof version !== "number" || !Number.isInteger(version)) {
    add("version", "must be the number 1");
  } else if (version !== 1) {
    add("version", `version ${version} is not supported; this version of Ombrelan reads version 1`);
  }

  if (top.has("defaultBranch")) {
    const branch = top.get("defaultBranch");
    if (typeof branch !== "string") add("defaultBranch", "must be a branch name");
    else if (branchNameProblem(branch)) add("defaultBranch", branchNameProblem(branch));
    else config.defaultBranch = branch;
  }

  if (top.has("pullRequests")) {
    const value = top.get("pullRequests");
    if (isBool(value)) config.pullRequests = value;
    else add("pullRequests", "must be true or false");
  }

  if (top.has("layout")) {
    const value = top.get("layout");
    if (typeof value === "string" && layoutIds.includes(value)) config.layout = value as SyncLayout;
    else add("layout", "must be one of single, monorepo, custom");
  }

  if (top.has("collections")) readCollections(top.get("collections"), config, add);

  if (top.has("secrets")) {
    const secrets = top.get("secrets");
    if (!(secrets instanceof Map)) {
      add("secrets", "must be a mapping with policy and allowedVariables");
    } else {
      for (const key of unknownKeys(secrets, secretsKeys)) {
        add(`secrets.${key}`, `unknown key (known keys: ${secretsKeys.join(", ")})`);
      }
      if (secrets.has("policy")) {
        const policy = secrets.get("policy");
        if (policy === "mask" || policy === "refuse") config.secretsPolicy = policy;
        else add("secrets.policy", "must be mask or refuse");
      }
      if (secrets.has("allowedVariables")) {
        const list = secrets.get("allowedVariables") ?? [];
        if (!Array.isArray(list)) {
          add("secrets.allowedVariables", "must be a list of environment variable names");
        } else if (list.length > maxAllowedVariables) {
          add("secrets.allowedVariables", `lists more than ${maxAllowedVariables} names`);
        } else {
          const names: string[] = [];
          list.forEach((name: Yaml, k: number) => {
            const ok =
              typeof name === "string" &&
              codePoints(name) >= 1 &&
              codePoints(name) <= maxNameLength &&
              !/[\s{}]/u.test(name);
            if (!ok) add(`secrets.allowedVariables[${k}]`, "must be a variable name without spaces or braces");
            else if (!names.includes(name)) names.push(name);
          });
          config.allowedVariables = names;
        }
      }
    }
  }

  if (top.has("review")) {
    const review = top.get("review");
    if (!(review instanceof Map)) {
      add("review", "must be a mapping with summary and status");
    } else {
      for (const key of unknownKeys(review, reviewKeys)) {
        add(`review.${key}`, `unknown key (known keys: ${reviewKeys.join(", ")})`);
      }
      for (const key of reviewKeys) {
        if (!review.has(key)) continue;
        const value = review.get(key);
        if (!isBool(value)) add(`review.${key}`, "must be true or false");
        else if (key === "summary") config.reviewSummary = value;
        else config.reviewStatus = value;
      }
    }
  }
  return finish();
}

function readCollections(
  value: Yaml,
  config: SyncRepoConfig,
  add: (path: string, message: string) => void,
): void {
  if (!Array.isArray(value)) {
    add("collections", "must be a list");
    return;
  }
  if (value.length > maxCollections) {
    add("collections", `lists more than ${maxCollections} collections`);
    return;
  }
  const kept: { index: number; entry: SyncRepoConfigCollection }[] = [];
  value.forEach((item: Yaml, i: number) => {
    const p = `collections[${i}]`;
    if (!(item instanceof Map)) {
      add(p, "must be a mapping with name and path");
      return;
    }
    const before = config.problems.length;
    for (const key of unknownKeys(item, collectionKeys)) {
      add(`${p}.${key}`, `unknown key (known keys: ${collectionKeys.join(", ")})`);
    }
    const rawName = item.get("name");
    const name = typeof rawName === "string" ? rawName.trim() : "";
    if (name === "") add(`${p}.name`, "is required: the collection's name");
    else if (codePoints(name) > maxNameLength) add(`${p}.name`, `is longer than ${maxNameLength} characters`);

    let path = "";
    if (item.has("path")) {
      const rawPath = item.get("path");
      if (typeof rawPath !== "string") {
        add(`${p}.path`, 'must be a folder of the repository, or "" for its root');
      } else {
        const cleaned = cleanBasePath(rawPath.trim() === "." ? "" : rawPath);
        if (cleaned.problem) add(`${p}.path`, cleaned.problem);
        else if (cleaned.path === ".ombrelan" || cleaned.path.startsWith(".ombrelan/")) {
          add(`${p}.path`, ".ombrelan is kept for this file");
        } else path = cleaned.path;
      }
    }

    let id = "";
    if (item.has("id")) {
      const rawId = item.get("id");
      if (typeof rawId !== "string" || !uuidPattern.test(rawId)) {
        add(`${p}.id`, "must be a collection id (a UUID); leave it out when you write the file by hand");
      } else id = rawId.toLowerCase();
    }

    let environments = false;
    if (item.has("environments")) {
      const rawEnvironments = item.get("environments");
      if (isBool(rawEnvironments)) environments = rawEnvironments;
      else add(`${p}.environments`, "must be true or false");
    }
    if (config.problems.length === before) kept.push({ index: i, entry: { name, path, id, environments } });
  });

  for (const [k, { index, entry }] of kept.entries()) {
    let clash = false;
    for (const { entry: other } of kept.slice(0, k)) {
      const problem = insideProblem(entry.path, other);
      if (problem) {
        add(`collections[${index}].path`, problem);
        clash = true;
      }
    }
    if (!clash) config.collections.push(entry);
  }
  if (config.layout === "single" && value.length > 1) {
    add("layout", `single is one collection in the repository, but collections lists ${value.length}`);
  }
}

/** One line per problem: "<path>: <message>", or the message alone for the whole file. */
export function repoSyncProblemLines(config: Pick<SyncRepoConfig, "problems">): string[] {
  return config.problems.map(({ path, message }) => (path ? `${path}: ${message}` : message));
}

/** The server's view of a repository's settings file, or undefined when it sent none. */
export function repoSyncConfigState(message: SyncRepoConfigMessage | undefined): SyncRepoConfig | undefined {
  if (!message || message.state === "") return undefined;
  const state = message.state === "valid" || message.state === "invalid" ? message.state : "missing";
  const valid = state === "valid";
  const config: SyncRepoConfig = {
    state,
    problems: message.problems.map(({ path, message: text }) => ({ path, message: text })),
    content: message.content,
    branch: message.branch,
    revision: message.revision,
    defaultBranch: message.defaultBranch,
    pullRequests: message.pullRequests,
    layout: layoutIds.includes(message.layout) ? (message.layout as SyncLayout) : "",
    collections: message.collections.map(({ name, path, id, environments }) => ({ name, path, id, environments })),
    secretsPolicy: message.secretsPolicy === "refuse" ? "refuse" : "mask",
    reviewSummary: valid ? message.reviewSummary : true,
    reviewStatus: valid ? message.reviewStatus : false,
  };
  if (message.hasAllowedVariables) config.allowedVariables = [...message.allowedVariables];
  return config;
}

const configHeader =
  "# Ombrelan sync settings of this folder (docs: git-sync/repo-config.md).\n" +
  "# Collections are synced with the folders listed here. Written by Ombrelan; safe to edit by hand.\n";

function entryValue(entry: SyncRepoConfigCollection): Record<string, unknown> {
  const value: Record<string, unknown> = { name: entry.name, path: entry.path };
  if (uuidPattern.test(entry.id)) value.id = entry.id;
  if (entry.environments === true) value.environments = true;
  return value;
}

function trimSlashes(text: string): string {
  return text.replace(/^\/+/, "").replace(/\/+$/, "");
}

/**
 * The settings file's text with `entry` added or updated, or undefined when the file already holds exactly
 * this entry. Every other key, comment and element stays as it was. Throws when the file cannot be edited:
 * a file with errors is never rewritten (its reader would take it as the user's and refuse pushes), and
 * neither is a file the entry would give errors.
 */
export function writeRepoSyncConfig(text: string | undefined | null, entry: SyncRepoConfigCollection): string | undefined {
  const updated = updatedRepoSyncConfig(text, entry);
  if (updated !== undefined) {
    const lines = repoSyncProblemLines(parseRepoSyncConfig(updated));
    if (lines.length > 0) {
      throw new Error(`.ombrelan/sync.yaml would have errors with this collection's entry, so it is left as it is: ${lines.join("; ")}`);
    }
  }
  return updated;
}

function updatedRepoSyncConfig(text: string | undefined | null, entry: SyncRepoConfigCollection): string | undefined {
  const written = entryValue(entry);
  if (text === undefined || text === null || text.trim() === "") {
    const layout = entry.path === "" ? "single" : "monorepo";
    return configHeader + portableYamlText(new Document({ version: 1, layout, collections: [written] }), { indent: 2 });
  }
  const doc: Document = parseDocument(text);
  if (doc.errors.length > 0 || !isMap(doc.contents)) {
    throw new Error(".ombrelan/sync.yaml cannot be read; fix or remove it first.");
  }
  const top = doc.contents as YAMLMap;
  const collections = top.get("collections", true);
  const noList = collections === undefined || collections === null || (collections as { value?: unknown }).value === null;
  if (!noList && !isSeq(collections)) throw new Error(".ombrelan/sync.yaml: collections must be a list.");
  const problems = repoSyncProblemLines(parseRepoSyncConfig(text));
  if (problems.length > 0) {
    throw new Error(`.ombrelan/sync.yaml has errors, so it is left as it is; fix them first: ${problems.join("; ")}`);
  }
  if (noList) {
    top.set("collections", doc.createNode([written]));
    return portableYamlText(doc, { indent: 2 });
  }
  if (!isSeq(collections)) throw new Error(".ombrelan/sync.yaml: collections must be a list.");

  const entryId = uuidPattern.test(entry.id) ? entry.id.toLowerCase() : "";
  const text0 = (node: unknown, key: string): unknown => (isMap(node) ? node.get(key) : undefined);
  const index = collections.items.findIndex((node) => {
    const id = text0(node, "id");
    const path = text0(node, "path");
    if (entryId && typeof id === "string" && id.toLowerCase() === entryId) return true;
    return typeof path === "string" && trimSlashes(path) === entry.path;
  });
  if (index < 0) {
    collections.add(doc.createNode(written));
    return portableYamlText(doc, { indent: 2 });
  }
  const found = collections.items[index];
  const foundId = text0(found, "id");
  const foundEnvironments = text0(found, "environments");
  const same =
    text0(found, "name") === entry.name &&
    (typeof foundId === "string" ? foundId : "") === (written.id ?? "") &&
    text0(found, "path") === entry.path &&
    (foundEnvironments ?? false) === (written.environments ?? false);
  if (same) return undefined;
  collections.items[index] = doc.createNode(written);
  return portableYamlText(doc, { indent: 2 });
}
