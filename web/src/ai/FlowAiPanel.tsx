// "Build with AI" in the flow editor: describe a flow or a change, answer the model's questions, and
// hand the drafted flow to the editor for review on the canvas.

import { useEffect, useRef, useState } from "react";
import { Button } from "../ui/Button";
import type { FlowDraftAnswer, FlowDraftQuestion } from "../gen/ombrelan/v1/ombrelan_pb";
import type { FlowDraftClient } from "./draftClients";
import { buildFlowWithModel, planFlowWithModel } from "./draftProtocol";
import { readFlowDraft } from "./flowDraft";
import { LocalModelSettingsBlock, useLocalModelClient, useLocalModelSettings } from "./LocalModelSettingsBlock";
import { SpinnerIcon } from "./icons";
import { DraftedBy, ErrorLine, failureText, isSubmitKey, Warnings } from "./panelParts";
import { PanelErrorBoundary } from "../ui/PanelErrorBoundary";

export const FLOW_HYBRID_HINT = "Your local model asks the questions; the cloud model builds the draft.";

type Step = "describe" | "planning" | "questions" | "building" | "draft";

/**
 * What the panel shows beside a draft, and the description it was drafted from: handed to the editor
 * with the draft, which keeps both, so that a panel opened again meanwhile shows them as they were.
 */
export interface FlowDraftReview {
  description: string;
  summary: string;
  warnings: string[];
  provider: string;
}

export interface FlowAiPanelProps {
  client: FlowDraftClient;
  /** The preview's counts while a draft is shown. */
  counts?: { added: number; changed: number; removed: number };
  currentFlowJson: () => string;
  disabledReason?: string;
  draftActive: boolean;
  /** The review handed over with the draft being previewed: a panel opened meanwhile shows it again. */
  review?: FlowDraftReview;
  editing: boolean;
  onDraft: (draft: unknown, review: FlowDraftReview) => void;
  onKeep: () => void;
  onDiscard: () => void;
}

