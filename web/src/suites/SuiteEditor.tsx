// The suite editor: the workspace's collections to pick requests from, and the suite's steps with an
// "Edit" tab and an "AI" tab on the right.

import { useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { clientKind, collectionApi, ombrelanClient } from "../api/apiClient";
import { apiErrorMessage } from "../api/errors";
import { Button } from "../ui/Button";
import { LoadFailure } from "../ui/LoadFailure";
import { isServerWorkspaceId } from "../ui/workspaceId";
import { createSuiteDraftClient } from "../ai/draftClients";
import { SparklesIcon } from "../ai/icons";
import { SuiteAiPanel } from "../ai/SuiteAiPanel";
import { applySuiteChange, suiteToModelInput, type AiSuiteChange } from "../ai/suiteDraft";
import "../ai/ai.css";
import { useFlowStore } from "../flows/flowStore";
import type { Folder, Request } from "../gen/ombrelan/v1/ombrelan_pb";
import { assertionLabel, createAssertionLabels, type Assertion } from "../model/assertions";
import {
  addRequestsToSuite,
  requestBadge,
  setStepRole,
  stepDisplayName,
  stepRole,
  suiteSteps,
  type SuiteRole,
  type SuiteStep,
  type SuiteTree,
} from "../model/suiteModel";
import { createRequestSaves } from "./requestSaves";
import { useSuiteStore } from "./suiteStore";
import { coverageRequestsKey, useWorkspaceTree } from "./suiteTree";
import "./suites.css";

export const VIEW_ONLY_TEXT = "You can view this suite but not change it.";
export const NO_WORKSPACE_TEXT = "Sign in to a workspace to use AI.";
/** A check to save on its request whose save got no answer of the server's. */
export const SAVE_CHECK_FAILED_TEXT = "Could not save the check on the request.";

type Mapping = Record<string, unknown>;
const mapping = (value: unknown): Mapping =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Mapping) : {};

/** The request's settings text with `assertion` appended to its checks, every other member as stored. */
export function settingsWithCheck(settingsJson: string, assertion: Assertion): string {
  let document: Mapping = {};
  try {
    document = mapping(JSON.parse(settingsJson || "{}"));
  } catch {
    document = {};
  }
  const http = mapping(document.http);
  const checks = Array.isArray(http.assertions) ? http.assertions : [];
  return JSON.stringify({ ...document, http: { ...http, assertions: [...checks, assertion] } });
}

function TreeFolder({
  folder,
  folders,
  requests,
  picked,
  onPick,
}: {
  folder: Folder | null;
  folders: Folder[];
  requests: Request[];
  picked: Set<string>;
  onPick: (id: string, on: boolean) => void;
}) {
  const parentId = folder?.id ?? "";
  const childFolders = folders.filter((candidate) => candidate.parentId === parentId);
  const childRequests = requests.filter((request) => request.folderId === parentId);
  return (
    <ul className="suite-tree">
      {childFolders.map((child) => (
        <li key={child.id}>
          <span className="suite-tree-folder">{child.name}</span>
          <TreeFolder folder={child} folders={folders} requests={requests} picked={picked} onPick={onPick} />
        </li>
      ))}
      {childRequests.map((request) => (
        <li key={request.id}>
          <label>
            <input type="checkbox" checked={picked.has(request.id)} onChange={(event) => onPick(request.id, event.target.checked)} />{" "}
            <span className="request-badge">{requestBadge(request).text}</span> {request.name}
          </label>
        </li>
      ))}
    </ul>
  );
}

function stepChecks(step: SuiteStep): Assertion[] {
  if (step.pack) return [...step.members.flatMap((member) => member.overrides?.assertions ?? []), ...(step.pack.assertions ?? [])];
  return step.item?.overrides?.assertions ?? [];
}

export interface SuiteEditorProps {
  organizationId: string;
  workspaceId: string;
  /** Whether the user may change this suite. */
  canEdit?: boolean;
}

