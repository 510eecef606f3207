// @vitest-environment node
// The draft protocol against the fake cloud server: which mode drafts where, how many rounds run, and
// how the final answers are read. One test goes all the way to a fake model server on loopback.
import { Code, ConnectError, createRouterTransport } from "@connectrpc/connect";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FAKE_MODEL_PROMPT, FakeCloud, type DraftMethod } from "../../tests/fake-cloud/fakeCloud";
import { startFakeModelServer, type RunningModelServer } from "../../tests/peers/fakeModelServer";
import { createOmbrelanClient } from "../api/clients";
import type { FlowDraftModelPrompt } from "../gen/ombrelan/v1/ombrelan_pb";
import { createFlowDraftClient, createSuiteDraftClient } from "./draftClients";
import { buildFlowWithModel, draftSuiteWithModel, planFlowWithModel } from "./draftProtocol";
import { runLocalModel, withJsonSchemaPrompt } from "./localModel";
import type { LocalModelMode, LocalModelSettings } from "./localModelSettings";

let fake: FakeCloud;
let flows: ReturnType<typeof createFlowDraftClient>;
let suites: ReturnType<typeof createSuiteDraftClient>;
beforeEach(() => {
  fake = new FakeCloud();
  const api = createOmbrelanClient(createRouterTransport(fake.routes));
  flows = createFlowDraftClient(api, () => ({ organizationId: "org-1", workspaceId: "ws-1" }));
  suites = createSuiteDraftClient(api, () => ({ organizationId: "org-1", workspaceId: "ws-1" }));
});

const settingsFor = (mode: LocalModelMode): LocalModelSettings => ({
  baseUrl: "http://127.0.0.1:11434/v1",
  mode,
  model: "llama3.1",
  runtime: "ollama",
});

// What the fake received for one method: [localModel, modelOutput] per call.
const rounds = (method: DraftMethod) =>
  fake.calls
    .filter((c) => c.method === method)
    .map((c) => {
      const request = c.request as { localModel: boolean; modelOutput: string; organizationId: string; workspaceId: string };
      expect([request.organizationId, request.workspaceId]).toEqual(["org-1", "ws-1"]);
      return [request.localModel, request.modelOutput];
    });

const prompt = { system: "sys", prompt: "p", jsonSchema: "{}" };

describe("rounds by mode, with a server that asks for a local run in every answer", () => {
  const operations = {
    PlanFlowDraft: (mode: LocalModelMode, run: typeof runner) =>
      planFlowWithModel(flows, settingsFor(mode), { description: "d", currentFlowJson: "" }, run).then((r) => r.summary),
    BuildFlowDraft: (mode: LocalModelMode, run: typeof runner) =>
      buildFlowWithModel(flows, settingsFor(mode), { description: "d", answers: [], currentFlowJson: "{}" }, run).then(
        (r) => (r.draft as { n: number }).n,
      ),
    DraftSuiteChanges: (mode: LocalModelMode, run: typeof runner) =>
      draftSuiteWithModel(suites, settingsFor(mode), { description: "d", suiteJson: "{}" }, run).then((r) => r.summary),
  };
  let runner: (settings: LocalModelSettings, prompt: FlowDraftModelPrompt) => Promise<string>;

  // The local text goes back exactly as the model wrote it.
  const out = (n: number) => ` out ${n}\n`;
  it.each([
    ["cloud", "PlanFlowDraft", [[false, ""]], "answer 1"],
    ["cloud", "BuildFlowDraft", [[false, ""]], 1],
    ["cloud", "DraftSuiteChanges", [[false, ""]], "answer 1"],
    ["hybrid", "PlanFlowDraft", [[true, ""], [true, out(1)]], "answer 2"],
    ["hybrid", "BuildFlowDraft", [[false, ""]], 1],
    ["hybrid", "DraftSuiteChanges", [[false, ""]], "answer 1"],
    ["local", "PlanFlowDraft", [[true, ""], [true, out(1)]], "answer 2"],
    ["local", "BuildFlowDraft", [[true, ""], [true, out(1)], [true, out(2)]], 3],
    ["local", "DraftSuiteChanges", [[true, ""], [true, out(1)], [true, out(2)]], "answer 3"],
  ] as const)("%s mode, %s: calls %j", async (mode, method, expected, result) => {
    let calls = 0;
    const answer = () => {
      calls += 1;
      return { provider: "p", modelPrompt: prompt, summary: `answer ${calls}` };
    };
    fake.scriptDraft("PlanFlowDraft", answer);
    fake.scriptDraft("BuildFlowDraft", () => ({ ...answer(), draftJson: JSON.stringify({ n: calls }) }));
    fake.scriptDraft("DraftSuiteChanges", () => {
      const a = answer();
      return { ...a, changesJson: JSON.stringify({ summary: a.summary }) };
    });
    const runs: FlowDraftModelPrompt[] = [];
    runner = async (settings, p) => {
      expect(settings.mode).toBe(mode);
      runs.push(p);
      return out(runs.length);
    };
    await expect(operations[method](mode, runner)).resolves.toBe(result);
    expect(rounds(method)).toEqual(expected);
    expect(runs).toHaveLength(expected.length - 1);
    for (const run of runs) expect(run).toMatchObject(prompt);
  });
});

