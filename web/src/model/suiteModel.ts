// The test suite being edited, its steps and the helpers that change it, and the collections tree
// around it.

import { v4 as uuidv4 } from "uuid";
import type { Assertion } from "./assertions";
import { protocolFromWire } from "./protocols";

export type SuiteRole = "setup" | "cleanup";
export type SuiteItemKind = "request" | "flow" | "folder" | "collection" | "rule";

export interface SuiteCapture {
  variable: string;
  source: "header" | "json";
  path: string;
}

/** Which requests a rule package runs: those of a collection (or folder) matching every given test. */
export interface SuiteRule {
  collectionId?: string;
  folderId?: string;
  /** Text the request's name or address contains, any letter case. */
  text?: string;
  methods?: string[];
}

export interface SuiteItemSettings {
  assertions?: Assertion[];
  captures?: SuiteCapture[];
  role?: SuiteRole;
  packageId?: string;
  /** Request ids a folder, collection or rule package leaves out. */
  skip?: string[];
  rule?: SuiteRule;
  name?: string;
}

export interface SuiteItem {
  id: string;
  kind: SuiteItemKind;
  collectionId?: string;
  folderId?: string;
  requestId?: string;
  flowId?: string;
  overrides?: SuiteItemSettings;
}

export interface SuitePackage {
  id: string;
  name: string;
  assertions?: Assertion[];
  role?: SuiteRole;
}

export interface SuiteSettings {
  environment?: string;
  packages?: SuitePackage[];
}

export interface SuiteDraft {
  name: string;
  settings: SuiteSettings;
  items: SuiteItem[];
}

export interface TreeCollection {
  id: string;
  name: string;
  settingsJson?: string;
}

export interface TreeFolder {
  id: string;
  name: string;
  collectionId: string;
  parentId?: string;
  settingsJson?: string;
}

export interface TreeRequest {
  id: string;
  name: string;
  method: string;
  url: string;
  settingsJson?: string;
  collectionId: string;
  folderId?: string;
  version?: bigint | number;
  protocol?: unknown;
}

export interface TreeFlow {
  id: string;
  name: string;
}

export interface SuiteTree {
  collections: TreeCollection[];
  folders: TreeFolder[];
  requests: TreeRequest[];
  /** Absent while the flow list is still loading. */
  flows?: TreeFlow[];
}

export interface SuiteStep {
  key: string;
  kind: "request" | "flow" | "package";
  source: "manual" | "folder" | "collection" | "rule";
  /** The hand-picked package of a manual package step. */
  pack?: SuitePackage;
  /** The item of every other step. */
  item?: SuiteItem;
  /** The member items of a hand-picked package. */
  members: SuiteItem[];
}

export const packageStepKey = (packageId: string) => `pkg:${packageId}`;

const roleOrder = (role: SuiteRole | undefined) => (role === "setup" ? 0 : role === "cleanup" ? 2 : 1);

export function stepRole(step: SuiteStep): SuiteRole | undefined {
  return step.pack ? step.pack.role : step.item?.overrides?.role;
}

/** Packages, single requests and flows in suite order, set-up steps first and clean-up steps last. */
export function suiteSteps(draft: SuiteDraft): SuiteStep[] {
  const packages = new Map((draft.settings.packages ?? []).map((pack) => [pack.id, pack]));
  const packageSteps = new Map<string, SuiteStep>();
  const steps: SuiteStep[] = [];
  for (const item of draft.items) {
    const pack = item.overrides?.packageId ? packages.get(item.overrides.packageId) : undefined;
    if (pack) {
      let step = packageSteps.get(pack.id);
      if (!step) {
        step = { key: packageStepKey(pack.id), kind: "package", source: "manual", pack, members: [] };
        packageSteps.set(pack.id, step);
        steps.push(step);
      }
      step.members.push(item);
    } else if (item.kind === "request" || item.kind === "flow") {
      steps.push({ key: item.id, kind: item.kind, source: "manual", item, members: [] });
    } else {
      steps.push({ key: item.id, kind: "package", source: item.kind, item, members: [] });
    }
  }
  for (const pack of packages.values())
    if (!packageSteps.has(pack.id)) steps.push({ key: packageStepKey(pack.id), kind: "package", source: "manual", pack, members: [] });
  return steps
    .map((step, index) => ({ step, index }))
    .sort((a, b) => roleOrder(stepRole(a.step)) - roleOrder(stepRole(b.step)) || a.index - b.index)
    .map(({ step }) => step);
}

export function stepDisplayName(step: SuiteStep, tree: SuiteTree): string {
  if (step.pack) return step.pack.name || "Package";
  const item = step.item!;
  if (step.kind === "flow") {
    const flow = tree.flows?.find((candidate) => candidate.id === item.flowId);
    return flow ? flow.name : tree.flows ? "Missing flow" : "Flow";
  }
  if (step.kind === "request") return tree.requests.find((request) => request.id === item.requestId)?.name ?? "Missing request";
  if (item.overrides?.name) return item.overrides.name;
  if (step.source === "folder") return tree.folders.find((folder) => folder.id === item.folderId)?.name ?? "Missing folder";
  if (step.source === "collection")
    return tree.collections.find((collection) => collection.id === item.collectionId)?.name ?? "Missing collection";
  return "Rule package";
}

function folderAndBelow(tree: SuiteTree, folderId: string): Set<string> {
  const found = new Set([folderId]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const folder of tree.folders)
      if (folder.parentId && found.has(folder.parentId) && !found.has(folder.id)) {
        found.add(folder.id);
        grew = true;
      }
  }
  return found;
}

