// The suite as the model reads it, and the changes the model proposes: how they read in the list and
// how one is applied to the suite being edited.

import { assertionLabel, createAssertion, isAssertionOperator, isAssertionSource, type Assertion } from "../model/assertions";
import { inheritedAssertions, parseRequestSettings, scopeSettingsByKey } from "../model/settings";
import {
  addRequestsToSuite,
  requestBadge,
  setStepCaptures,
  setStepRole,
  stepDisplayName,
  stepRequests,
  stepRole,
  suiteSteps,
  updateSuiteItem,
  type RunRequestResult,
  type SuiteCapture,
  type SuiteDraft,
  type SuiteItem,
  type SuiteStep,
  type SuiteTree,
  type TreeRequest,
} from "../model/suiteModel";

/** Characters of a response body the model sees. */
const BODY_LIMIT = 1500;
/** Above this many characters the suite is described without response bodies. */
const INPUT_LIMIT = 30000;

type Results = ReadonlyMap<string, RunRequestResult>;

function capturesText(captures: SuiteCapture[] | undefined): string[] {
  return (captures ?? []).map((capture) => `{{${capture.variable}}} from ${capture.path}`);
}

function lastRun(result: RunRequestResult, withBodies: boolean) {
  const run: Record<string, unknown> = { status: result.status, statusCode: result.statusCode };
  if (result.error) run.error = result.error.message;
  run.failed = (result.tests ?? [])
    .filter((test) => !test.passed)
    .map((test) => ({ name: test.name, expected: test.expected, actual: test.actual }));
  const body = result.response?.body;
  if (withBodies && body) run.body = body.slice(0, BODY_LIMIT);
  return run;
}

function describeInput(draft: SuiteDraft, tree: SuiteTree, results: Results, withBodies: boolean): string {
  const scopedScripts = scopeSettingsByKey(tree.collections, tree.folders);
  const collectionNames = new Map(tree.collections.map((collection) => [collection.id, collection.name]));
  const byId = new Map(tree.requests.map((request) => [request.id, request]));
  const requestObject = (request: TreeRequest, suiteChecks: Assertion[], captures: SuiteCapture[] | undefined) => {
    const saved = [
      ...parseRequestSettings(request.settingsJson).http.assertions.filter((assertion) => assertion.enabled),
      ...inheritedAssertions({
        collectionId: request.collectionId,
        collectionName: collectionNames.get(request.collectionId) ?? "",
        folderId: request.folderId,
        folders: tree.folders,
        scopedScripts,
      }),
    ];
    const object: Record<string, unknown> = {
      id: request.id,
      name: request.name,
      method: requestBadge(request).text,
      url: request.url,
      checks: [
        ...saved.map((check) => `${assertionLabel(check)} (saved on the request)`),
        ...suiteChecks.map((check) => `${assertionLabel(check)} (this suite)`),
      ],
      saves: capturesText(captures),
    };
    const result = results.get(request.id);
    if (result) object.lastRun = lastRun(result, withBodies);
    return object;
  };

  const stepObject = (step: SuiteStep) => {
    const kind = step.kind === "package" ? `${step.source} package` : step.kind;
    const object: Record<string, unknown> = {
      id: step.key,
      kind,
      title: stepDisplayName(step, tree),
      role: stepRole(step) ?? "test",
    };
    const overrides = step.item?.overrides;
    if (step.kind === "flow") {
      object.requests = [];
      object.saves = (overrides?.captures ?? []).map((capture) => capture.variable);
    } else if (step.kind === "request") {
      const request = step.item?.requestId ? byId.get(step.item.requestId) : undefined;
      object.requests = request ? [requestObject(request, overrides?.assertions ?? [], overrides?.captures)] : [];
    } else if (step.pack) {
      const packChecks = step.pack.assertions ?? [];
      object.requests = step.members.flatMap((member) => {
        const request = member.requestId ? byId.get(member.requestId) : undefined;
        if (!request) return [];
        const own = member.overrides;
        return [requestObject(request, [...(own?.assertions ?? []), ...packChecks], own?.captures)];
      });
    } else {
      object.requests = stepRequests(step, tree).requests.map((request) => requestObject(request, overrides?.assertions ?? [], []));
    }
    return object;
  };

  return JSON.stringify({
    name: draft.name,
    environment: draft.settings.environment ?? "",
    steps: suiteSteps(draft).map(stepObject),
  });
}

export function suiteToModelInput(
  draft: SuiteDraft,
  tree: SuiteTree,
  results: Results = new Map(),
  withBodies = true,
): string {
  const text = describeInput(draft, tree, results, withBodies);
  return withBodies && text.length > INPUT_LIMIT ? describeInput(draft, tree, results, false) : text;
}