describe("final answers", () => {
  it("a local plan whose first answer has no prompt makes one call and runs nothing", async () => {
    fake.scriptDraft("PlanFlowDraft", () => ({ provider: "cloud", summary: "s", questions: [{ id: "q", text: "Which?" }] }));
    const run = vi.fn(async () => "{}");
    const plan = await planFlowWithModel(flows, settingsFor("local"), { description: "d", currentFlowJson: "" }, run);
    expect(plan).toMatchObject({ summary: "s", provider: "cloud", modelPrompt: undefined });
    expect(plan.questions.map((q) => [q.id, q.text, q.options])).toEqual([["q", "Which?", []]]);
    expect(run).not.toHaveBeenCalled();
    expect(rounds("PlanFlowDraft")).toEqual([[true, ""]]);
  });

  it.each([
    [{ draftJson: "", warnings: ["The description is too short.", "Other"] }, "The description is too short."],
    [{ draftJson: "", warnings: [] }, "The model could not draft a flow. Try describing it differently."],
    [{ draftJson: "{not json", warnings: [] }, "JSON"],
  ])("an empty or broken flow draft %j fails with %s", async (reply, text) => {
    fake.scriptDraft("BuildFlowDraft", () => ({ provider: "cloud", ...reply }));
    await expect(
      buildFlowWithModel(flows, settingsFor("cloud"), { description: "d", answers: [], currentFlowJson: "" }),
    ).rejects.toThrow(text);
  });

  it.each([
    [{ changesJson: "" }, "The model could not draft changes. Try describing them differently."],
    [{ changesJson: "", warnings: ["Nothing to change."] }, "Nothing to change."],
  ])("suite changes %j fail with %s", async (reply, text) => {
    fake.scriptDraft("DraftSuiteChanges", () => ({ provider: "cloud", ...reply }));
    await expect(draftSuiteWithModel(suites, settingsFor("cloud"), { description: "d", suiteJson: "{}" })).rejects.toThrow(text);
  });

  it("suite changes without a summary or a change list read as empty", async () => {
    fake.scriptDraft("DraftSuiteChanges", () => ({ provider: "local", changesJson: "{}", warnings: ["w"] }));
    await expect(draftSuiteWithModel(suites, settingsFor("cloud"), { description: "d", suiteJson: "{}" })).resolves.toEqual({
      summary: "",
      changes: [],
      warnings: ["w"],
      provider: "local",
    });
  });
});

describe("failures", () => {
  it("a failed cloud call shows the server's text, or the method's fallback", async () => {
    fake.fail("PlanFlowDraft", { code: Code.ResourceExhausted, message: "The AI quota of this workspace is used up." });
    await expect(planFlowWithModel(flows, settingsFor("cloud"), { description: "d", currentFlowJson: "" })).rejects.toThrow(
      "The AI quota of this workspace is used up.",
    );
    const silent = () => Promise.reject(new ConnectError("", Code.Internal));
    const api = { planFlowDraft: silent, buildFlowDraft: silent, draftSuiteChanges: silent };
    const scope = () => ({ organizationId: "o", workspaceId: "w" });
    const client = createFlowDraftClient(api, scope);
    await expect(client.plan({})).rejects.toThrow("Could not plan the flow.");
    await expect(client.build({})).rejects.toThrow("Could not draft the flow.");
    await expect(createSuiteDraftClient(api, scope)({})).rejects.toThrow("Could not draft suite changes.");
  });

  it("a failed local run ends the operation after the first call", async () => {
    const settings = { ...settingsFor("local"), model: "" };
    await expect(
      buildFlowWithModel(flows, settings, { description: "d", answers: [], currentFlowJson: "" }),
    ).rejects.toThrow("Pick a local model first.");
    expect(rounds("BuildFlowDraft")).toEqual([[true, ""]]);
  });
});

describe("a local round trip through a model server on this computer", () => {
  let model: RunningModelServer;
  beforeAll(async () => {
    model = await startFakeModelServer();
  });
  afterAll(() => model.close());

  it("runs the server's prompt on the local model and sends its answer back", async () => {
    const draft = { name: "Login flow", nodes: [{ id: "n1" }] };
    model.replyWith(() => ({ status: 200, body: JSON.stringify({ choices: [{ message: { content: JSON.stringify(draft) } }] }) }));
    const browser = { desktop: () => false, invoke: () => Promise.reject(new Error("no host")), fetch };
    const settings = { ...settingsFor("local"), baseUrl: model.baseUrl };
    const built = await buildFlowWithModel(
      flows,
      settings,
      { description: "log in, then list orders", answers: [], currentFlowJson: "" },
      (s, p) => runLocalModel(s, p, browser),
    );
    expect(built).toEqual({ draft, provider: "local", warnings: [] });
    const sent = JSON.parse(model.requests[0].body);
    const serverPrompt = { ...FAKE_MODEL_PROMPT, prompt: "log in, then list orders" };
    expect(sent.messages).toEqual([
      { content: serverPrompt.system, role: "system" },
      { content: withJsonSchemaPrompt(serverPrompt), role: "user" },
    ]);
    expect(rounds("BuildFlowDraft")).toEqual([
      [true, ""],
      [true, JSON.stringify(draft)],
    ]);
  });
});
