import { create } from "@bufbuild/protobuf";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DraftSuiteChangesResponseSchema, FlowDraftModelPromptSchema, type DraftSuiteChangesResponse } from "../gen/ombrelan/v1/ombrelan_pb";
import type { SuiteDraft, SuiteTree } from "../model/suiteModel";
import type { DraftSuiteChangesInput } from "./draftClients";
import { LocalModelClientContext, type LocalModelClient } from "./LocalModelSettingsBlock";
import { defaultLocalModelSettings, type LocalModelSettings } from "./localModelSettings";
import { applySuiteChange, type AiSuiteChange } from "./suiteDraft";
import { SuiteAiPanel } from "./SuiteAiPanel";
import { SuiteAiSession, type SuiteChangeApplier } from "./suiteAiSession";

afterEach(cleanup);

const tree: SuiteTree = {
  collections: [{ id: "c1", name: "Bank" }],
  folders: [],
  requests: [
    { id: "login", name: "Log in", method: "POST", url: "/login", collectionId: "c1" },
    { id: "balance", name: "Balance", method: "GET", url: "/balance", collectionId: "c1" },
  ],
  flows: [],
};
const draft: SuiteDraft = { name: "Smoke", settings: {}, items: [] };

const answer = (changes: object | undefined, fields: Parameters<typeof create<typeof DraftSuiteChangesResponseSchema>>[1] = {}) =>
  create(DraftSuiteChangesResponseSchema, { changesJson: changes ? JSON.stringify(changes) : "", provider: "cloud", ...fields });

function setup(options: {
  client: (request: DraftSuiteChangesInput) => Promise<DraftSuiteChangesResponse>;
  onApply?: SuiteChangeApplier;
  disabledReason?: string;
  settings?: Partial<LocalModelSettings>;
  runLocal?: LocalModelClient["runLocalModel"];
  session?: SuiteAiSession;
}) {
  const client = vi.fn(options.client);
  const onApply = vi.fn(options.onApply ?? (() => ""));
  const session = options.session ?? new SuiteAiSession();
  session.attach(onApply);
  const models: LocalModelClient = {
    listLocalModels: () => Promise.resolve([]),
    runLocalModel: options.runLocal ?? (() => Promise.reject(new Error("no local model here"))),
    readSettings: () => ({ ...defaultLocalModelSettings, ...options.settings }),
    saveSettings: () => {},
  };
  const panel = () => (
    <LocalModelClientContext.Provider value={models}>
      <SuiteAiPanel
        client={client}
        disabledReason={options.disabledReason ?? ""}
        draft={draft}
        tree={tree}
        suiteJson={() => '{"name":"Smoke"}'}
        session={session}
      />
    </LocalModelClientContext.Provider>
  );
  const view = render(panel());
  /** Shows the panel again, as the AI tab does when the user comes back to it. */
  const showAgain = () => view.rerender(panel());
  return { client, onApply, session, view, showAgain };
}

const settle = () => act(async () => {});
const field = () => screen.getByRole("textbox", { name: "Describe the change" });
const draftButton = () => screen.getByRole("button", { name: /Draft the change|Thinking…/ });
const entries = () => [...document.querySelectorAll<HTMLElement>(".tsb-ai-change")];
async function draftWith(text: string) {
  fireEvent.change(field(), { target: { value: text } });
  fireEvent.click(draftButton());
  await settle();
}

const changes: AiSuiteChange[] = [
  { kind: "add_check", requestId: "login", check: { source: "status", expected: "200" }, reason: "It should succeed." },
  { kind: "save_variable", requestId: "balance", variable: "amount", path: "$.amount" },
  { kind: "add_request", requestId: "balance", role: "setup" },
];

