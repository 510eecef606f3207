// A page of the browser tests only (never part of the built app): mounts one screen of collection sync
// or AI drafting, chosen by the address, with the app's own providers, clients and frame sync. The
// test sets the session, the server address and the desktop bridge before the page loads.

import { StrictMode, Suspense, useEffect, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider, useQuery, useQueryClient } from "@tanstack/react-query";
import { collectionApi, ombrelanClient } from "../../api/apiClient";
import { createQueryClient } from "../../api/queryClient";
import type { SyncHealthBadge } from "../../ui/frameSyncSlot";
import { LazyFrameSync } from "../../sync/frame/lazyFrameSync";
import { ModuleRail } from "../../app/ModuleRail";
import { moduleRegistry } from "../../app/modules";
import { createFlowDraftClient, createSuiteDraftClient } from "../../ai/draftClients";
import { applyFlowDraft, flowToModelInput, type FlowDraftPreview } from "../../ai/flowDraft";
import { FlowAiPanel, type FlowDraftReview } from "../../ai/FlowAiPanel";
import { SuiteAiPanel } from "../../ai/SuiteAiPanel";
import { SuiteAiSession } from "../../ai/suiteAiSession";
import { applySuiteChange, suiteToModelInput } from "../../ai/suiteDraft";
import type { FlowConnection, FlowNode, Point } from "../../model/flowModel";
import { AppSyncDialogServices } from "../../sync/dialog/appDialogServices";
import { GitSyncButton } from "../../sync/dialog/GitSyncButton";
import { SyncSettingsTab } from "../../sync/health/SyncSettingsTab";
import type { SuiteDraft, SuiteTree } from "../../model/suiteModel";
import "../../styles.css";

const params = new URLSearchParams(window.location.search);
const organizationId = params.get("org") ?? "";
const workspaceId = params.get("ws") ?? "";
const collectionId = params.get("collection") ?? "";
const scope = () => ({ organizationId, workspaceId });

/** The main layout's frame sync and rail, around one screen. */
function Frame({ children }: { children: React.ReactNode }) {
  const [badge, setBadge] = useState<SyncHealthBadge | null>(null);
  return (
    <div className="main-layout">
      <Suspense fallback={null}>
        <LazyFrameSync organizationId={organizationId} workspaceId={workspaceId} onBadge={setBadge} />
      </Suspense>
      <ModuleRail modules={moduleRegistry} active="collections" collectionsBadge={badge} onSelect={() => {}} />
      <main className="app-main">{children}</main>
    </div>
  );
}

/** A collection's settings view as far as sync goes: its requests and the sync button. */
function CollectionScreen() {
  const queryClient = useQueryClient();
  const requests = useQuery({
    queryKey: ["ombrelan", "requests", collectionId],
    queryFn: async () => (await collectionApi.listRequests({ collectionId })).requests,
  });
  return (
    <section aria-label="Collection">
      <ul aria-label="Requests">
        {(requests.data ?? []).map((request) => (
          <li key={request.id}>
            {request.name} {request.url}
          </li>
        ))}
      </ul>
      <AppSyncDialogServices>
        <GitSyncButton
          collectionId={collectionId}
          collectionName={params.get("name") ?? ""}
          organizationId={organizationId}
          workspaceId={workspaceId}
          onChanged={() => void queryClient.invalidateQueries({ queryKey: ["ombrelan", "requests", collectionId] })}
        />
      </AppSyncDialogServices>
    </section>
  );
}

function SettingsScreen() {
  return <SyncSettingsTab organizationId={organizationId} workspaces={[{ id: workspaceId, name: "Team" }]} activeWorkspaceId={workspaceId} />;
}

// The flow editor's side of the panel: the flow, a draft previewed over it, Keep and Discard.
let nodeSerial = 0;
const flowHelpers = {
  createNode: (templateId: string, position: Point): FlowNode | undefined =>
    ["http", "slack", "delay"].includes(templateId)
      ? { id: `node:${templateId}:${++nodeSerial}`, name: `${templateId} step`, templateId, ...position }
      : undefined,
  getOutputLabels: () => ["Success"],
  getOutputTone: () => "teal",
};

