// @vitest-environment node
// The AI panels walked in Chromium: the flow panel drafting on a local model (the real host's model
// commands against a model server of the test) and keeping the draft, and the suite panel drafting on
// the fake cloud's model, skipping one change and keeping the rest.
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable } from "../../../tests/host/ombrelanCmd";
import { startFakeModelServer, type RunningModelServer } from "../../../tests/peers/fakeModelServer";
import { shownText, startScreens, WAIT_MS, type ScreensHarness } from "./harness";

const scope = { organizationId: randomUUID(), workspaceId: randomUUID() };

let screens: ScreensHarness;
let model: RunningModelServer;

// What the local model answers: the plan asks one question without options; the build names the
// flow's node without repeating its name, and adds two.
const planAnswer = {
  summary: "Log in, list the orders and tell QA when it fails.",
  questions: [{ id: "base", text: "Which base address should the requests use?", options: [] }],
};
const buildAnswer = {
  summary: "",
  nodes: [
    { ref: "1", existingId: "login", templateId: "http", config: { url: "/login" } },
    { ref: "2", templateId: "http", name: "List orders", config: { url: "/orders" } },
    { ref: "3", templateId: "slack", name: "Alert QA", config: {} },
  ],
  links: [
    { from: "1", to: "2", output: 0 },
    { from: "2", to: "3", output: 0 },
  ],
};

