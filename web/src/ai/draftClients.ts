// The drafting methods of the main cloud service as the AI panels call them: the active organization
// and workspace filled in, and every failure turned into an error with the text to show.

import type { MessageInitShape } from "@bufbuild/protobuf";
import { apiErrorMessage } from "../api/errors";
import type { OmbrelanClient } from "../api/clients";
import type {
  BuildFlowDraftRequestSchema,
  BuildFlowDraftResponse,
  DraftSuiteChangesRequestSchema,
  DraftSuiteChangesResponse,
  PlanFlowDraftRequestSchema,
  PlanFlowDraftResponse,
} from "../gen/ombrelan/v1/ombrelan_pb";

type Scoped<T> = Omit<T, "organizationId" | "workspaceId" | "$typeName" | "$unknown">;

export type PlanFlowDraftInput = Scoped<MessageInitShape<typeof PlanFlowDraftRequestSchema>>;
export type BuildFlowDraftInput = Scoped<MessageInitShape<typeof BuildFlowDraftRequestSchema>>;
export type DraftSuiteChangesInput = Scoped<MessageInitShape<typeof DraftSuiteChangesRequestSchema>>;

export interface FlowDraftClient {
  plan(request: PlanFlowDraftInput): Promise<PlanFlowDraftResponse>;
  build(request: BuildFlowDraftInput): Promise<BuildFlowDraftResponse>;
}

export type SuiteDraftClient = (request: DraftSuiteChangesInput) => Promise<DraftSuiteChangesResponse>;

export interface DraftScope {
  organizationId: string;
  workspaceId: string;
}

export const PLAN_FAILED_TEXT = "Could not plan the flow.";
export const BUILD_FAILED_TEXT = "Could not draft the flow.";
export const SUITE_FAILED_TEXT = "Could not draft suite changes.";

async function shown<T>(call: () => Promise<T>, fallback: string): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw new Error(apiErrorMessage(error, fallback));
  }
}

type DraftApi = Pick<OmbrelanClient, "planFlowDraft" | "buildFlowDraft" | "draftSuiteChanges">;

export function createFlowDraftClient(api: DraftApi, scope: () => DraftScope): FlowDraftClient {
  return {
    plan: (request) => shown(() => api.planFlowDraft({ ...scope(), ...request }), PLAN_FAILED_TEXT),
    build: (request) => shown(() => api.buildFlowDraft({ ...scope(), ...request }), BUILD_FAILED_TEXT),
  };
}

export function createSuiteDraftClient(api: DraftApi, scope: () => DraftScope): SuiteDraftClient {
  return (request) => shown(() => api.draftSuiteChanges({ ...scope(), ...request }), SUITE_FAILED_TEXT);
}
