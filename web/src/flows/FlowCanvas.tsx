// The flow canvas: node cards at their positions and the links between their ports. While a draft is
// previewed every card and link carries its draft state and the canvas cannot be changed.

import { useRef, useState } from "react";
import { v4 as uuidv4 } from "uuid";
import type { DraftLinkState, DraftNodeState } from "../ai/flowDraft";
import { getOutputLabels, getOutputTone, isTrigger } from "./catalogue";
import { defaultOutputPort, outputPortId, outputPortIndex, type FlowConnection, type FlowRecord } from "../model/flowModel";

export const CARD_WIDTH = 168;
const CARD_HEIGHT = 72;
const PORT_GAP = 18;
/** Room kept right of and below the last card when a flow is fitted to the view. */
const FIT_MARGIN = 40;
/** How large a card's name is drawn, at full size. */
export const NODE_NAME_PX = 14;
/** How small a fitted flow's names may get on the screen before the flow stops shrinking and scrolls. */
export const MIN_NAME_PX = 8;
/** The least scale of a fitted flow: its names stay at least `MIN_NAME_PX` high (0.58 for 14 px names). */
export const MIN_FIT_SCALE = Math.ceil((MIN_NAME_PX / NODE_NAME_PX) * 100) / 100;

export interface FlowCanvasProps {
  nodes: FlowRecord[];
  connections: FlowConnection[];
  /** Set while a draft is previewed: the canvas is read-only then. */
  draft?: { nodeStates: Map<string, DraftNodeState>; linkStates: Map<string, DraftLinkState> };
  selectedId: string;
  onSelect: (id: string) => void;
  onMove: (id: string, x: number, y: number) => void;
  onDelete: (id: string) => void;
  onConnect: (connection: FlowConnection) => void;
  /** The inner size of the view the canvas scrolls in, once known: the canvas fills it at least. */
  view?: { width: number; height: number };
  /** Scale the flow down (never up) to show it whole in the view, as far as its names stay readable. */
  fit?: boolean;
}

/** How far the cards of `nodes` reach to the right and down, with the fitted margin. */
function fittedExtent(nodes: Pick<FlowRecord, "x" | "y">[]): { right: number; bottom: number } {
  return {
    right: Math.max(0, ...nodes.map((node) => node.x)) + CARD_WIDTH + FIT_MARGIN,
    bottom: Math.max(0, ...nodes.map((node) => node.y)) + CARD_HEIGHT + FIT_MARGIN,
  };
}

/**
 * The scale at which every card of `nodes` lies inside a view of the given size (a pixel to spare, so
 * that no scroll bar comes), never above 1 and never below `MIN_FIT_SCALE`: a flow too large for that
 * is shown at the least scale and scrolls.
 */
export function fitScale(nodes: Pick<FlowRecord, "x" | "y">[], view: { width: number; height: number }): number {
  if (nodes.length === 0 || view.width <= 1 || view.height <= 1) return 1;
  const { right, bottom } = fittedExtent(nodes);
  return Math.max(MIN_FIT_SCALE, Math.min(1, (view.width - 1) / right, (view.height - 1) / bottom));
}

const portY = (index: number) => 24 + index * PORT_GAP;

