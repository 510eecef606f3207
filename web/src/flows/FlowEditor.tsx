// The flow editor: the flow list, the canvas and the side panel whose first tab builds with AI.

import { useEffect, useMemo, useRef, useState } from "react";
import { ombrelanClient } from "../api/apiClient";
import { Button } from "../ui/Button";
import { isServerWorkspaceId } from "../ui/workspaceId";
import { createFlowDraftClient, type FlowDraftClient } from "../ai/draftClients";
import { FlowAiPanel, type FlowDraftReview } from "../ai/FlowAiPanel";
import { applyFlowDraft, flowToModelInput } from "../ai/flowDraft";
import { SparklesIcon } from "../ai/icons";
import "../ai/ai.css";
import { canAddTemplate, createNode, getOutputLabels, getOutputTone, nodeTemplate, nodeTemplates } from "./catalogue";
import { FlowCanvas } from "./FlowCanvas";
import { freeSlotBeside, type FlowConnection, type FlowRecord } from "../model/flowModel";
import { useFlowStore } from "./flowStore";
import { wheelScrollsRow } from "./rowWheel";
import "./flows.css";

export const NO_SERVER_WORKSPACE_TEXT = "Build with AI needs a workspace on the server. Sign in and open a team workspace.";
export const NO_EDIT_RIGHT_TEXT = "You need edit access to build flows with AI.";

type Tab = "ai" | "inspector" | "run" | "console";

const tabs: { id: Tab; label: string }[] = [
  { id: "ai", label: "Build with AI" },
  { id: "inspector", label: "Inspector" },
  { id: "run", label: "Run" },
  { id: "console", label: "Console" },
];

const helpers = { createNode, getOutputLabels, getOutputTone };

export interface FlowEditorProps {
  organizationId: string;
  workspaceId: string;
  /** Whether the user may change flows of this workspace. */
  canEdit?: boolean;
  /** The drafting calls; by default those of the cloud client for this organization and workspace. */
  client?: FlowDraftClient;
}

/** A node's settings as indented JSON; "" when it has none (or they are not JSON, which is shown as it is). */
function settingsText(configJson: string | undefined): string {
  const text = configJson?.trim() ?? "";
  if (!text) return "";
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || (typeof value === "object" && Object.keys(value).length === 0)) return "";
    return JSON.stringify(value, null, 2);
  } catch {
    return text;
  }
}

function NodeInspector({ node }: { node: FlowRecord }) {
  const settings = settingsText(node.configJson);
  const description = node.description ?? nodeTemplate(node.templateId)?.description;
  return (
    <dl className="flow-inspector" aria-label="Selected node">
      <dt>Name</dt>
      <dd>{node.name}</dd>
      <dt>Type</dt>
      <dd>{node.typeLabel ?? nodeTemplate(node.templateId)?.typeLabel ?? node.templateId}</dd>
      {description ? (
        <>
          <dt>Does</dt>
          <dd>{description}</dd>
        </>
      ) : null}
      <dt>Settings</dt>
      <dd>{settings ? <pre className="flow-inspector-settings">{settings}</pre> : <span className="workspace-note">None</span>}</dd>
    </dl>
  );
}

/** The inner size of the element `ref` points at, followed while it is shown; none until measured. */
function useViewSize(ref: React.RefObject<HTMLElement | null>): { width: number; height: number } | undefined {
  const [size, setSize] = useState<{ width: number; height: number }>();
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const next = { width: element.clientWidth, height: element.clientHeight };
      setSize((current) => (current?.width === next.width && current.height === next.height ? current : next));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size && size.width > 0 && size.height > 0 ? size : undefined;
}

