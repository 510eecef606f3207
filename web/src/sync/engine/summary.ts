// Change summaries: what a push changes, in words, for the people who review it in a commit or a pull
// request, and the literal credentials it would make readable.

import type { SyncEntity, SyncEnvironment, SyncFolder, SyncMapping, SyncRequest, SyncSnapshot } from "../format/types";
import { compareCodeUnits, getMember, isSyncMapping } from "../format/values";

export type SummaryChange = "added" | "modified" | "deleted";

export interface ChangeSummaryEntry {
  entity: SyncEntity;
  id: string;
  name: string;
  change: SummaryChange;
  /** HTTP method, another protocol's name, or "". */
  method: string;
  /** Folder path of the item's place; "" at the top, for the collection and environments. */
  where: string;
  details: string[];
  credentials: string[];
}

export interface ChangeSummary {
  collection: string;
  entries: ChangeSummaryEntry[];
}

const entityWords: Record<SyncEntity, { one: string; many: string; heading: string }> = {
  collection: { one: "collection", many: "collections", heading: "Collection" },
  folder: { one: "folder", many: "folders", heading: "Folders" },
  request: { one: "request", many: "requests", heading: "Requests" },
  environment: { one: "environment", many: "environments", heading: "Environments" },
};
const changeWords: Record<SummaryChange, string> = { added: "added", modified: "changed", deleted: "removed" };
const changeOrder: readonly SummaryChange[] = ["added", "modified", "deleted"];
const maxParentLinks = 64;
const maxListedKeys = 12;
const maxSettingsLabels = 8;
const maxSettingsDepth = 6;

const credentialName = /authorization|cookie|token|secret|password|passwd|api[-_]?key|session|signature|credential|private[-_]?key/i;
const variableReference = /\{\{[^}]+\}\}/;

/** A header name or variable key that usually holds a credential. */
export function isCredentialName(name: string): boolean {
  return credentialName.test(name);
}

/** A typed value: non-blank text without a variable reference. */
export function isLiteralValue(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "" && !variableReference.test(value);
}

/** The names of the request's headers that hold literal credentials, in order. */
export function credentialHeaders(request: Pick<SyncRequest, "settings">): string[] {
  const http = getMember(request.settings, "http");
  const headers = isSyncMapping(http) ? getMember(http, "headers") : undefined;
  if (!Array.isArray(headers)) return [];
  return headers
    .filter(isSyncMapping)
    .filter((header) => {
      const key = getMember(header, "key");
      return typeof key === "string" && typeof getMember(header, "value") === "string" && isLiteralValue(header.value) && isCredentialName(key);
    })
    .map((header) => header.key as string);
}

function normalForm(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(normalForm);
  if (!isSyncMapping(value)) return value;
  const out: SyncMapping = {};
  for (const key of Object.keys(value).sort(compareCodeUnits)) {
    if (value[key] !== undefined) Object.defineProperty(out, key, { value: normalForm(value[key]), enumerable: true });
  }
  return out;
}

function sameNormalForm(a: unknown, b: unknown): boolean {
  return JSON.stringify(normalForm(a)) === JSON.stringify(normalForm(b));
}

function isEmptyValue(value: unknown): boolean {
  return value === undefined || value === null || value === "" || (Array.isArray(value) && value.length === 0);
}

/** A name in words: "preRequest" gives "pre-request", "max_size" gives "max size". */
function inWords(segment: string): string {
  return segment.replace(/([a-z0-9])([A-Z])/g, "$1-$2").replace(/_/g, " ").toLowerCase();
}

function differingPaths(a: SyncMapping, b: SyncMapping, prefix: string[], out: string[][]): void {
  const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])].sort(compareCodeUnits);
  for (const key of keys) {
    const va = getMember(a, key);
    const vb = getMember(b, key);
    const path = [...prefix, key];
    if ((isSyncMapping(va) || isSyncMapping(vb)) && path.length < maxSettingsDepth) {
      differingPaths(isSyncMapping(va) ? va : {}, isSyncMapping(vb) ? vb : {}, path, out);
    } else if (!(isEmptyValue(va) && isEmptyValue(vb)) && !sameNormalForm(va, vb)) {
      out.push(path);
    }
  }
}