export function FlowCanvas({ nodes, connections, draft, selectedId, onSelect, onMove, onDelete, onConnect, view, fit = false }: FlowCanvasProps) {
  const readOnly = draft !== undefined;
  const [pending, setPending] = useState<{ from: string; port: string } | null>(null);
  const drag = useRef<{ id: string; dx: number; dy: number } | null>(null);
  const byId = new Map(nodes.map((node) => [node.id, node]));
  // Room to the right of and below the cards to move them to (a margin only, when fitted: nothing moves
  // then); at least the view less a pixel, so that a canvas with room to spare brings no scroll bars.
  const [right, below] = fit ? [FIT_MARGIN, FIT_MARGIN] : [80, 120];
  const width = Math.max(view ? view.width - 1 : 800, ...nodes.map((node) => node.x + CARD_WIDTH + right));
  const height = Math.max(view ? view.height - 1 : 500, ...nodes.map((node) => node.y + CARD_HEIGHT + below));
  const scale = fit && view ? fitScale(nodes, view) : 1;

  const connectTo = (target: FlowRecord) => {
    if (!pending || readOnly || pending.from === target.id || isTrigger(target)) return;
    const source = byId.get(pending.from);
    setPending(null);
    if (!source) return;
    if (connections.some((c) => c.from === source.id && (c.fromPort ?? defaultOutputPort) === pending.port && c.to === target.id)) return;
    onConnect({
      id: `edge:${source.id}:${pending.port}:${target.id}:${uuidv4()}`,
      from: source.id,
      fromPort: pending.port,
      to: target.id,
      toPort: "input",
      tone: getOutputTone(source, pending.port),
    });
  };

  // Scaled down, the canvas takes only the room of its scaled cards: the view shows it whole without
  // scroll bars when it fits at a readable scale, and scrolls to the rest when it does not.
  const scaled = scale < 1;
  const canvas = (
    <div
      className={`flow-canvas${readOnly ? " flow-canvas-preview" : ""}`}
      style={{ width, height, transform: scaled ? `scale(${scale})` : undefined }}
      onPointerMove={(event) => {
        const moving = drag.current;
        if (!moving || readOnly) return;
        const box = event.currentTarget.getBoundingClientRect();
        onMove(
          moving.id,
          Math.round((event.clientX - box.left) / scale - moving.dx),
          Math.round((event.clientY - box.top) / scale - moving.dy),
        );
      }}
      onPointerUp={() => (drag.current = null)}
      onPointerLeave={() => (drag.current = null)}
    >
      <svg className="flow-links" width={width} height={height} aria-hidden="true">
        {connections.map((connection) => {
          const source = byId.get(connection.from);
          const target = byId.get(connection.to);
          if (!source || !target) return null;
          const index = outputPortIndex(connection.fromPort ?? defaultOutputPort, getOutputLabels(source).length);
          const x1 = source.x + CARD_WIDTH;
          const y1 = source.y + portY(index);
          const x2 = target.x;
          const y2 = target.y + portY(0);
          const mid = (x1 + x2) / 2;
          return (
            <path
              key={connection.id}
              className={`flow-link flow-link-${connection.tone ?? "teal"}`}
              data-connection-id={connection.id}
              data-draft={draft?.linkStates.get(connection.id)}
              d={`M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`}
            />
          );
        })}
      </svg>
      {nodes.map((node) => {
        const labels = getOutputLabels(node);
        return (
          <div
            key={node.id}
            className={`flow-node flow-node-${node.tone ?? "teal"}${node.id === selectedId ? " flow-node-selected" : ""}`}
            data-node-id={node.id}
            data-template-id={node.templateId}
            data-draft={draft?.nodeStates.get(node.id)}
            style={{ left: node.x, top: node.y, width: CARD_WIDTH, minHeight: CARD_HEIGHT }}
            onClick={() => onSelect(node.id)}
            onPointerDown={(event) => {
              if (readOnly || (event.target as HTMLElement).closest("button")) return;
              const box = event.currentTarget.getBoundingClientRect();
              drag.current = { id: node.id, dx: (event.clientX - box.left) / scale, dy: (event.clientY - box.top) / scale };
            }}
          >
            {isTrigger(node) ? null : (
              <button
                type="button"
                className="flow-port flow-port-input"
                aria-label={`Connect to ${node.name}`}
                disabled={readOnly || !pending}
                onClick={() => connectTo(node)}
              />
            )}
            <div className="flow-node-head">
              <span className="flow-node-icon" data-icon={node.icon} aria-hidden="true" />
              <span className="flow-node-name" title={node.name} style={{ fontSize: NODE_NAME_PX }}>
                {node.name}
              </span>
              <button type="button" className="flow-node-delete" aria-label={`Delete ${node.name}`} disabled={readOnly} onClick={() => onDelete(node.id)}>
                ×
              </button>
            </div>
            <div className="flow-node-type">{node.typeLabel ?? node.templateId}</div>
            {labels.map((label, index) => (
              <button
                key={index}
                type="button"
                className={`flow-port flow-port-output${pending?.from === node.id && pending.port === outputPortId(index) ? " flow-port-pending" : ""}`}
                style={{ top: portY(index) - 6 }}
                aria-label={`Connect ${node.name}: ${label}`}
                title={label}
                disabled={readOnly}
                onClick={() => setPending({ from: node.id, port: outputPortId(index) })}
              />
            ))}
          </div>
        );
      })}
    </div>
  );
  if (!scaled) return canvas;
  // The holder is as large as the scaled cards and their margin: inside the view when they fit in it,
  // else larger, so that the view scrolls to every card.
  const extent = fittedExtent(nodes);
  const shown = (size: number, content: number, room: number) => Math.floor(Math.max(content * scale, Math.min(size * scale, room - 1)));
  return (
    <div
      className="flow-canvas-fit"
      style={{ width: shown(width, extent.right, view!.width), height: shown(height, extent.bottom, view!.height) }}
    >
      {canvas}
    </div>
  );
}