/** A change the model proposes; every member is the model's and may be missing or of the wrong kind. */
export interface AiSuiteChange {
  kind?: unknown;
  requestId?: unknown;
  stepId?: unknown;
  check?: unknown;
  target?: unknown;
  variable?: unknown;
  from?: unknown;
  path?: unknown;
  role?: unknown;
  reason?: unknown;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const record = (value: unknown): Record<string, unknown> | undefined =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;

export function changeCheckToAssertion(check: unknown): Assertion {
  const fields = record(check) ?? {};
  return createAssertion({
    source: isAssertionSource(fields.source) ? fields.source : "status",
    operator: isAssertionOperator(fields.operator) ? fields.operator : "equals",
    path: text(fields.path),
    expected: text(fields.expected),
  });
}

const findRequest = (tree: SuiteTree, change: AiSuiteChange) => {
  const id = text(change.requestId);
  return id ? tree.requests.find((request) => request.id === id) : undefined;
};

const findStep = (draft: SuiteDraft, key: string) => (key ? suiteSteps(draft).find((step) => step.key === key) : undefined);

/** The item that runs exactly this request: a single request step or a member of a hand-picked package. */
const requestItem = (draft: SuiteDraft, requestId: string): SuiteItem | undefined =>
  draft.items.find((item) => item.kind === "request" && item.requestId === requestId);

export function describeSuiteChange(
  change: AiSuiteChange,
  tree: SuiteTree,
  draft: SuiteDraft,
): { title: string; detail: string } {
  const request = findRequest(tree, change);
  const requestName = request?.name ?? "a request";
  const step = findStep(draft, text(change.stepId));
  const stepName = step ? stepDisplayName(step, tree) : "a step";
  switch (change.kind) {
    case "add_check": {
      const check = record(change.check) ? assertionLabel(changeCheckToAssertion(change.check)) : "a check";
      return {
        title: `Check ${requestName}: ${check}`,
        detail: change.target === "request" ? "Saved on the request in Collections" : "Only in this suite",
      };
    }
    case "save_variable":
      return {
        title: `Save {{${text(change.variable)}}} from ${request ? request.name : stepName}`,
        detail: `${change.from === "header" ? "Header" : "JSON"} ${text(change.path)}`,
      };
    case "set_role": {
      const as = change.role === "setup" ? "a Setup step" : change.role === "cleanup" ? "a Clean up step" : "a normal test";
      return { title: `Make ${stepName} ${as}`, detail: "" };
    }
    case "add_request": {
      const as = change.role === "setup" ? " as Setup" : change.role === "cleanup" ? " as Clean up" : "";
      return { title: `Add ${requestName}${as}`, detail: request ? `${requestBadge(request).text} ${request.url}` : "" };
    }
    default:
      return { title: "Change", detail: "" };
  }
}

export interface AppliedSuiteChange {
  draft: SuiteDraft;
  problem?: string;
  /** A check to save with the request itself rather than in the suite. */
  saveToRequest?: { request: TreeRequest; assertion: Assertion };
}

const roleOf = (value: unknown) => (value === "setup" || value === "cleanup" ? value : undefined);

/**
 * Applies one change to the suite. `label` gives a check's label (`assertionLabel`, or a memo of it
 * where many changes go to the same steps).
 */
export function applySuiteChange(
  draft: SuiteDraft,
  change: AiSuiteChange,
  tree: SuiteTree,
  label: (check: Assertion) => string = assertionLabel,
): AppliedSuiteChange {
  const request = findRequest(tree, change);
  switch (change.kind) {
    case "add_check": {
      if (!request || !record(change.check)) return { draft, problem: "The request is no longer in the suite." };
      const assertion = changeCheckToAssertion(change.check);
      const item = requestItem(draft, request.id);
      if (change.target === "request" || !item) return { draft, saveToRequest: { request, assertion } };
      const own = assertionLabel(assertion);
      const checks = item.overrides?.assertions ?? [];
      if (checks.some((check) => label(check) === own)) return { draft };
      return {
        draft: updateSuiteItem(draft, item.id, (it) => ({ ...it, overrides: { ...it.overrides, assertions: [...checks, assertion] } })),
      };
    }
    case "save_variable": {
      const capture: SuiteCapture = {
        variable: text(change.variable),
        source: change.from === "header" ? "header" : "json",
        path: text(change.path),
      };
      const stepId = text(change.stepId);
      const item = request
        ? requestItem(draft, request.id)
        : draft.items.find((candidate) => candidate.kind === "flow" && candidate.id === stepId);
      if (!item)
        return {
          draft,
          problem: request
            ? "This request is inside a folder, collection or rule package. Ungroup it to save variables from it."
            : "The step is no longer in the suite.",
        };
      const others = (item.overrides?.captures ?? []).filter((existing) => existing.variable !== capture.variable);
      return { draft: setStepCaptures(draft, item.id, [...others, capture]) };
    }
    case "set_role": {
      const stepId = text(change.stepId);
      if (!findStep(draft, stepId)) return { draft, problem: "The step is no longer in the suite." };
      return { draft: setStepRole(draft, stepId, roleOf(change.role)) };
    }
    case "add_request": {
      if (!request) return { draft, problem: "The request no longer exists." };
      const added = addRequestsToSuite(draft, [request], { as: "requests" });
      const role = roleOf(change.role);
      return { draft: role ? setStepRole(added.draft, added.key, role) : added.draft };
    }
    default:
      return { draft, problem: "Unknown change." };
  }
}