function valueAt(root: SyncMapping, path: readonly string[]): unknown {
  let at: unknown = root;
  for (const segment of path) at = isSyncMapping(at) ? getMember(at, segment) : undefined;
  return at;
}

function authMode(settings: SyncMapping, path: readonly string[]): string {
  const auth = valueAt(settings, path);
  if (isSyncMapping(auth)) {
    for (const key of ["mode", "type", "kind"]) {
      const mode = getMember(auth, key);
      if (typeof mode === "string" && mode !== "") return mode.slice(0, 40);
    }
  }
  return "none";
}

const groupWords = ["headers", "params", "query", "variables", "cookies", "tests", "assertions"];

/** Short labels of what differs between two settings documents. */
export function settingsLabels(before: SyncMapping, after: SyncMapping): string[] {
  const paths: string[][] = [];
  differingPaths(before, after, [], paths);
  const labels = new Map<string, string>();
  for (const path of paths) {
    const authAt = path.findIndex((segment) => ["auth", "authorization"].includes(segment.toLowerCase()));
    if (authAt >= 0) {
      const upTo = path.slice(0, authAt + 1);
      const [from, to] = [authMode(before, upTo), authMode(after, upTo)];
      labels.set("auth", from === to ? "auth" : `auth (${from} → ${to})`);
      continue;
    }
    const last = path[path.length - 1];
    const script = path.some((segment) => {
      const lower = segment.toLowerCase();
      return lower === "scripts" || lower === "protocolscripts" || lower.endsWith("script");
    });
    if (script) {
      labels.set(`script:${last}`, `${inWords(last)} script`);
      continue;
    }
    const group = groupWords.find((word) => path.includes(word));
    if (group) {
      const label = group === "params" || group === "query" ? "query parameters" : group;
      labels.set(`group:${label}`, label);
      continue;
    }
    const first = path[0];
    labels.set(`first:${first}`, path.length === 1 ? `${inWords(first)} settings` : `${inWords(last)} (${first} settings)`);
  }
  const all = [...labels.values()];
  if (all.length <= maxSettingsLabels) return all;
  return [...all.slice(0, maxSettingsLabels), `${all.length - maxSettingsLabels} more settings`];
}

function folderPath(folders: readonly SyncFolder[], id: string): string {
  const names: string[] = [];
  let at = folders.find((folder) => folder.id === id);
  for (let links = 0; at && links <= maxParentLinks; links++) {
    names.unshift(at.name);
    const parentId: string = at.parentId;
    at = parentId ? folders.find((folder) => folder.id === parentId) : undefined;
  }
  return names.join(" / ");
}

function renameDetail(before: string, after: string): string[] {
  return before === after ? [] : [`renamed from "${before}"`];
}

function moveDetail(beforeParent: string, afterParent: string, folders: readonly SyncFolder[]): string[] {
  if (beforeParent === afterParent) return [];
  const path = afterParent ? folderPath(folders, afterParent) : "";
  return [path ? `moved to "${path}"` : "moved to the top of the collection"];
}

function requestMethod(request: SyncRequest): string {
  return request.protocol === "HTTP" || (request.protocol as string) === "" ? request.method : request.protocol;
}

function listLabel(label: string, keys: string[]): string[] {
  if (keys.length === 0) return [];
  const shown = keys.slice(0, maxListedKeys).join(", ");
  return [`${label}: ${shown}${keys.length > maxListedKeys ? ` and ${keys.length - maxListedKeys} more` : ""}`];
}

