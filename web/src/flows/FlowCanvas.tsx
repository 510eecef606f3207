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
}

const portY = (index: number) => 24 + index * PORT_GAP;

export function FlowCanvas({ nodes, connections, draft, selectedId, onSelect, onMove, onDelete, onConnect }: FlowCanvasProps) {
  const readOnly = draft !== undefined;
  const [pending, setPending] = useState<{ from: string; port: string } | null>(null);
  const drag = useRef<{ id: string; dx: number; dy: number } | null>(null);
  const byId = new Map(nodes.map((node) => [node.id, node]));
  const width = Math.max(800, ...nodes.map((node) => node.x + CARD_WIDTH + 80));
  const height = Math.max(500, ...nodes.map((node) => node.y + CARD_HEIGHT + 120));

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

  return (
    <div
      className={`flow-canvas${readOnly ? " flow-canvas-preview" : ""}`}
      style={{ width, height }}
      onPointerMove={(event) => {
        const moving = drag.current;
        if (!moving || readOnly) return;
        const box = event.currentTarget.getBoundingClientRect();
        onMove(moving.id, Math.round(event.clientX - box.left - moving.dx), Math.round(event.clientY - box.top - moving.dy));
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
              drag.current = { id: node.id, dx: event.clientX - box.left, dy: event.clientY - box.top };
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
              <span className="flow-node-name" title={node.name}>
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
}
