// Records of a flow and the port and layout helpers the flow editor and its AI panel share.

/** One node of a flow. */
export interface FlowRecord {
  id: string;
  name: string;
  templateId: string;
  /** The node's settings as JSON text; may be absent. */
  configJson?: string;
  x: number;
  y: number;
  outputLabels?: string[];
  category?: string;
  kind?: string;
  tone?: string;
  typeLabel?: string;
  description?: string;
  /** The name of the icon drawn on the node's card. */
  icon?: string;
}

export type FlowNode = FlowRecord;

export interface FlowConnection {
  id: string;
  from: string;
  /** Absent means "output-0". */
  fromPort?: string;
  to: string;
  /** Absent means "input". */
  toPort?: string;
  label?: string;
  tone?: string;
}

export interface Point {
  x: number;
  y: number;
}

export const inputPort = "input";
export const defaultOutputPort = "output-0";

/** Horizontal distance between layout columns and vertical distance between rows. */
export const COLUMN_WIDTH = 210;
export const ROW_HEIGHT = 150;

export function outputPortId(n: number): string {
  return `output-${n < 0 ? 0 : n}`;
}

/**
 * The number of an output port: n for "output-<n>" (0 when n is not a number), 1 for "right", 0 for any
 * other port. With a count the number is limited to 0 .. count - 1.
 */
export function outputPortIndex(port: string, count?: number): number {
  let n = 0;
  if (port.startsWith("output-")) {
    const rest = port.slice("output-".length);
    n = /^\d+$/.test(rest) ? Number(rest) : 0;
  } else if (port === "right") {
    n = 1;
  }
  if (count === undefined) return n;
  return Math.max(0, Math.min(n, count - 1));
}

export interface LayoutItem {
  id: string;
  x: number;
  y: number;
}

export interface LayoutEdge {
  from: string;
  fromPort?: string;
  to: string;
}

const byYThenX = (a: LayoutItem, b: LayoutItem) => a.y - b.y || a.x - b.x;

/**
 * Places items in columns by rank: sources first, each target one column right of its furthest source;
 * items caught in cycles get a column each after the last. Columns are centred on the tallest one.
 */
export function autoLayoutFlow(
  items: LayoutItem[],
  edges: LayoutEdge[],
  origin: Point = { x: 80, y: 80 },
): Map<string, Point> {
  const known = new Map(items.map((item) => [item.id, item]));
  const outgoing = new Map<string, { to: string; port: number }[]>();
  const incoming = new Map<string, number>();
  for (const item of known.keys()) {
    outgoing.set(item, []);
    incoming.set(item, 0);
  }
  for (const edge of edges) {
    if (edge.from === edge.to || !known.has(edge.from) || !known.has(edge.to)) continue;
    outgoing.get(edge.from)!.push({ to: edge.to, port: outputPortIndex(edge.fromPort ?? defaultOutputPort) });
    incoming.set(edge.to, incoming.get(edge.to)! + 1);
  }
  for (const list of outgoing.values()) list.sort((a, b) => a.port - b.port);

  const ordered = [...known.values()].sort(byYThenX);
  const rank = new Map<string, number>();
  const processed: string[] = [];
  const queue = ordered.filter((item) => incoming.get(item.id) === 0).map((item) => item.id);
  const remaining = new Map(incoming);
  for (let head = 0; head < queue.length; head++) {
    const id = queue[head];
    processed.push(id);
    const own = rank.get(id) ?? 0;
    rank.set(id, own);
    for (const { to } of outgoing.get(id)!) {
      rank.set(to, Math.max(rank.get(to) ?? 0, own + 1));
      const left = remaining.get(to)! - 1;
      remaining.set(to, left);
      if (left === 0) queue.push(to);
    }
  }
  let highest = processed.reduce((max, id) => Math.max(max, rank.get(id)!), -1);
  const done = new Set(processed);
  for (const item of ordered) {
    if (done.has(item.id)) continue;
    highest += 1;
    rank.set(item.id, highest);
    processed.push(item.id);
  }

  // Order within a rank: a depth-first visit started from each item in processing order.
  const visitOrder = new Map<string, number>();
  const visit = (start: string) => {
    const stack = [start];
    while (stack.length > 0) {
      const id = stack.pop()!;
      if (visitOrder.has(id)) continue;
      visitOrder.set(id, visitOrder.size);
      const next = outgoing.get(id)!;
      for (let i = next.length - 1; i >= 0; i--) if (!visitOrder.has(next[i].to)) stack.push(next[i].to);
    }
  };
  for (const id of processed) visit(id);

  const ranks: string[][] = [];
  for (const id of processed) (ranks[rank.get(id)!] ??= []).push(id);
  const largest = ranks.reduce((max, ids) => Math.max(max, ids?.length ?? 0), 0);
  const positions = new Map<string, Point>();
  ranks.forEach((ids, r) => {
    if (!ids) return;
    ids.sort((a, b) => visitOrder.get(a)! - visitOrder.get(b)!);
    ids.forEach((id, place) => {
      positions.set(id, {
        x: origin.x + r * COLUMN_WIDTH,
        y: origin.y + ((largest - ids.length) * ROW_HEIGHT) / 2 + place * ROW_HEIGHT,
      });
    });
  });
  return positions;
}

/** The first free place one column to the right of a node, moving down a row at a time (50 rows at most). */
export function freeSlotBeside(node: Point, others: Point[]): Point {
  const x = node.x + COLUMN_WIDTH;
  let y = node.y;
  for (let step = 0; step < 50; step++) {
    const taken = others.some((other) => Math.abs(other.x - x) < COLUMN_WIDTH / 2 && Math.abs(other.y - y) < ROW_HEIGHT / 2);
    if (!taken) break;
    y += ROW_HEIGHT;
  }
  return { x, y };
}