function ruleSelects(rule: SuiteRule | undefined, request: TreeRequest, folders: Set<string> | undefined): boolean {
  if (!rule) return false;
  if (rule.collectionId && request.collectionId !== rule.collectionId) return false;
  if (folders && !folders.has(request.folderId ?? "")) return false;
  const text = rule.text?.trim().toLowerCase();
  if (text && !request.name.toLowerCase().includes(text) && !request.url.toLowerCase().includes(text)) return false;
  if (rule.methods?.length && !rule.methods.some((method) => method.toUpperCase() === requestBadge(request).text)) return false;
  return true;
}

/** The requests a step runs, the ones it leaves out, and the member items whose request is gone. */
export function stepRequests(
  step: SuiteStep,
  tree: SuiteTree,
): { requests: TreeRequest[]; skipped: TreeRequest[]; missing: SuiteItem[] } {
  const byId = new Map(tree.requests.map((request) => [request.id, request]));
  if (step.pack) {
    const requests: TreeRequest[] = [];
    const missing: SuiteItem[] = [];
    for (const member of step.members) {
      const request = member.requestId ? byId.get(member.requestId) : undefined;
      if (request) requests.push(request);
      else missing.push(member);
    }
    return { requests, skipped: [], missing };
  }
  const item = step.item!;
  if (step.kind !== "package") return { requests: [], skipped: [], missing: [] };
  let selected: TreeRequest[];
  if (step.source === "folder") {
    const folders = item.folderId ? folderAndBelow(tree, item.folderId) : new Set<string>();
    selected = tree.requests.filter((request) => folders.has(request.folderId ?? ""));
  } else if (step.source === "collection") {
    selected = tree.requests.filter((request) => request.collectionId === item.collectionId);
  } else {
    const rule = item.overrides?.rule;
    const folders = rule?.folderId ? folderAndBelow(tree, rule.folderId) : undefined;
    selected = tree.requests.filter((request) => ruleSelects(rule, request, folders));
  }
  const skip = new Set(item.overrides?.skip ?? []);
  return {
    requests: selected.filter((request) => !skip.has(request.id)),
    skipped: selected.filter((request) => skip.has(request.id)),
    missing: [],
  };
}

const protocolTags: Record<string, string> = {
  GraphQL: "GQL",
  gRPC: "gRPC",
  WebSocket: "WS",
  Kafka: "KAFKA",
  MQTT: "MQTT",
  RabbitMQ: "AMQP",
  NATS: "NATS",
};

export function requestBadge(request: Pick<TreeRequest, "method" | "protocol">): { text: string; protocol: string } {
  const protocol = protocolFromWire(request.protocol ?? 0);
  if (protocol === "HTTP") return { text: request.method.trim().toUpperCase() || "GET", protocol };
  return { text: protocolTags[protocol] ?? protocol, protocol };
}

export function updateSuiteItem(draft: SuiteDraft, itemId: string, change: (item: SuiteItem) => SuiteItem): SuiteDraft {
  return { ...draft, items: draft.items.map((item) => (item.id === itemId ? change(item) : item)) };
}

export function setStepCaptures(draft: SuiteDraft, itemId: string, captures: SuiteCapture[]): SuiteDraft {
  return updateSuiteItem(draft, itemId, (item) => {
    const overrides = { ...item.overrides };
    if (captures.length > 0) overrides.captures = captures;
    else delete overrides.captures;
    return { ...item, overrides };
  });
}

/** Sets the role of a step (none makes a normal test) and keeps the items ordered by role. */
export function setStepRole(draft: SuiteDraft, stepKey: string, role: SuiteRole | undefined): SuiteDraft {
  let next: SuiteDraft;
  if (stepKey.startsWith("pkg:")) {
    const packageId = stepKey.slice("pkg:".length);
    next = {
      ...draft,
      settings: {
        ...draft.settings,
        packages: (draft.settings.packages ?? []).map((pack) => {
          if (pack.id !== packageId) return pack;
          const changed = { ...pack, role };
          if (!role) delete changed.role;
          return changed;
        }),
      },
    };
  } else {
    next = updateSuiteItem(draft, stepKey, (item) => {
      const overrides = { ...item.overrides, role };
      if (!role) delete overrides.role;
      return { ...item, overrides };
    });
  }
  const packages = new Map((next.settings.packages ?? []).map((pack) => [pack.id, pack]));
  const roleOf = (item: SuiteItem) => {
    const pack = item.overrides?.packageId ? packages.get(item.overrides.packageId) : undefined;
    return pack ? pack.role : item.overrides?.role;
  };
  const items = next.items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => roleOrder(roleOf(a.item)) - roleOrder(roleOf(b.item)) || a.index - b.index)
    .map(({ item }) => item);
  return { ...next, items };
}

/** Appends one single request step per request; gives the last new step's key and how many were added. */
export function addRequestsToSuite(
  draft: SuiteDraft,
  requests: Pick<TreeRequest, "id" | "collectionId" | "folderId">[],
  _options: { as: "requests" } = { as: "requests" },
): { draft: SuiteDraft; key: string; added: number } {
  const items: SuiteItem[] = requests.map((request) => ({
    id: uuidv4(),
    kind: "request",
    collectionId: request.collectionId,
    folderId: request.folderId,
    requestId: request.id,
    overrides: { assertions: [] },
  }));
  return { draft: { ...draft, items: [...draft.items, ...items] }, key: items.at(-1)?.id ?? "", added: items.length };
}

/** The result of one request in a collection run, as far as the suite's AI panel reads it. */
export interface RunRequestResult {
  requestId: string;
  status: string;
  statusCode?: number;
  error?: { message: string };
  tests?: { name: string; passed: boolean; expected?: unknown; actual?: unknown }[];
  response?: { body?: string };
}