describe("the suite AI panel", () => {
  it("drafts with the local model, then keeps all changes one after another, leaving a failed one with its problem", async () => {
    const run = vi.fn(() => Promise.resolve("raw model text"));
    const client = vi
      .fn<(request: DraftSuiteChangesInput) => Promise<DraftSuiteChangesResponse>>()
      .mockResolvedValueOnce(answer(undefined, { modelPrompt: create(FlowDraftModelPromptSchema, { system: "s", prompt: "p", jsonSchema: "{}" }) }))
      .mockResolvedValueOnce(answer({ summary: "Three changes", changes }, { provider: "local", warnings: ["Bodies were cut."] }));
    const order: string[] = [];
    let release!: () => void;
    const { onApply } = setup({
      client,
      settings: { mode: "local", model: "qwen" },
      runLocal: run,
      onApply: async (change) => {
        order.push(`start ${String(change.kind)}`);
        if (change.kind === "add_check") await new Promise<void>((resolve) => (release = resolve));
        order.push(`end ${String(change.kind)}`);
        return change.kind === "save_variable" ? "This request is inside a folder, collection or rule package." : "";
      },
    });
    await draftWith("Save the amount");
    expect(client.mock.calls.map(([request]) => [request.localModel, request.modelOutput, request.suiteJson])).toEqual([
      [true, "", '{"name":"Smoke"}'],
      [true, "raw model text", '{"name":"Smoke"}'],
    ]);
    expect(screen.getByText("Three changes")).toBeTruthy();
    expect(entries().map((e) => e.querySelector("strong")!.textContent)).toEqual([
      "Check Log in: Status code equals 200",
      "Save {{amount}} from Balance",
      "Add Balance as Setup",
    ]);
    expect(within(entries()[0]).getByText("It should succeed.")).toBeTruthy();
    expect(document.querySelector(".flow-ai-warnings")?.textContent).toContain("Bodies were cut.");
    expect(screen.getByText("Drafted by qwen on this computer.")).toBeTruthy();

    // "Keep all" and "Skip all" come before the entries, so that a long list does not hide them.
    const keepAll = screen.getByRole("button", { name: "Keep all (3)" });
    for (const button of [keepAll, screen.getByRole("button", { name: "Skip all" })])
      expect(button.compareDocumentPosition(entries()[0]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.click(keepAll);
    // The first change is still being applied: nothing else has started, and it cannot be applied twice.
    await waitFor(() => expect(order).toEqual(["start add_check"]));
    expect(within(entries()[0]).getByRole("button", { name: "Keep" })).toHaveProperty("disabled", true);
    await act(async () => release());
    await waitFor(() =>
      expect(order).toEqual(["start add_check", "end add_check", "start save_variable", "end save_variable", "start add_request", "end add_request"]),
    );
    expect(onApply).toHaveBeenCalledTimes(3);
    expect(entries().map((e) => e.dataset.state)).toEqual(["kept", "pending", "kept"]);
    expect(within(entries()[1]).getByText("This request is inside a folder, collection or rule package.").className).toBe("tsb-fail-text");
    expect(within(entries()[1]).queryByRole("button")).toBeNull();
    expect(screen.getByText(/^Kept changes are in the suite now\./)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Keep all/ })).toBeNull();
  });

  it("keeps all into an editor that applies each change to the suite as the one before left it", async () => {
    // Each change needs the one before it: the check and the saved value go on steps added just before.
    const dependent: AiSuiteChange[] = [
      { kind: "add_request", requestId: "login" },
      { kind: "add_check", requestId: "login", check: { source: "status", expected: "200" } },
      { kind: "add_request", requestId: "balance", role: "setup" },
      { kind: "save_variable", requestId: "balance", variable: "amount", path: "$.amount" },
    ];
    let suite = draft;
    setup({
      client: () => Promise.resolve(answer({ changes: dependent })),
      onApply: (change) => {
        const applied = applySuiteChange(suite, change, tree);
        if (applied.problem) return applied.problem;
        suite = applied.draft;
        return "";
      },
    });
    await draftWith("Log in first");
    fireEvent.click(screen.getByRole("button", { name: "Keep all (4)" }));
    await waitFor(() => expect(entries().map((e) => e.dataset.state)).toEqual(["kept", "kept", "kept", "kept"]));
    const steps = suite.items.map((item) => [item.requestId, item.overrides?.role, item.overrides?.assertions?.length, item.overrides?.captures]);
    expect(steps).toEqual([
      ["balance", "setup", 0, [{ variable: "amount", source: "json", path: "$.amount" }]],
      ["login", undefined, 1, undefined],
    ]);
  });

  // What the user can do in the panel while "Keep all" is applying the first change (a save on its
  // way): the run goes on in list order with what is still chosen, whatever the tab shows meanwhile.
  const lettered: AiSuiteChange[] = ["A", "B", "C", "D"].map((reason) => ({ kind: "add_request", requestId: "login", reason }));
  it.each([
    ["nothing", () => {}, ["A", "B", "C", "D"], ["kept", "kept", "kept", "kept"]],
    ["Skip on a change still to come", () => fireEvent.click(within(entries()[2]).getByRole("button", { name: "Skip" })), ["A", "B", "D"], ["kept", "kept", "skipped", "kept"]],
    ["Skip all", () => fireEvent.click(screen.getByRole("button", { name: "Skip all" })), ["A"], ["kept", "skipped", "skipped", "skipped"]],
    [
      "Keep on a change still to come, Keep all again, and a new draft",
      async () => {
        // None of them is there to press: each would run ahead of the list's order or drop it.
        for (const button of [within(entries()[3]).getByRole("button", { name: "Keep" }), screen.getByRole("button", { name: /^Keep all/ }), draftButton()])
          expect(button).toHaveProperty("disabled", true);
        fireEvent.keyDown(field(), { key: "Enter", ctrlKey: true });
        await settle();
      },
      ["A", "B", "C", "D"],
      ["kept", "kept", "kept", "kept"],
    ],
    ["a look at the Edit tab", (panel: { view: { unmount: () => void }; showAgain: () => void }) => panel.view.unmount(), ["A", "B", "C", "D"], null],
  ])("goes on with Keep all after %s", async (_, press, applied, states) => {
    const calls: string[] = [];
    let release!: () => void;
    const panel = setup({
      client: () => Promise.resolve(answer({ changes: lettered })),
      onApply: (change) => {
        calls.push(String(change.reason));
        return calls.length === 1 ? new Promise<string>((resolve) => (release = () => resolve(""))) : "";
      },
    });
    await draftWith("Four steps");
    fireEvent.click(screen.getByRole("button", { name: "Keep all (4)" }));
    await waitFor(() => expect(calls).toEqual(["A"]));
    await press(panel);
    await act(async () => release());
    await waitFor(() => expect(calls).toEqual(applied));
    if (!states) {
      // Back on the tab: the list as the run left it, every change kept.
      cleanup();
      setup({ client: () => Promise.reject(new Error("not drafted again")), session: panel.session });
      states = ["kept", "kept", "kept", "kept"];
    }
    await waitFor(() => expect(entries().map((e) => e.dataset.state)).toEqual(states));
    expect(calls).toEqual(applied);
    expect(screen.getByText(/^Kept changes are in the suite now\./)).toBeTruthy();
    // The run is over: a new draft may replace the list.
    fireEvent.change(field(), { target: { value: "More" } });
    expect(draftButton()).toHaveProperty("disabled", false);
  });

  it("keeps the keyboard's place: a waiting Keep is disabled, and the focus stays on the row or the list when buttons go", async () => {
    let release!: () => void;
    setup({
      client: () => Promise.resolve(answer({ changes: lettered })),
      onApply: (change) => (change.reason === "A" ? new Promise<string>((resolve) => (release = () => resolve(""))) : ""),
    });
    await draftWith("Four steps");
    const keepAll = screen.getByRole("button", { name: "Keep all (4)" });
    keepAll.focus();
    fireEvent.click(keepAll);
    // Pressed, Keep all does nothing more: the focus leaves it for the results, not for another button.
    expect(keepAll).toHaveProperty("disabled", true);
    expect(document.activeElement).toBe(document.querySelector(".flow-ai-results"));
    // A change still to come: its Keep is disabled (no focus, no Enter); Skip still works.
    const skipD = within(entries()[3]).getByRole("button", { name: "Skip" });
    expect(within(entries()[3]).getByRole("button", { name: "Keep" })).toHaveProperty("disabled", true);
    skipD.focus();
    fireEvent.click(skipD);
    // Its buttons are gone: the focus is on its row, where the next Tab goes on from.
    expect(document.activeElement).toBe(entries()[3]);
    within(entries()[2]).getByRole("button", { name: "Skip" }).focus();
    await waitFor(() => expect(release).toBeTypeOf("function"));
    await act(async () => release());
    await waitFor(() => expect(entries().map((e) => e.dataset.state)).toEqual(["kept", "kept", "kept", "skipped"]));
    expect(document.activeElement).toBe(entries()[2]);
  });

  it("skips one change, then skips all the pending ones, including one with a problem", async () => {
    const { onApply } = setup({
      client: () => Promise.resolve(answer({ changes: [...changes, { kind: "set_role", stepId: "x" }] })),
      onApply: (change) => (change.kind === "add_check" ? "The request is no longer in the suite." : ""),
    });
    await draftWith("anything");
    fireEvent.click(within(entries()[1]).getByRole("button", { name: "Skip" }));
    expect(within(entries()[1]).getByText("Skipped")).toBeTruthy();
    fireEvent.click(within(entries()[0]).getByRole("button", { name: "Keep" }));
    // A Keep may first wait for a frame (or its fallback timer) on a busy machine.
    await waitFor(() => expect(entries()[0].querySelector(".tsb-fail-text")).not.toBeNull());
    expect(onApply).toHaveBeenCalledOnce();
    expect(screen.getByRole("button", { name: "Keep all (2)" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Skip all" }));
    expect(entries().map((e) => e.dataset.state)).toEqual(["skipped", "skipped", "skipped", "skipped"]);
    expect(screen.queryByText(/^Kept changes/)).toBeNull();
    expect(screen.getByText("Drafted by the cloud model.")).toBeTruthy();
  });

  it("leaves a change whose attempt failed with its text and a Keep that tries it again", async () => {
    const conflict = "Someone else saved this request meanwhile (version 3, yours is 2).";
    let attempts = 0;
    const { onApply } = setup({
      client: () => Promise.resolve(answer({ changes: changes.slice(0, 2) })),
      onApply: (change) => (change.kind === "add_check" && ++attempts === 1 ? Promise.reject(new Error(conflict)) : ""),
    });
    await draftWith("anything");
    fireEvent.click(within(entries()[0]).getByRole("button", { name: "Keep" }));
    await waitFor(() => expect(within(entries()[0]).getByText(conflict).className).toBe("tsb-fail-text"));
    expect(entries()[0].dataset.state).toBe("pending");
    // Still open: on its own, and in Keep all.
    expect(screen.getByRole("button", { name: "Keep all (2)" })).toBeTruthy();
    fireEvent.click(within(entries()[0]).getByRole("button", { name: "Keep" }));
    await waitFor(() => expect(entries()[0].dataset.state).toBe("kept"));
    expect(onApply).toHaveBeenCalledTimes(2);
    expect(within(entries()[0]).queryByText(conflict)).toBeNull();
  });

  it.each([
    ["an empty change list", () => Promise.resolve(answer({})), "The model has no changes to suggest for this.", null],
    ["a failed call", () => Promise.reject(new Error("Could not draft suite changes.")), null, "Could not draft suite changes."],
    ["an empty draft", () => Promise.resolve(answer(undefined)), null, "The model could not draft changes. Try describing them differently."],
    ["a failure without text", () => Promise.reject(new Error("")), null, "The draft failed."],
  ])("answers %s", async (_, client, summary, error) => {
    setup({ client });
    await draftWith("x");
    expect(document.querySelector(".flow-ai-summary")?.textContent ?? null).toBe(summary);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(screen.queryByRole("button", { name: /Keep all/ })).toBeNull();
    expect(draftButton()).toHaveProperty("disabled", false);
  });

  it("fills the description from an example, and drafts nothing while disabled", async () => {
    setup({ client: () => Promise.resolve(answer({})) });
    expect(draftButton()).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Add checks from the last responses" }));
    expect(field()).toHaveProperty("value", "Add checks from the last responses");
    expect(draftButton()).toHaveProperty("disabled", false);
    // Hybrid drafts suites on the cloud model: no local settings for it.
    fireEvent.click(screen.getByRole("radio", { name: "Hybrid" }));
    expect(screen.getByText("Suites have no questions step, so Hybrid drafts on the cloud model, like Cloud.")).toBeTruthy();
    expect(document.querySelector(".flow-ai-local")).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "Local" }));
    expect(document.querySelector(".flow-ai-local")).not.toBeNull();
    cleanup();

    const { client } = setup({ client: () => Promise.resolve(answer({})), disabledReason: "You can view this suite but not change it." });
    expect(document.querySelector(".flow-ai-note")?.textContent).toBe("You can view this suite but not change it.");
    expect(field()).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Add checks from the last responses" })).toHaveProperty("disabled", true);
    fireEvent.change(field(), { target: { value: "x" } });
    fireEvent.keyDown(field(), { key: "Enter", ctrlKey: true });
    await settle();
    expect(client).not.toHaveBeenCalled();
  });
});