function environmentDetails(before: SyncEnvironment, after: SyncEnvironment): string[] {
  const details = renameDetail(before.name, after.name);
  if (before.isDefault !== after.isDefault) details.push(after.isDefault ? "now the default" : "no longer the default");
  const old = new Map(before.variables.map((variable) => [variable.key, variable]));
  const now = new Map(after.variables.map((variable) => [variable.key, variable]));
  const added = after.variables.filter((variable) => !old.has(variable.key)).map((variable) => variable.key);
  const removed = before.variables.filter((variable) => !now.has(variable.key)).map((variable) => variable.key);
  const both = after.variables.filter((variable) => old.has(variable.key));
  const changed = both
    .filter((variable) => {
      const was = old.get(variable.key)!;
      return !was.secret && !variable.secret && (was.value ?? "") !== (variable.value ?? "");
    })
    .map((variable) => variable.key);
  const nowSecret = both.filter((variable) => variable.secret && !old.get(variable.key)!.secret).map((v) => v.key);
  const noLongerSecret = both.filter((variable) => !variable.secret && old.get(variable.key)!.secret).map((v) => v.key);
  return [
    ...details,
    ...listLabel("variables added", added),
    ...listLabel("variables removed", removed),
    ...listLabel("values changed", changed),
    ...listLabel("now secret", nowSecret),
    ...listLabel("no longer secret", noLongerSecret),
  ];
}

function environmentCredentials(environment: SyncEnvironment): string[] {
  return environment.variables
    .filter((variable) => !variable.secret && isLiteralValue(variable.value) && isCredentialName(variable.key))
    .map((variable) => `variable ${variable.key}`);
}

function isEmptyCollection(snapshot: SyncSnapshot): boolean {
  return (
    snapshot.folders.length === 0 &&
    snapshot.requests.length === 0 &&
    snapshot.environments.length === 0 &&
    Object.keys(snapshot.collection.settings).every((key) => snapshot.collection.settings[key] === undefined)
  );
}

interface KindRules<T extends { id: string; name: string }> {
  entity: SyncEntity;
  items: (snapshot: SyncSnapshot) => readonly T[];
  method: (item: T) => string;
  where: (item: T, snapshot: SyncSnapshot) => string;
  details: (before: T, after: T, to: SyncSnapshot) => string[];
  credentials: (item: T) => string[];
}

function kindEntries<T extends { id: string; name: string }>(rules: KindRules<T>, from: SyncSnapshot, to: SyncSnapshot): ChangeSummaryEntry[] {
  const before = new Map(rules.items(from).map((item) => [item.id, item]));
  const afterIds = new Set(rules.items(to).map((item) => item.id));
  const entries: ChangeSummaryEntry[] = [];
  const entry = (item: T, snapshot: SyncSnapshot, change: SummaryChange, details: string[], credentials: string[]) =>
    entries.push({
      entity: rules.entity,
      id: item.id,
      name: item.name,
      change,
      method: rules.method(item),
      where: rules.where(item, snapshot),
      details,
      credentials,
    });
  for (const item of rules.items(to)) {
    const was = before.get(item.id);
    if (!was) entry(item, to, "added", [], rules.credentials(item));
    else if (!sameNormalForm(was, item)) {
      const details = rules.details(was, item, to);
      if (details.length > 0) entry(item, to, "modified", details, rules.credentials(item));
    }
  }
  for (const item of rules.items(from)) if (!afterIds.has(item.id)) entry(item, from, "deleted", [], []);
  return entries;
}

const folderRules: KindRules<SyncFolder> = {
  entity: "folder",
  items: (snapshot) => snapshot.folders,
  method: () => "",
  where: (folder, snapshot) => (folder.parentId ? folderPath(snapshot.folders, folder.parentId) : ""),
  details: (before, after, to) => [
    ...renameDetail(before.name, after.name),
    ...moveDetail(before.parentId, after.parentId, to.folders),
    ...settingsLabels(before.settings, after.settings),
  ],
  credentials: () => [],
};