export function SuiteEditor({ organizationId, workspaceId, canEdit = true }: SuiteEditorProps) {
  const queryClient = useQueryClient();
  const { draft, unsaved, change, ai: session } = useSuiteStore();
  const flows = useFlowStore((s) => s.flows);
  const workspace = useWorkspaceTree(organizationId, workspaceId);
  const [tab, setTab] = useState<"edit" | "ai">("edit");
  const [picked, setPicked] = useState<Set<string>>(new Set());

  const tree: SuiteTree = useMemo(
    () => ({
      collections: workspace.collections,
      folders: workspace.folders,
      requests: workspace.requests,
      flows: flows.map((flow) => ({ id: flow.id, name: flow.name })),
    }),
    [workspace.collections, workspace.folders, workspace.requests, flows],
  );
  // Keep all applies changes one after another: each must see the draft and tree left by the last.
  const latestTree = useRef(tree);
  latestTree.current = tree;

  const client = useMemo(
    () => createSuiteDraftClient(ombrelanClient, () => ({ organizationId, workspaceId })),
    [organizationId, workspaceId],
  );
  const disabledReason = !canEdit ? VIEW_ONLY_TEXT : !organizationId || !isServerWorkspaceId(workspaceId) ? NO_WORKSPACE_TEXT : "";

  const [saveEdited] = useState(() =>
    createRequestSaves({
      loaded: (id) => latestTree.current.requests.find((candidate) => candidate.id === id) as Request | undefined,
      save: async (request, expectedVersion) =>
        (await collectionApi.saveRequest({ request, expectedVersion, client: clientKind() })).request,
      reload: (collectionId) => queryClient.invalidateQueries({ queryKey: coverageRequestsKey(collectionId) }),
    }),
  );

  // Applies one kept change to the suite as the last one left it. A check to save on its request is
  // saved at once (a failed save rejects with its text, and the panel lets the user try it again);
  // any other change is applied here and now, so that "Keep all" applies many in one go.
  const [labels] = useState(createAssertionLabels);
  const [onApply] = useState(() => (suiteChange: AiSuiteChange): string | Promise<string> => {
    const applied = applySuiteChange(useSuiteStore.getState().draft, suiteChange, latestTree.current, labels);
    if (applied.problem) return applied.problem;
    if (applied.saveToRequest) {
      const { request, assertion } = applied.saveToRequest;
      return saveEdited(request.id, (stored) => ({ ...stored, settingsJson: settingsWithCheck(stored.settingsJson, assertion) })).catch(
        (error: unknown) => {
          throw new Error(apiErrorMessage(error, SAVE_CHECK_FAILED_TEXT));
        },
      );
    }
    useSuiteStore.getState().change(applied.draft);
    return "";
  });
  // The suite's kept changes are applied here while this editor is on the screen and knows the
  // collections; a "Keep all" still running when it goes waits for the next one, and one that finds
  // the collections not loaded (yet, or not at all) waits for them: the AI tab says so, and the page
  // loads them again by itself until they are there. Collections from the cache that the page loads
  // again as it opens are waited for too: they may be out of date, or the cloud may be out of reach.
  const treeLoaded = !workspace.pending && !workspace.refreshing && !workspace.error;
  useEffect(() => (treeLoaded ? session.attach(onApply) : undefined), [session, onApply, treeLoaded]);

  const steps = suiteSteps(draft);
  const requestById = new Map(workspace.requests.map((request) => [request.id, request]));
  const addPicked = () => {
    const requests = workspace.requests.filter((request) => picked.has(request.id));
    if (requests.length === 0) return;
    change(addRequestsToSuite(draft, requests, { as: "requests" }).draft);
    setPicked(new Set());
  };

  return (
    <div className="suite-editor">
      <section className="suite-left" aria-label="Collections">
        <h2 className="suite-name">
          {draft.name} {unsaved ? <span className="suite-unsaved">Unsaved changes</span> : null}
        </h2>
        {!organizationId || !workspaceId ? (
          <p className="workspace-note">Sign in and open a workspace to pick requests.</p>
        ) : workspace.error ? (
          <LoadFailure load={workspace.load} sentence="Could not load the collections." />
        ) : workspace.pending ? (
          <p className="workspace-note">Loading collections…</p>
        ) : (
          <>
            <ul className="suite-tree">
              {workspace.collections.map((collection) => (
                <li key={collection.id}>
                  <span className="suite-tree-collection">{collection.name}</span>
                  <TreeFolder
                    folder={null}
                    folders={workspace.folders.filter((folder) => folder.collectionId === collection.id)}
                    requests={workspace.requests.filter((request) => request.collectionId === collection.id)}
                    picked={picked}
                    onPick={(id, on) =>
                      setPicked((current) => {
                        const next = new Set(current);
                        if (on) next.add(id);
                        else next.delete(id);
                        return next;
                      })
                    }
                  />
                </li>
              ))}
            </ul>
            <Button onClick={addPicked} disabled={picked.size === 0 || !canEdit}>
              Add to suite
            </Button>
          </>
        )}
      </section>
      <aside className="suite-right">
        <div role="tablist" aria-label="Suite panels" className="flow-tabs">
          <button type="button" role="tab" aria-selected={tab === "edit"} className={`flow-tab${tab === "edit" ? " flow-tab-active" : ""}`} onClick={() => setTab("edit")}>
            Edit
          </button>
          <button type="button" role="tab" aria-selected={tab === "ai"} className={`flow-tab${tab === "ai" ? " flow-tab-active" : ""}`} onClick={() => setTab("ai")}>
            <SparklesIcon /> AI
          </button>
        </div>
        <div role="tabpanel" className="flow-tab-panel">
          {tab === "edit" ? (
            steps.length === 0 ? (
              <p className="workspace-note">Pick requests on the left and add them to the suite.</p>
            ) : (
              <ol className="suite-steps" aria-label="Steps" style={{ "--step-digits": String(steps.length).length } as React.CSSProperties}>
                {steps.map((step, index) => {
                  const request = step.kind === "request" && step.item?.requestId ? requestById.get(step.item.requestId) : undefined;
                  return (
                    <li key={step.key} className="suite-step" data-step-key={step.key}>
                      <span className="suite-step-number">{index + 1}.</span>
                      <div className="suite-step-body">
                        <span className="request-badge">{request ? requestBadge(request).text : step.kind === "flow" ? "FLOW" : "PKG"}</span>{" "}
                        <span className="suite-step-name">{stepDisplayName(step, tree)}</span>{" "}
                        <select
                          aria-label={`Role of ${stepDisplayName(step, tree)}`}
                          value={stepRole(step) ?? "test"}
                          disabled={!canEdit}
                          onChange={(event) => {
                            const value = event.target.value;
                            change(setStepRole(draft, step.key, value === "test" ? undefined : (value as SuiteRole)));
                          }}
                        >
                          <option value="setup">Setup</option>
                          <option value="test">Test</option>
                          <option value="cleanup">Clean up</option>
                        </select>
                        {stepChecks(step).length > 0 ? (
                          <ul className="suite-step-checks">
                            {stepChecks(step).map((check) => (
                              <li key={check.id}>{assertionLabel(check)}</li>
                            ))}
                          </ul>
                        ) : null}
                        {(step.item?.overrides?.captures ?? []).length > 0 ? (
                          <ul className="suite-step-captures">
                            {step.item!.overrides!.captures!.map((capture) => (
                              <li key={capture.variable}>
                                {`{{${capture.variable}}} from ${capture.path}`}
                              </li>
                            ))}
                          </ul>
                        ) : null}
                      </div>
                    </li>
                  );
                })}
              </ol>
            )
          ) : (
            <SuiteAiPanel
              client={client}
              disabledReason={disabledReason}
              draft={draft}
              tree={tree}
              suiteJson={() => suiteToModelInput(useSuiteStore.getState().draft, latestTree.current, new Map())}
              session={session}
            />
          )}
        </div>
      </aside>
    </div>
  );
}