function FlowAiPanelBody({
  client,
  counts,
  currentFlowJson,
  disabledReason,
  draftActive,
  review,
  editing,
  onDraft,
  onKeep,
  onDiscard,
}: FlowAiPanelProps) {
  const models = useLocalModelClient();
  const [settings, updateSettings] = useLocalModelSettings();
  // Opened while a draft is previewed (after a look at another tab): the draft can still be kept.
  const [step, setStep] = useState<Step>(draftActive ? "draft" : "describe");
  const shown = draftActive ? review : undefined;
  const [description, setDescription] = useState(shown?.description ?? "");
  const [questions, setQuestions] = useState<FlowDraftQuestion[]>([]);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const [planSummary, setPlanSummary] = useState("");
  const [summary, setSummary] = useState(shown?.summary ?? "");
  const [warnings, setWarnings] = useState<string[]>(shown?.warnings ?? []);
  const [provider, setProvider] = useState(shown?.provider ?? "");
  const [error, setError] = useState("");

  // A sequence still running when the tab closes runs to its end; its result is then dropped.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (step === "draft" && !draftActive) setStep("describe");
  }, [step, draftActive]);

  const busy = step === "planning" || step === "building";
  const disabled = Boolean(disabledReason);
  const flowText = () => (editing ? currentFlowJson() : "");

  const build = async (asked: FlowDraftQuestion[], given: Record<string, string>, planned: string) => {
    setStep("building");
    setError("");
    const sent: Pick<FlowDraftAnswer, "questionId" | "question" | "answer">[] = [];
    for (const question of asked) {
      const answer = (given[question.id] ?? "").trim();
      if (answer) sent.push({ questionId: question.id, question: question.text, answer });
    }
    try {
      const result = await buildFlowWithModel(
        client,
        settings,
        { description, answers: sent, currentFlowJson: flowText() },
        models.runLocalModel,
      );
      if (!mounted.current) return;
      const drafted = {
        description,
        summary: readFlowDraft(result.draft).summary || planned,
        warnings: result.warnings,
        provider: result.provider,
      };
      setWarnings(drafted.warnings);
      setSummary(drafted.summary);
      setProvider(drafted.provider);
      onDraft(result.draft, drafted);
      setStep("draft");
    } catch (failure) {
      if (!mounted.current) return;
      setError(failureText(failure, "The draft failed."));
      setStep(asked.length > 0 ? "questions" : "describe");
    }
  };

  const plan = async () => {
    if (busy || disabled || description.trim() === "") return;
    setStep("planning");
    setError("");
    setQuestions([]);
    setAnswers({});
    try {
      const result = await planFlowWithModel(
        client,
        settings,
        { description, currentFlowJson: flowText() },
        models.runLocalModel,
      );
      if (!mounted.current) return;
      setPlanSummary(result.summary);
      setSummary(result.summary);
      if (result.questions.length === 0) {
        await build([], {}, result.summary);
      } else {
        setQuestions(result.questions);
        setStep("questions");
      }
    } catch (failure) {
      if (!mounted.current) return;
      setError(failureText(failure, "Planning failed."));
      setStep("describe");
    }
  };

  const describing = step === "describe" || step === "planning";
  const asking = (step === "questions" || step === "building") && questions.length > 0;
  return (
    <div className="flow-ai-panel">
      <LocalModelSettingsBlock
        settings={settings}
        onChange={updateSettings}
        usesLocalModel={settings.mode === "local" || settings.mode === "hybrid"}
        hybridHint={FLOW_HYBRID_HINT}
        busy={busy}
      />
      {disabledReason && <p className="flow-ai-note">{disabledReason}</p>}

      {describing && (
        <>
          <label>
            {editing ? "Describe the change" : "Describe the flow"}
            <textarea
              rows={5}
              value={description}
              disabled={disabled}
              placeholder={
                editing
                  ? "e.g. After login, check the order list returns 200 and alert #qa on Slack when it fails"
                  : "e.g. Every 30 minutes log in, create an order and check it is 201; tell #qa on Slack if anything fails"
              }
              onChange={(event) => setDescription(event.target.value)}
              onKeyDown={(event) => {
                if (isSubmitKey(event)) {
                  event.preventDefault();
                  void plan();
                }
              }}
            />
          </label>
          <Button
            variant="primary"
            className="flow-ai-primary"
            disabled={busy || disabled || description.trim() === ""}
            onClick={() => void plan()}
          >
            {step === "planning" ? (
              <>
                <SpinnerIcon /> Thinking…
              </>
            ) : editing ? (
              "Draft the change"
            ) : (
              "Draft the flow"
            )}
          </Button>
        </>
      )}

      {asking && (
        <div className="flow-ai-questions">
          {planSummary && <p className="flow-ai-summary">{planSummary}</p>}
          {questions.map((question, index) => (
            <div key={`${index}:${question.id}`} className="flow-ai-question">
              <strong>{question.text}</strong>
              {question.options.length > 0 && (
                <div className="flow-ai-chips">
                  {question.options.map((option, index) => (
                    <Button
                      key={`${index}:${option}`}
                      aria-pressed={answers[question.id] === option}
                      disabled={busy}
                      onClick={() => setAnswers((current) => ({ ...current, [question.id]: option }))}
                    >
                      {option}
                    </Button>
                  ))}
                </div>
              )}
              <input
                type="text"
                aria-label={question.text}
                placeholder="Or type an answer"
                value={answers[question.id] ?? ""}
                disabled={busy}
                onChange={(event) => setAnswers((current) => ({ ...current, [question.id]: event.target.value }))}
              />
            </div>
          ))}
          <div className="flow-ai-actions">
            <Button variant="primary" disabled={busy} onClick={() => void build(questions, answers, planSummary)}>
              {step === "building" ? (
                <>
                  <SpinnerIcon /> Drafting…
                </>
              ) : (
                "Build draft"
              )}
            </Button>
            <Button disabled={busy} onClick={() => void build(questions, {}, planSummary)}>
              Skip questions
            </Button>
          </div>
        </div>
      )}

      {step === "building" && questions.length === 0 && (
        <p className="flow-ai-note">
          <SpinnerIcon /> Drafting…
        </p>
      )}

      {step === "draft" && draftActive && (
        <div className="flow-ai-draft">
          <p className="flow-ai-summary">{summary || "Draft ready. Review it on the canvas."}</p>
          {counts && (
            <p className="flow-ai-counts">
              <span className="flow-ai-count-added" data-kind="added">
                +{counts.added} added
              </span>
              <span className="flow-ai-count-changed" data-kind="changed">
                {counts.changed} changed
              </span>
              <span className="flow-ai-count-removed" data-kind="removed">
                {counts.removed} removed
              </span>
            </p>
          )}
          <Warnings warnings={warnings} />
          <div className="flow-ai-actions">
            <Button variant="primary" onClick={onKeep}>
              Keep
            </Button>
            <Button
              onClick={() => {
                onDiscard();
                setStep("describe");
              }}
            >
              Discard
            </Button>
          </div>
          <DraftedBy provider={provider} model={settings.model} />
        </div>
      )}

      <ErrorLine error={error} />
    </div>
  );
}

export function FlowAiPanel(props: FlowAiPanelProps) {
  return (
    <PanelErrorBoundary name="The AI panel">
      <FlowAiPanelBody {...props} />
    </PanelErrorBoundary>
  );
}