const requestRules: KindRules<SyncRequest> = {
  entity: "request",
  items: (snapshot) => snapshot.requests,
  method: requestMethod,
  where: (request, snapshot) => (request.folderId ? folderPath(snapshot.folders, request.folderId) : ""),
  details: (before, after, to) => {
    const none = (text: string) => text || "none";
    const details = [...renameDetail(before.name, after.name), ...moveDetail(before.folderId, after.folderId, to.folders)];
    if (before.protocol !== after.protocol) details.push(`protocol ${none(before.protocol)} → ${none(after.protocol)}`);
    if (before.method !== after.method) details.push(`method ${none(before.method)} → ${none(after.method)}`);
    if (before.url !== after.url) details.push("URL");
    if (before.body !== after.body) details.push("body");
    if (before.docs !== after.docs) details.push("documentation");
    return [...details, ...settingsLabels(before.settings, after.settings)];
  },
  credentials: (request) => credentialHeaders(request).map((name) => `${name} header`),
};

const environmentRules: KindRules<SyncEnvironment> = {
  entity: "environment",
  items: (snapshot) => snapshot.environments,
  method: () => "",
  where: () => "",
  details: environmentDetails,
  credentials: environmentCredentials,
};

/** What changes from one snapshot to another, item by item. */
export function changeSummary(from: SyncSnapshot, to: SyncSnapshot): ChangeSummary {
  const entries: ChangeSummaryEntry[] = [];
  const details = [
    ...renameDetail(from.collection.name, to.collection.name),
    ...(from.collection.description !== to.collection.description ? ["description"] : []),
    ...settingsLabels(from.collection.settings, to.collection.settings),
  ];
  if (details.length > 0 && !isEmptyCollection(from)) {
    entries.push({
      entity: "collection",
      id: to.collection.id,
      name: to.collection.name,
      change: "modified",
      method: "",
      where: "",
      details,
      credentials: [],
    });
  }
  entries.push(
    ...kindEntries(folderRules, from, to),
    ...kindEntries(requestRules, from, to),
    ...kindEntries(environmentRules, from, to),
  );
  return { collection: to.collection.name, entries };
}

export function summaryHasCredentials(summary: ChangeSummary): boolean {
  return summary.entries.some((entry) => entry.credentials.length > 0);
}

/** One line, such as "2 requests added, 1 changed; 1 folder removed". */
export function summaryLine(summary: ChangeSummary): string {
  const parts: string[] = [];
  for (const entity of ["request", "folder", "environment", "collection"] as const) {
    const entries = summary.entries.filter((entry) => entry.entity === entity);
    if (entries.length === 0) continue;
    if (entity === "collection") {
      parts.push("collection settings changed");
      continue;
    }
    const counts = changeOrder
      .map((change) => ({ change, n: entries.filter((entry) => entry.change === change).length }))
      .filter(({ n }) => n > 0);
    parts.push(
      counts
        .map(({ change, n }, index) =>
          index === 0
            ? `${n} ${n === 1 ? entityWords[entity].one : entityWords[entity].many} ${changeWords[change]}`
            : `${n} ${changeWords[change]}`,
        )
        .join(", "),
    );
  }
  if (summaryHasCredentials(summary)) parts.push("credentials present");
  return parts.length === 0 ? "no changes to the collection" : parts.join("; ");
}

function shortForm(text: string): string {
  const short = text.replace(/\s+/g, " ").trim();
  return short.length > 120 ? `${short.slice(0, 119)}…` : short;
}

function markdownForm(text: string): string {
  return shortForm(text)
    .replace(/[*_[\]<>|\\]/g, (char) => `\\${char}`)
    .replace(/`/g, "'")
    .replace(/@/g, "@\u200b");
}

function methodForm(method: string): string {
  return shortForm(method).slice(0, 20).replace(/`/g, "'");
}

const fittingKinds: readonly SyncEntity[] = ["collection", "request", "folder", "environment"];