describe.skipIf(!hostAvailable)("the AI panels in Chromium", { timeout: 180_000 }, () => {
  beforeAll(async () => {
    model = await startFakeModelServer(["llama3.1", "qwen2.5"]);
    let chats = 0;
    model.replyWith((request) => {
      if (request.method === "GET") return { status: 200, body: JSON.stringify({ data: [{ id: "qwen2.5" }, { id: "llama3.1" }] }) };
      chats += 1;
      const content = JSON.stringify(chats === 1 ? planAnswer : buildAnswer);
      return { status: 200, body: JSON.stringify({ choices: [{ message: { role: "assistant", content } }] }) };
    });
    screens = await startScreens(import.meta.filename, scope, { host: true });
  }, 120_000);

  afterAll(async () => {
    await screens?.close();
    await model?.close();
  });

  it("drafts a flow on the local model, answers its question and keeps the draft", async () => {
    const { page, step } = screens;
    const flow = page.getByRole("list", { name: "Flow" });
    await step("open the flow panel", () => screens.open("flow"));

    await step("choose the local model", async () => {
      await page.getByRole("radio", { name: "Local" }).click();
      await page.getByText("Runs on a model on this computer (Ollama or LM Studio). The server only writes the prompt and checks the answer.").waitFor();
      const local = page.locator(".flow-ai-local");
      await local.getByRole("combobox", { name: /^Runtime/ }).selectOption({ label: "Other (OpenAI-compatible)" });
      await local.getByRole("textbox", { name: "Address" }).fill(model.baseUrl);
      // The host lists the server's models and the first is taken; the lists asked for the presets
      // passed on the way do not count, whenever their answers come.
      const models = local.getByRole("combobox", { name: /^Model/ });
      await expect.poll(() => models.locator("option").allInnerTexts(), { timeout: WAIT_MS }).toEqual(["llama3.1", "qwen2.5"]);
      expect(await models.inputValue()).toBe("llama3.1");
      expect(await page.locator(".flow-ai-failed").count()).toBe(0);
    });

    await step("plan: a question without options", async () => {
      await page.getByRole("textbox", { name: "Describe the change" }).fill("Check the order list after login and alert QA");
      await page.getByRole("button", { name: "Draft the change" }).click();
      await page.locator(".flow-ai-summary").getByText(planAnswer.summary).waitFor();
      const question = page.locator(".flow-ai-question");
      const text = await question.getByText(planAnswer.questions[0].text).boundingBox();
      const field = question.getByRole("textbox", { name: planAnswer.questions[0].text });
      expect(await field.getAttribute("placeholder")).toBe("Or type an answer");
      const box = await field.boundingBox();
      expect(box!.y).toBeGreaterThanOrEqual(text!.y + text!.height);
      await field.fill("https://shop.test");
    });

    await step("build and review the draft", async () => {
      await page.getByRole("button", { name: "Build draft" }).click();
      await page.locator(".flow-ai-counts").waitFor();
      expect(await shownText(page, ".flow-ai-counts")).toBe("+2 added 0 changed 0 removed");
      expect(await shownText(page, ".flow-ai-summary")).toBe(planAnswer.summary);
      await page.getByText("Drafted by llama3.1 on this computer.").waitFor();
      expect(await flow.getByRole("listitem").allInnerTexts()).toEqual(["Log in", "List orders", "Alert QA"]);
      expect(await flow.getByRole("listitem").evaluateAll((items) => items.map((item) => item.getAttribute("data-state")))).toEqual(["", "added", "added"]);
      const sent = JSON.parse(model.requests.filter((request) => request.method === "POST").at(-1)!.body);
      expect(sent.model).toBe("llama3.1");
    });

    await step("keep it", async () => {
      await page.getByRole("button", { name: "Keep", exact: true }).click();
      await page.locator(".flow-ai-counts").waitFor({ state: "detached" });
      expect(await flow.getByRole("listitem").evaluateAll((items) => items.map((item) => [item.textContent, item.getAttribute("data-state")]))).toEqual([
        ["Log in", ""],
        ["List orders", ""],
        ["Alert QA", ""],
      ]);
      expect(await page.getByRole("textbox", { name: "Describe the change" }).inputValue()).toBe("Check the order list after login and alert QA");
    });
  });

  it("drafts suite changes on the cloud model, skips one and keeps all the others", async () => {
    const { page, step, fake } = screens;
    const changes = [
      { kind: "add_request", requestId: "login", reason: "Every check needs a session." },
      { kind: "add_check", requestId: "login", check: { source: "status", operator: "equals", expected: "200" } },
      { kind: "add_request", requestId: "balance", role: "setup" },
      { kind: "save_variable", requestId: "balance", variable: "amount", from: "json", path: "$.amount" },
      { kind: "add_request", requestId: "balance" },
    ];
    fake.scriptDraft("DraftSuiteChanges", () => ({ provider: "cloud", changesJson: JSON.stringify({ summary: "Five changes", changes }) }));
    const entries = page.locator(".tsb-ai-change");
    await step("open the suite panel", () => screens.open("suite"));

    await step("draft the changes", async () => {
      await page.getByRole("radio", { name: "Cloud" }).click();
      await page.getByRole("button", { name: "Make the token request a setup step" }).click();
      expect(await page.getByRole("textbox", { name: "Describe the change" }).inputValue()).toBe("Make the token request a setup step");
      await page.getByRole("button", { name: "Draft the change" }).click();
      await page.locator(".flow-ai-summary").getByText("Five changes").waitFor();
      expect(await entries.locator("strong").allInnerTexts()).toEqual([
        "Add Log in",
        "Check Log in: Status code equals 200",
        "Add Balance as Setup",
        "Save {{amount}} from Balance",
        "Add Balance",
      ]);
      await entries.nth(0).getByText("Every check needs a session.").waitFor();
      await page.getByText("Drafted by the cloud model.").waitFor();
    });

    await step("skip one, keep all the others", async () => {
      await entries.nth(4).getByRole("button", { name: "Skip" }).click();
      await entries.nth(4).getByText("Skipped").waitFor();
      await page.getByRole("button", { name: "Keep all (4)" }).click();
      await page.getByText(/^Kept changes are in the suite now\. Press Save to keep them;/).waitFor();
      await expect
        .poll(() => entries.evaluateAll((items) => items.map((item) => item.getAttribute("data-state"))))
        .toEqual(["kept", "kept", "kept", "kept", "skipped"]);
      expect(await page.getByRole("list", { name: "Suite steps" }).getByRole("listitem").allInnerTexts()).toEqual([
        "Balance (setup) · saves amount",
        "Log in · 1 check",
      ]);
    });
  });
});