export function FlowEditor({ organizationId, workspaceId, canEdit = true, client: givenClient }: FlowEditorProps) {
  const { flows, openId, open, add, update } = useFlowStore();
  const flow = flows.find((candidate) => candidate.id === openId) ?? flows[0];
  const [tab, setTab] = useState<Tab>("ai");
  const [draft, setDraft] = useState<{ value: unknown; review: FlowDraftReview } | null>(null);
  const [selectedId, setSelectedId] = useState("");
  const [newTemplate, setNewTemplate] = useState(nodeTemplates[0].id);
  const canvasView = useRef<HTMLDivElement>(null);
  const viewSize = useViewSize(canvasView);

  const client = useMemo(
    () => givenClient ?? createFlowDraftClient(ombrelanClient, () => ({ organizationId, workspaceId })),
    [givenClient, organizationId, workspaceId],
  );
  const preview = useMemo(
    () => (draft === null ? null : applyFlowDraft(draft.value, flow.nodes, flow.connections, helpers)),
    [draft, flow.nodes, flow.connections],
  );
  // The open flow is kept in view in the list, which scrolls: when it is opened or added, and when the
  // list changes its size (a row above the canvas in narrower windows, a column in wider ones).
  const flowList = useRef<HTMLUListElement>(null);
  const listSize = useViewSize(flowList);
  useEffect(() => {
    flowList.current?.querySelector("[aria-current=page]")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [flow.id, flows.length, listSize]);
  useEffect(() => (flowList.current ? wheelScrollsRow(flowList.current) : undefined), []);
  // The canvas too, when its flow is a long row: a drafted chain of steps, fitted, scrolls only sideways.
  useEffect(() => (canvasView.current ? wheelScrollsRow(canvasView.current) : undefined), []);
  // A draft opens from its top left corner.
  useEffect(() => {
    if (draft) canvasView.current?.scrollTo?.(0, 0);
  }, [draft]);
  const disabledReason = !organizationId || !isServerWorkspaceId(workspaceId) ? NO_SERVER_WORKSPACE_TEXT : !canEdit ? NO_EDIT_RIGHT_TEXT : undefined;

  const openFlow = (id: string) => {
    setDraft(null);
    setSelectedId("");
    open(id);
  };
  const addFlow = () => {
    setDraft(null);
    setSelectedId("");
    add();
  };
  const setConnections = (connections: FlowConnection[]) => update(flow.id, { connections });
  // A template the flow may not take again (its Start) gives way to the first one it may take.
  const nodeType = canAddTemplate(newTemplate, flow.nodes)
    ? newTemplate
    : (nodeTemplates.find((template) => canAddTemplate(template.id, flow.nodes))?.id ?? newTemplate);
  const addNode = () => {
    if (!canAddTemplate(nodeType, flow.nodes)) return;
    const last = flow.nodes.at(-1);
    const position = last ? freeSlotBeside(last, flow.nodes) : { x: 80, y: 80 };
    const node = createNode(nodeType, position);
    if (node) update(flow.id, { nodes: [...flow.nodes, node] });
  };
  // While a draft is previewed its cards are the ones shown, drafted ones among them.
  const selected = (preview ? preview.nodes : flow.nodes).find((node) => node.id === selectedId);

  return (
    <div className="flow-editor">
      <nav className="flow-list" aria-label="Flows">
        <ul ref={flowList}>
          {flows.map((item) => (
            <li key={item.id}>
              <button
                type="button"
                className={`flow-list-item${item.id === flow.id ? " flow-list-item-open" : ""}`}
                aria-current={item.id === flow.id ? "page" : undefined}
                title={item.name}
                onClick={() => openFlow(item.id)}
              >
                <span className="flow-list-name">{item.name}</span>
              </button>
            </li>
          ))}
        </ul>
        <Button onClick={addFlow}>New flow</Button>
      </nav>
      <div className="flow-main">
        <div className="flow-toolbar">
          <input
            aria-label="Flow name"
            value={flow.name}
            disabled={preview !== null}
            onChange={(event) => update(flow.id, { name: event.target.value })}
          />
          <select aria-label="Node type" value={nodeType} onChange={(event) => setNewTemplate(event.target.value)} disabled={preview !== null}>
            {nodeTemplates.map((template) => (
              <option key={template.id} value={template.id} disabled={!canAddTemplate(template.id, flow.nodes)}>
                {template.label}
              </option>
            ))}
          </select>
          <Button onClick={addNode} disabled={preview !== null}>
            Add node
          </Button>
          {preview ? <span className="flow-preview-note">Reviewing a draft: keep or discard it to edit the flow.</span> : null}
        </div>
        <div className="flow-canvas-scroll" ref={canvasView}>
          <FlowCanvas
            nodes={preview ? preview.nodes : flow.nodes}
            connections={preview ? preview.connections : flow.connections}
            draft={preview ? { nodeStates: preview.nodeStates, linkStates: preview.linkStates } : undefined}
            view={viewSize}
            fit={preview !== null}
            selectedId={selectedId}
            onSelect={setSelectedId}
            onMove={(id, x, y) => update(flow.id, { nodes: flow.nodes.map((node) => (node.id === id ? { ...node, x, y } : node)) })}
            onDelete={(id) => {
              update(flow.id, {
                nodes: flow.nodes.filter((node) => node.id !== id),
                connections: flow.connections.filter((c) => c.from !== id && c.to !== id),
              });
              if (selectedId === id) setSelectedId("");
            }}
            onConnect={(connection) => setConnections([...flow.connections, connection])}
          />
        </div>
      </div>
      <aside className="flow-side">
        <div role="tablist" aria-label="Flow panels" className="flow-tabs">
          {tabs.map((item) => (
            <button
              key={item.id}
              type="button"
              role="tab"
              aria-selected={tab === item.id}
              className={`flow-tab${tab === item.id ? " flow-tab-active" : ""}`}
              onClick={() => setTab(item.id)}
            >
              {item.id === "ai" ? <SparklesIcon /> : null} {item.label}
            </button>
          ))}
        </div>
        <div role="tabpanel" className="flow-tab-panel">
          {tab === "ai" ? (
            <FlowAiPanel
              key={flow.id}
              client={client}
              counts={preview?.counts}
              currentFlowJson={() => flowToModelInput(flow.name, flow.nodes, flow.connections, getOutputLabels)}
              disabledReason={disabledReason}
              draftActive={preview !== null}
              review={draft?.review}
              editing={flow.nodes.length > 0}
              onDraft={(value, review) => setDraft({ value, review })}
              onKeep={() => {
                if (!preview) return;
                update(flow.id, { nodes: preview.kept.nodes, connections: preview.kept.connections });
                setDraft(null);
              }}
              onDiscard={() => setDraft(null)}
            />
          ) : tab === "inspector" ? (
            selected ? (
              <NodeInspector node={selected} />
            ) : (
              <p className="workspace-note">Select a node to see it here.</p>
            )
          ) : (
            <p className="workspace-note">{tab === "run" ? "Running flows is not available here." : "Nothing has run yet."}</p>
          )}
        </div>
      </aside>
    </div>
  );
}
