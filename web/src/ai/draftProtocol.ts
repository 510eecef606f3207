// Drafting flows and suite changes with the model the settings choose. The cloud server writes every
// prompt and checks every answer; with a local model it answers with the prompt to run, which runs
// here on the model of this computer, and the same request goes back with the model's raw answer.

import type {
  BuildFlowDraftResponse,
  DraftSuiteChangesResponse,
  FlowDraftModelPrompt,
  FlowDraftQuestion,
} from "../gen/ombrelan/v1/ombrelan_pb";
import type { BuildFlowDraftInput, FlowDraftClient, SuiteDraftClient } from "./draftClients";
import { runLocalModel as defaultRunLocalModel } from "./localModel";
import type { LocalModelSettings } from "./localModelSettings";

export type LocalRunner = (settings: LocalModelSettings, prompt: FlowDraftModelPrompt) => Promise<string>;

/** Local rounds allowed when building a flow or drafting suite changes. */
const MAX_LOCAL_ROUNDS = 2;

export const NO_FLOW_DRAFT_TEXT = "The model could not draft a flow. Try describing it differently.";
export const NO_SUITE_DRAFT_TEXT = "The model could not draft changes. Try describing them differently.";

export interface FlowPlan {
  questions: FlowDraftQuestion[];
  summary: string;
  provider: string;
  modelPrompt?: FlowDraftModelPrompt;
}

export async function planFlowWithModel(
  client: FlowDraftClient,
  settings: LocalModelSettings,
  input: { description: string; currentFlowJson: string },
  runLocal: LocalRunner = defaultRunLocalModel,
): Promise<FlowPlan> {
  // Planning asks the questions, which is the local model's part in "hybrid" too.
  const localModel = settings.mode === "local" || settings.mode === "hybrid";
  const request = { description: input.description, currentFlowJson: input.currentFlowJson, localModel };
  let answer = await client.plan({ ...request, modelOutput: "" });
  if (localModel && answer.modelPrompt) {
    const modelOutput = await runLocal(settings, answer.modelPrompt);
    answer = await client.plan({ ...request, modelOutput });
  }
  return { questions: answer.questions, summary: answer.summary, provider: answer.provider, modelPrompt: answer.modelPrompt };
}

// Calls `call` and then, while the answer asks for it and rounds are left, runs its prompt locally
// and calls again with the model's text as it came.
async function withLocalRounds<A extends { modelPrompt?: FlowDraftModelPrompt }>(
  call: (modelOutput: string) => Promise<A>,
  settings: LocalModelSettings,
  runLocal: LocalRunner,
): Promise<A> {
  const localModel = settings.mode === "local";
  let answer = await call("");
  for (let rounds = 0; localModel && answer.modelPrompt && rounds < MAX_LOCAL_ROUNDS; rounds++) {
    const modelOutput = await runLocal(settings, answer.modelPrompt);
    answer = await call(modelOutput);
  }
  return answer;
}

export interface FlowBuild<Draft = unknown> {
  draft: Draft;
  provider: string;
  warnings: string[];
}

export async function buildFlowWithModel(
  client: FlowDraftClient,
  settings: LocalModelSettings,
  input: Pick<BuildFlowDraftInput, "description" | "answers" | "currentFlowJson">,
  runLocal: LocalRunner = defaultRunLocalModel,
): Promise<FlowBuild> {
  const localModel = settings.mode === "local";
  const answer: BuildFlowDraftResponse = await withLocalRounds(
    (modelOutput) =>
      client.build({
        description: input.description,
        answers: input.answers,
        currentFlowJson: input.currentFlowJson,
        localModel,
        modelOutput,
      }),
    settings,
    runLocal,
  );
  if (answer.draftJson === "") throw new Error(answer.warnings[0] ?? NO_FLOW_DRAFT_TEXT);
  return { draft: JSON.parse(answer.draftJson) as unknown, provider: answer.provider, warnings: answer.warnings };
}

export interface SuiteDraft<Change = unknown> {
  summary: string;
  changes: Change[];
  warnings: string[];
  provider: string;
}

export async function draftSuiteWithModel(
  client: SuiteDraftClient,
  settings: LocalModelSettings,
  input: { description: string; suiteJson: string },
  runLocal: LocalRunner = defaultRunLocalModel,
): Promise<SuiteDraft> {
  const localModel = settings.mode === "local";
  const answer: DraftSuiteChangesResponse = await withLocalRounds(
    (modelOutput) => client({ description: input.description, suiteJson: input.suiteJson, localModel, modelOutput }),
    settings,
    runLocal,
  );
  if (answer.changesJson === "") throw new Error(answer.warnings[0] ?? NO_SUITE_DRAFT_TEXT);
  const parsed = JSON.parse(answer.changesJson) as { summary?: unknown; changes?: unknown } | null;
  return {
    summary: typeof parsed?.summary === "string" ? parsed.summary : "",
    changes: Array.isArray(parsed?.changes) ? (parsed.changes as unknown[]) : [],
    warnings: answer.warnings,
    provider: answer.provider,
  };
}
