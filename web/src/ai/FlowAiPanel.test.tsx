import { create } from "@bufbuild/protobuf";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BuildFlowDraftResponseSchema,
  FlowDraftQuestionSchema,
  PlanFlowDraftResponseSchema,
  type BuildFlowDraftResponse,
  type PlanFlowDraftResponse,
} from "../gen/ombrelan/v1/ombrelan_pb";
import type { BuildFlowDraftInput, FlowDraftClient, PlanFlowDraftInput } from "./draftClients";
import { FlowAiPanel } from "./FlowAiPanel";
import { LocalModelClientContext, type LocalModelClient } from "./LocalModelSettingsBlock";
import { defaultLocalModelSettings, type LocalModelSettings } from "./localModelSettings";

afterEach(cleanup);

const plan = (fields: Parameters<typeof create<typeof PlanFlowDraftResponseSchema>>[1]) =>
  create(PlanFlowDraftResponseSchema, fields);
const built = (draft: object, fields: Parameters<typeof create<typeof BuildFlowDraftResponseSchema>>[1] = {}) =>
  create(BuildFlowDraftResponseSchema, { draftJson: JSON.stringify(draft), provider: "cloud", ...fields });

// The flow editor around the panel: it holds the draft and previews it until kept or discarded.
function setup(options: {
  plan: (request: PlanFlowDraftInput) => Promise<PlanFlowDraftResponse>;
  build: (request: BuildFlowDraftInput) => Promise<BuildFlowDraftResponse>;
  editing?: boolean;
  disabledReason?: string;
  settings?: Partial<LocalModelSettings>;
  runLocal?: LocalModelClient["runLocalModel"];
}) {
  const client: FlowDraftClient = { plan: vi.fn(options.plan), build: vi.fn(options.build) };
  const drafts: unknown[] = [];
  const kept = vi.fn();
  const models: LocalModelClient = {
    listLocalModels: () => Promise.resolve([]),
    runLocalModel: options.runLocal ?? (() => Promise.reject(new Error("no local model here"))),
    readSettings: () => ({ ...defaultLocalModelSettings, ...options.settings }),
    saveSettings: () => {},
  };
  function Editor() {
    const [draft, setDraft] = useState<unknown>();
    return (
      <FlowAiPanel
        client={client}
        counts={draft ? { added: 2, changed: 1, removed: 0 } : undefined}
        currentFlowJson={() => '{"name":"open flow"}'}
        disabledReason={options.disabledReason}
        draftActive={draft !== undefined}
        editing={options.editing ?? false}
        onDraft={(d) => {
          drafts.push(d);
          setDraft(d);
        }}
        onKeep={() => {
          kept();
          setDraft(undefined);
        }}
        onDiscard={() => setDraft(undefined)}
      />
    );
  }
  render(
    <LocalModelClientContext.Provider value={models}>
      <Editor />
    </LocalModelClientContext.Provider>,
  );
  return { client, drafts, kept };
}

const settle = () => act(async () => {});
const describeField = () => screen.getByRole("textbox", { name: /^Describe the/ });
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });

describe("the flow AI panel", () => {
  it("plans, builds without questions, previews the draft and returns to the description after Keep", async () => {
    const { client, drafts, kept } = setup({
      plan: () => Promise.resolve(plan({ summary: "Plan summary", provider: "cloud" })),
      build: () => Promise.resolve(built({ nodes: [{ ref: "1", templateId: "http" }] }, { warnings: ["Check the URL."] })),
    });
    expect(describeField()).toHaveProperty("placeholder", expect.stringMatching(/^e\.g\. Every 30 minutes/));
    const main = screen.getByRole("button", { name: "Draft the flow" });
    expect(main).toHaveProperty("disabled", true);
    type(describeField(), "  ");
    expect(main).toHaveProperty("disabled", true);
    type(describeField(), "Log in and check orders");
    fireEvent.keyDown(describeField(), { key: "Enter", ctrlKey: true });
    await settle();

    expect(client.plan).toHaveBeenCalledWith({
      description: "Log in and check orders",
      currentFlowJson: "",
      localModel: false,
      modelOutput: "",
    });
    expect(client.build).toHaveBeenCalledWith(expect.objectContaining({ answers: [], currentFlowJson: "" }));
    expect(drafts).toEqual([{ nodes: [{ ref: "1", templateId: "http" }] }]);
    // The draft has no summary of its own: the plan's is shown.
    expect(screen.getByText("Plan summary")).toBeTruthy();
    expect(document.querySelector(".flow-ai-counts")?.textContent).toBe("+2 added1 changed0 removed");
    expect(document.querySelector(".flow-ai-warnings")?.textContent).toContain("Check the URL.");
    expect(screen.getByText("Drafted by the cloud model.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(kept).toHaveBeenCalledOnce();
    expect(describeField()).toHaveProperty("value", "Log in and check orders");
    expect(screen.queryByText("Plan summary")).toBeNull();
  });

  it("asks the questions, sends the non-blank answers trimmed and keeps the questions when building fails", async () => {
    const questions = [
      create(FlowDraftQuestionSchema, { id: "q1", text: "Which channel?", options: ["#qa", "#ops"] }),
      create(FlowDraftQuestionSchema, { id: "q2", text: "How often?" }),
      create(FlowDraftQuestionSchema, { id: "q3", text: "Which login?" }),
    ];
    const build = vi
      .fn<(request: BuildFlowDraftInput) => Promise<BuildFlowDraftResponse>>()
      .mockResolvedValueOnce(create(BuildFlowDraftResponseSchema, { draftJson: "", warnings: ["The description is too short."] }))
      .mockResolvedValueOnce(create(BuildFlowDraftResponseSchema, { draftJson: "" }))
      .mockResolvedValueOnce(built({ summary: "Two nodes" }, { provider: "local" }));
    const { client } = setup({
      plan: () => Promise.resolve(plan({ summary: "First some questions", questions })),
      build,
      editing: true,
      settings: { mode: "local", model: "qwen" },
      runLocal: () => Promise.resolve("raw"),
    });
    type(describeField(), "alert on failure");
    fireEvent.click(screen.getByRole("button", { name: "Draft the change" }));
    await settle();
    expect(client.plan).toHaveBeenCalledWith(expect.objectContaining({ currentFlowJson: '{"name":"open flow"}', localModel: true }));
    expect(screen.getByText("First some questions")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "#ops" }));
    expect(screen.getByRole("button", { name: "#ops" }).getAttribute("aria-pressed")).toBe("true");
    type(screen.getByRole("textbox", { name: "How often?" }), "  hourly ");
    fireEvent.click(screen.getByRole("button", { name: "Build draft" }));
    await settle();
    expect(build).toHaveBeenLastCalledWith(
      expect.objectContaining({
        description: "alert on failure",
        currentFlowJson: '{"name":"open flow"}',
        answers: [
          { questionId: "q1", question: "Which channel?", answer: "#ops" },
          { questionId: "q2", question: "How often?", answer: "hourly" },
        ],
      }),
    );
    expect(screen.getByRole("alert").textContent).toBe("The description is too short.");
    expect(screen.getByRole("textbox", { name: "How often?" })).toHaveProperty("value", "  hourly ");

    fireEvent.click(screen.getByRole("button", { name: "Skip questions" }));
    await settle();
    expect(build).toHaveBeenLastCalledWith(expect.objectContaining({ answers: [] }));
    expect(screen.getByRole("alert").textContent).toBe("The model could not draft a flow. Try describing it differently.");

    fireEvent.click(screen.getByRole("button", { name: "Build draft" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Two nodes")).toBeTruthy();
    expect(screen.getByText("Drafted by qwen on this computer.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(describeField()).toHaveProperty("value", "alert on failure");
  });

  it.each([
    ["a cloud text", new Error("Could not plan the flow."), "Could not plan the flow."],
    ["no text at all", new Error(""), "Planning failed."],
  ])("shows a planning failure with %s and stays at the description", async (_, failure, shown) => {
    const { client } = setup({ plan: () => Promise.reject(failure), build: () => Promise.reject(new Error("unused")) });
    type(describeField(), "x");
    fireEvent.click(screen.getByRole("button", { name: "Draft the flow" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(client.build).not.toHaveBeenCalled();
    expect(describeField()).toHaveProperty("value", "x");
  });

  it("shows a local-model failure in hybrid mode and keeps drafting off while disabled", async () => {
    setup({
      plan: () => Promise.resolve(plan({ modelPrompt: { system: "", prompt: "p", jsonSchema: "{}" } })),
      build: () => Promise.reject(new Error("unused")),
      settings: { mode: "hybrid" },
      runLocal: () => Promise.reject(new Error("Pick a local model first.")),
    });
    expect(screen.getByText("Your local model asks the questions; the cloud model builds the draft.")).toBeTruthy();
    type(describeField(), "x");
    fireEvent.click(screen.getByRole("button", { name: "Draft the flow" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Pick a local model first.");
    cleanup();

    const reason = "You need edit access to build flows with AI.";
    const { client } = setup({ plan: () => Promise.reject(new Error("unused")), build: () => Promise.reject(new Error("unused")), disabledReason: reason });
    expect(document.querySelector(".flow-ai-note")?.textContent).toBe(reason);
    expect(describeField()).toHaveProperty("disabled", true);
    fireEvent.keyDown(describeField(), { key: "Enter", metaKey: true });
    expect(client.plan).not.toHaveBeenCalled();
  });
});
