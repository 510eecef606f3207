// The open flow as the model reads it, and the merge of a drafted flow into it for the preview.

import { v4 as uuidv4 } from "uuid";
import {
  autoLayoutFlow,
  defaultOutputPort,
  freeSlotBeside,
  inputPort,
  outputPortId,
  outputPortIndex,
  type FlowConnection,
  type FlowNode,
  type Point,
} from "../model/flowModel";

type JsonObject = Record<string, unknown>;

const isObject = (value: unknown): value is JsonObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** A node's stored configuration: its JSON text when that is an object, else {}. */
function storedConfig(configJson: string | undefined): JsonObject {
  if (!configJson) return {};
  try {
    const parsed: unknown = JSON.parse(configJson);
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

/** The configuration the model sees: members beginning "__" are the editor's own. */
function visibleConfig(configJson: string | undefined): JsonObject {
  return Object.fromEntries(Object.entries(storedConfig(configJson)).filter(([key]) => !key.startsWith("__")));
}

export function flowToModelInput(
  name: string,
  nodes: FlowNode[],
  connections: FlowConnection[],
  getOutputLabels: (node: FlowNode) => string[],
): string {
  const byId = new Map(nodes.map((node) => [node.id, node]));
  const links = [];
  for (const connection of connections) {
    const source = byId.get(connection.from);
    if (!source || !byId.has(connection.to)) continue;
    const output = outputPortIndex(connection.fromPort ?? defaultOutputPort, getOutputLabels(source).length);
    links.push(
      connection.label
        ? { from: connection.from, label: connection.label, output, to: connection.to }
        : { from: connection.from, output, to: connection.to },
    );
  }
  return JSON.stringify({
    name,
    summary: "",
    nodes: nodes.map((node) => ({
      config: visibleConfig(node.configJson),
      existingId: node.id,
      name: node.name,
      ref: node.id,
      templateId: node.templateId,
    })),
    links,
  });
}

export interface AiFlowDraftNode {
  ref: string;
  existingId?: string;
  templateId: string;
  name: string;
  config: JsonObject;
}

export interface AiFlowDraftLink {
  from: string;
  to: string;
  output: number;
  label?: string;
}

export interface AiFlowDraft {
  summary?: string;
  nodes: AiFlowDraftNode[];
  links: AiFlowDraftLink[];
  removeNodeIds?: string[];
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** Reads a drafted flow as the model wrote it; members of the wrong kind count as absent. */
export function readFlowDraft(value: unknown): AiFlowDraft {
  const draft = isObject(value) ? value : {};
  const list = (member: unknown) => (Array.isArray(member) ? member.filter(isObject) : []);
  return {
    summary: text(draft.summary),
    nodes: list(draft.nodes).map((node) => ({
      ref: text(node.ref),
      existingId: typeof node.existingId === "string" && node.existingId !== "" ? node.existingId : undefined,
      templateId: text(node.templateId),
      name: text(node.name),
      config: isObject(node.config) ? node.config : {},
    })),
    links: list(draft.links).map((link) => {
      const output = typeof link.output === "number" && Number.isFinite(link.output) ? Math.trunc(link.output) : 0;
      return { from: text(link.from), to: text(link.to), output: Math.max(0, output), label: text(link.label) || undefined };
    }),
    removeNodeIds: Array.isArray(draft.removeNodeIds) ? draft.removeNodeIds.filter((id) => typeof id === "string") : [],
  };
}

/** Equal when every member of either has the same JSON text in both, missing or null counting as "". */
function sameConfig(a: JsonObject, b: JsonObject): boolean {
  const textOf = (value: unknown) => JSON.stringify(value === undefined || value === null ? "" : value);
  return [...new Set([...Object.keys(a), ...Object.keys(b)])].every((key) => textOf(a[key]) === textOf(b[key]));
}

export type DraftNodeState = "added" | "changed" | "removed";
export type DraftLinkState = "added" | "removed";

export interface FlowDraftHelpers<N extends FlowNode> {
  createNode: (templateId: string, position: Point) => N | undefined;
  getOutputLabels: (node: N) => string[];
  getOutputTone: (node: N, port: string) => string;
}

export interface FlowDraftPreview<N extends FlowNode> {
  nodes: N[];
  connections: FlowConnection[];
  kept: { nodes: N[]; connections: FlowConnection[] };
  nodeStates: Map<string, DraftNodeState>;
  linkStates: Map<string, DraftLinkState>;
  counts: { added: number; changed: number; removed: number };
}

export function applyFlowDraft<N extends FlowNode>(
  draftValue: unknown,
  nodes: N[],
  connections: FlowConnection[],
  helpers: FlowDraftHelpers<N>,
): FlowDraftPreview<N> {
  const draft = readFlowDraft(draftValue);
  const replacing = (draft.removeNodeIds?.length ?? 0) > 0 || draft.nodes.some((node) => node.existingId !== undefined);
  const flowNodes = new Map(nodes.map((node) => [node.id, node]));
  const refs = new Map<string, string>();
  const result: N[] = [];
  const resultById = new Map<string, N>();
  const nodeStates = new Map<string, DraftNodeState>();
  const place = (node: N) => {
    result.push(node);
    resultById.set(node.id, node);
  };

  // Draft nodes that stand for nodes of the flow: kept, with the draft's name and settings when they differ.
  const fresh: AiFlowDraftNode[] = [];
  for (const draftNode of draft.nodes) {
    const existing = draftNode.existingId === undefined ? undefined : flowNodes.get(draftNode.existingId);
    if (!existing) {
      fresh.push(draftNode);
      continue;
    }
    refs.set(draftNode.ref, existing.id);
    if (resultById.has(existing.id)) continue; // named twice: the node is kept once
    // A draft that leaves a node's name out keeps the node's own; the node keeps its template, and the
    // draft's settings are laid over its stored ones. It has changed only when that gives other values.
    const name = draftNode.name || existing.name;
    const stored = storedConfig(existing.configJson);
    const config = { ...stored, ...draftNode.config };
    if (name !== existing.name || !sameConfig(stored, config)) {
      place({ ...existing, name, configJson: JSON.stringify(config) });
      nodeStates.set(existing.id, "changed");
    } else {
      place(existing);
    }
  }

  const layout = autoLayoutFlow(
    draft.nodes.map((node, index) => ({ id: node.ref, x: 0, y: index })),
    draft.links.map((link) => ({ from: link.from, fromPort: outputPortId(link.output), to: link.to })),
    { x: 80, y: 80 },
  );

  for (const draftNode of fresh) {
    let position: Point;
    if (!replacing) {
      position = layout.get(draftNode.ref) ?? { x: 80, y: 80 };
    } else {
      const others: Point[] = [...result, ...nodes];
      const feeding = draft.links.find((link) => link.to === draftNode.ref);
      const sourceId = feeding ? refs.get(feeding.from) : undefined;
      const source = sourceId === undefined ? undefined : resultById.get(sourceId);
      const rightmost = Math.max(0, ...result.map((node) => node.x));
      position = freeSlotBeside(source ?? { x: rightmost, y: 80 }, others);
    }
    const created = helpers.createNode(draftNode.templateId, position);
    if (!created) continue; // unknown template: left out, and so are its links
    const node: N = { ...created, configJson: JSON.stringify(draftNode.config), name: draftNode.name || created.name };
    refs.set(draftNode.ref, node.id);
    place(node);
    nodeStates.set(node.id, "added");
  }

  const allNodes = new Map<string, N>([...nodes.map((node) => [node.id, node] as const), ...resultById]);
  const linked: FlowConnection[] = [];
  const reused = new Set<FlowConnection>();
  const linkStates = new Map<string, DraftLinkState>();
  for (const link of draft.links) {
    const from = refs.get(link.from);
    const to = refs.get(link.to);
    if (from === undefined || to === undefined) continue;
    const same = connections.find(
      (c) => c.from === from && c.to === to && outputPortIndex(c.fromPort ?? defaultOutputPort) === link.output,
    );
    if (same) {
      if (!reused.has(same)) linked.push(same);
      reused.add(same);
      continue;
    }
    const port = outputPortId(link.output);
    const connection: FlowConnection = {
      id: `edge:${from}:${port}:${to}:${uuidv4()}`,
      from,
      fromPort: port,
      to,
      toPort: inputPort,
      label: link.label,
      tone: helpers.getOutputTone(allNodes.get(from)!, port),
    };
    if (!connection.label) delete connection.label;
    linked.push(connection);
    linkStates.set(connection.id, "added");
  }

  let keptNodes: N[];
  let keptConnections: FlowConnection[];
  let removedNodes: N[] = [];
  let removedConnections: FlowConnection[] = [];
  if (replacing) {
    keptNodes = result;
    keptConnections = linked;
    removedNodes = nodes.filter((node) => !resultById.has(node.id));
    removedConnections = connections.filter((connection) => !reused.has(connection));
    for (const node of removedNodes) nodeStates.set(node.id, "removed");
    for (const connection of removedConnections) linkStates.set(connection.id, "removed");
  } else {
    keptNodes = [...nodes, ...result];
    keptConnections = [...connections, ...linked.filter((connection) => !reused.has(connection))];
  }

  const states = [...nodeStates.values()];
  return {
    nodes: [...keptNodes, ...removedNodes],
    connections: [...keptConnections, ...removedConnections],
    kept: { nodes: keptNodes, connections: keptConnections },
    nodeStates,
    linkStates,
    counts: {
      added: states.filter((state) => state === "added").length,
      changed: states.filter((state) => state === "changed").length,
      removed: removedNodes.length,
    },
  };
}