/** `base` lines plus as many whole entries as fit within `maxLength` − 90, then a note of the rest. */
function fitEntries(
  summary: ChangeSummary,
  base: string[],
  maxLength: number,
  entryLines: (entry: ChangeSummaryEntry) => string[],
  headingLines: (entity: SyncEntity) => string[],
): string {
  const lines = [...base];
  const sizeOf = (list: string[]) => list.reduce((sum, line) => sum + line.length + 1, 0);
  let size = sizeOf(lines);
  const ordered = fittingKinds.flatMap((entity) =>
    changeOrder.flatMap((change) => summary.entries.filter((entry) => entry.entity === entity && entry.change === change)),
  );
  let added = 0;
  let lastKind: SyncEntity | undefined;
  for (const entry of ordered) {
    const next = [...(entry.entity !== lastKind ? headingLines(entry.entity) : []), ...entryLines(entry)];
    if (size + sizeOf(next) > maxLength - 90) break;
    lines.push(...next);
    size += sizeOf(next);
    lastKind = entry.entity;
    added += 1;
  }
  const left = ordered.length - added;
  if (left > 0) {
    lines.push("", `…and ${left} more ${left === 1 ? "change" : "changes"}; the sync history in Ombrelan lists them all.`);
  }
  return lines.join("\n");
}

/** The summary in Markdown, for pull requests and commit statuses. */
export function summaryMarkdown(summary: ChangeSummary, maxLength = 2200): string {
  const base = ["### Change summary", "", `**${markdownForm(summary.collection)}**: ${summaryLine(summary)}.`];
  const withCredentials = summary.entries.filter((entry) => entry.credentials.length > 0).length;
  if (withCredentials > 0) {
    base.push(
      "",
      `**Credentials present:** ${withCredentials === 1 ? "one object holds" : `${withCredentials} objects hold`}` +
        " a typed value where a credential goes. It will be readable in the repository; use a {{variable}} or a secret variable.",
    );
  }
  return fitEntries(
    summary,
    base,
    maxLength,
    (entry) => {
      let line = `- ${changeWords[entry.change]} `;
      if (entry.method) line += `\`${methodForm(entry.method)}\` `;
      line += `**${markdownForm(entry.name)}**`;
      if (entry.where) line += ` (in ${markdownForm(entry.where)})`;
      if (entry.details.length > 0) line += `: ${entry.details.map(markdownForm).join(", ")}`;
      if (entry.credentials.length > 0) {
        line += ` — **credentials present** (${entry.credentials.map(markdownForm).join(", ")})`;
      }
      return [line];
    },
    (entity) => ["", `**${entityWords[entity].heading}**`, ""],
  );
}

/** The summary in plain text, for commit messages. */
export function summaryText(summary: ChangeSummary, maxLength = 1200): string {
  return fitEntries(
    summary,
    [`Change summary: ${summaryLine(summary)}`],
    maxLength,
    (entry) => {
      let line = `- ${changeWords[entry.change]} ${entityWords[entry.entity].one} `;
      if (entry.method) line += `${shortForm(entry.method).slice(0, 20)} `;
      line += `"${shortForm(entry.name)}"`;
      if (entry.where) line += ` (in ${shortForm(entry.where)})`;
      if (entry.details.length > 0) line += `: ${entry.details.map(shortForm).join(", ")}`;
      if (entry.credentials.length > 0) line += ` [credentials present: ${entry.credentials.map(shortForm).join(", ")}]`;
      return [line];
    },
    () => [],
  );
}

/** A commit message followed by the summary, replacing a summary the message already ends with. */
export function messageWithSummary(message: string, summary: ChangeSummary): string {
  const earlier = message.indexOf("\n\nChange summary: ");
  const kept = (earlier >= 0 ? message.slice(0, earlier) : message).trimEnd();
  return `${kept}\n\n${summaryText(summary)}`;
}

/** What a push changes in the linked place: from the remote's copy to the merged result. */
export function planChangeSummary(plan: { theirs: SyncSnapshot; merged: SyncSnapshot }): ChangeSummary {
  return changeSummary(plan.theirs, plan.merged);
}