function FlowScreen() {
  const [nodes, setNodes] = useState<FlowNode[]>([{ id: "login", name: "Log in", templateId: "http", x: 80, y: 80, configJson: '{"url":"/login"}' }]);
  const [connections, setConnections] = useState<FlowConnection[]>([]);
  const [preview, setPreview] = useState<FlowDraftPreview<FlowNode> | null>(null);
  const [review, setReview] = useState<FlowDraftReview>();
  const [client] = useState(() => createFlowDraftClient(ombrelanClient, scope));
  const shown = preview?.nodes ?? nodes;
  return (
    <div className="flow-screen">
      <ul aria-label="Flow">
        {shown.map((node) => (
          <li key={node.id} data-state={preview?.nodeStates.get(node.id) ?? ""}>
            {node.name}
          </li>
        ))}
      </ul>
      <FlowAiPanel
        client={client}
        counts={preview?.counts}
        currentFlowJson={() => flowToModelInput("Orders", nodes, connections, flowHelpers.getOutputLabels)}
        draftActive={preview !== null}
        review={review}
        editing={nodes.length > 0}
        onDraft={(draft, drafted) => {
          setPreview(applyFlowDraft(draft, nodes, connections, flowHelpers));
          setReview(drafted);
        }}
        onKeep={() => {
          if (!preview) return;
          setNodes(preview.kept.nodes);
          setConnections(preview.kept.connections);
          setPreview(null);
        }}
        onDiscard={() => setPreview(null)}
      />
    </div>
  );
}

const suiteTree: SuiteTree = {
  collections: [{ id: "bank", name: "Bank" }],
  folders: [],
  requests: [
    { id: "login", name: "Log in", method: "POST", url: "/login", collectionId: "bank" },
    { id: "balance", name: "Balance", method: "GET", url: "/balance", collectionId: "bank" },
  ],
  flows: [],
};

// The suite editor's side of the panel: its unsaved draft, and the offered changes that live with it.
// Each change is applied to the suite as the one before left it.
function SuiteScreen() {
  const [suite, setSuite] = useState<SuiteDraft>({ name: "Smoke", settings: {}, items: [] });
  const latest = useRef(suite);
  const [session] = useState(() => new SuiteAiSession());
  const [client] = useState(() => createSuiteDraftClient(ombrelanClient, scope));
  useEffect(
    () =>
      session.attach((change) => {
        const applied = applySuiteChange(latest.current, change, suiteTree);
        if (applied.problem) return applied.problem;
        latest.current = applied.draft;
        setSuite(applied.draft);
        return "";
      }),
    [session],
  );
  return (
    <div className="suite-screen">
      <ol aria-label="Suite steps">
        {suite.items.map((item) => (
          <li key={item.id}>
            {suiteTree.requests.find((request) => request.id === item.requestId)?.name ?? item.kind}
            {item.overrides?.role ? ` (${item.overrides.role})` : ""}
            {item.overrides?.assertions?.length ? ` · ${item.overrides.assertions.length} check` : ""}
            {item.overrides?.captures?.length ? ` · saves ${item.overrides.captures.map((c) => c.variable).join(", ")}` : ""}
          </li>
        ))}
      </ol>
      <SuiteAiPanel
        client={client}
        disabledReason=""
        draft={suite}
        tree={suiteTree}
        suiteJson={() => suiteToModelInput(latest.current, suiteTree)}
        session={session}
      />
    </div>
  );
}

const screens: Record<string, () => React.ReactNode> = {
  collection: CollectionScreen,
  settings: SettingsScreen,
  flow: FlowScreen,
  suite: SuiteScreen,
};

function Page() {
  const [queryClient] = useState(createQueryClient);
  const Screen = screens[params.get("screen") ?? ""] ?? (() => <p>Unknown screen</p>);
  return (
    <QueryClientProvider client={queryClient}>
      <Frame>
        <Screen />
      </Frame>
    </QueryClientProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
