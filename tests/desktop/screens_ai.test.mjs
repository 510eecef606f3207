// A walk of the Flows and Tests pages in the real window against the fake cloud, a local model server
// and the real host: a flow drafted with the local model, looked at from another tab and kept; long
// texts in the panel; suite changes drafted and kept, two checks of one request saved at once, and a
// save that meets another writer's tried again. Layout is read from element boxes.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import {
  boxOf,
  byText,
  changeButton,
  cloudCall,
  containing,
  css,
  cutFlowNames,
  flowCard as card,
  LONG_WAIT_MS,
  placementOf,
  startWalk,
  step,
  STEP,
  openModule as walkOpenModule,
} from "./walk.mjs";

/** A port on 127.0.0.1 that nothing listens on (taken, then given back). */
async function unusedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe("the Flows and Tests pages", { timeout: 600_000 }, () => {
  let walk;
  let page;
  let program;
  let peers;
  before(async () => {
    walk = await startWalk();
    ({ page, program, peers } = walk);
  }, STEP);
  after(() => walk?.stop(), STEP);

  const openModule = (label) => walkOpenModule(page, label);
  const box = (selector) => boxOf(program, selector);
  const placement = (pane, shown) => placementOf(program, pane, shown);
  /** Asserts that the element `inner` lies within the element `outer` and the window, from left to right. */
  const assertInside = async (inner, outer) => {
    const [a, b] = [await box(inner), await box(outer)];
    assert.ok(a.left >= b.left - 1 && a.right <= b.right + 1, `${inner} ${JSON.stringify(a)} inside ${outer} ${JSON.stringify(b)}`);
    assert.ok(b.right <= b.width + 1, `${outer} ${JSON.stringify(b)} inside the window`);
  };

  it("drafts a flow with the local model; the draft is inspected from another tab and kept", STEP, async () => {
    await step(page, "flow-draft", async () => {
      await openModule("Flows");
      const tabs = await page.text(css("[role=tablist][aria-label='Flow panels']"));
      assert.match(tabs, /^\s*Build with AI\s+Inspector\s+Run\s+Console\s*$/);
      // The label of the first tab stays on one line.
      const lines = await program.execute(
        `const tab = document.querySelector("[aria-label='Flow panels'] [role=tab]");
         const label = [...tab.childNodes].find((node) => node.nodeType === Node.TEXT_NODE && node.textContent.includes("Build"));
         const range = document.createRange();
         range.selectNodeContents(label);
         return range.getClientRects().length;`,
      );
      assert.equal(lines, 1);
      await assertInside("[aria-label='Flow panels']", ".flow-side");

      await page.type(css("textarea"), "List the users and tell QA on Slack");
      await page.click(byText("Draft the flow", "button"));
      await page.wait(byText("Keep", "button"), LONG_WAIT_MS);
      assert.equal((await page.findAll(css(".flow-node[data-draft='added']"))).length, 3);
      assert.equal((await page.findAll(css(".flow-link[data-draft='added']"))).length, 2);
      assert.match(await page.text(css(".flow-ai-counts")), /\+3 added/);
      assert.match(await page.bodyText(), /Drafted by walk-model on this computer\./);
      // The preview cannot be changed: no deleting or connecting.
      const remove = await page.wait(css("button[aria-label='Delete Tell QA on Slack']"));
      assert.equal(await page.attribute(remove, "disabled"), "true");
      // Names are shown whole where the card has room for them (up to three lines).
      assert.deepEqual(await cutFlowNames(program), []);
      // At each size the page stays in place and the draft is shown whole in the canvas; in the smaller
      // window the flow list is above the canvas, which takes the width the side panel leaves.
      await page.snapshot("flows-draft", async ({ width }) => {
        assert.deepEqual(await placement(".flow-canvas-scroll", ".flow-node"), { pageScrolls: false, paneInWindow: true, outside: [] });
        assert.deepEqual(await placement(".flow-side", ".flow-ai-panel .button"), { pageScrolls: false, paneInWindow: true, outside: [] });
        if (width === 1024) {
          const [canvas, side, editor] = await Promise.all([box(".flow-canvas-scroll"), box(".flow-side"), box(".flow-editor")]);
          assert.ok(canvas.left - editor.left <= 1 && side.left - canvas.right <= 13, JSON.stringify({ canvas, side, editor }));
        }
        // The Address field is as wide as the model's row beside it ends.
        const [address, model] = await Promise.all([box(".flow-ai-local input[type=text]"), box(".flow-ai-model")]);
        assert.ok(Math.abs(address.right - model.right) <= 1, JSON.stringify({ address, model }));
      });
    });
    await step(page, "flow-inspect", async () => {
      await page.click(card("Tell QA on Slack"));
      await page.click(byText("Inspector", "button"));
      assert.match(await page.text(css(".flow-inspector")), /^Name\s*Tell QA on Slack\s*Type/);
      await page.click(byText("Build with AI", "button"));
      await page.wait(byText("Keep", "button"));
      assert.equal(await page.find(byText("Describe the flow", "label")), null);
      assert.match(await page.bodyText(), /Lists the users and tells QA\.[\s\S]*Drafted by walk-model on this computer\./);
    });
    await step(page, "flow-keep", async () => {
      await page.click(byText("Keep", "button"));
      await page.until(async () => (await page.findAll(css(".flow-node"))).length === 3 && (await page.findAll(css("[data-draft]"))).length === 0, "the kept flow");
      await page.wait(containing("Describe the change", "label"));
      const names = await program.execute("return [...document.querySelectorAll('.flow-node-name')].map((n) => n.textContent)");
      assert.deepEqual(names, ["Start", "List users", "Tell QA on Slack"]);
      // The Start is the only trigger: nothing can lead into it, and no second one can be added.
      assert.equal(await page.find(css("button[aria-label='Connect to Start']")), null);
      await page.wait(css("button[aria-label='Connect to List users']"));
      assert.equal(await page.attribute(await page.wait(css("option[value='manual']")), "disabled"), "true");
    });
    await step(page, "flow-inspector", async () => {
      await page.click(card("List users"));
      await page.click(byText("Inspector", "button"));
      await page.wait(css("dl.flow-inspector"));
      assert.match(await page.text(css("dl.flow-inspector")), /https:\/\/api\.example\.test\/users/);
      await page.snapshot("flows-inspector");
      await page.click(byText("Build with AI", "button"));
      await page.wait(css("textarea"));
    });
  });

  it("wraps long texts inside the flow panel, and names the address no server answered at", STEP, async () => {
    await step(page, "flow-long-error", async () => {
      await page.type(css("textarea"), peers.longErrorPrompt);
      await page.click(byText("Draft the change", "button"));
      const error = await page.text(css(".flow-ai-error"));
      assert.match(error, /^The local model answered 500 Internal Server Error: model_x{200} is not loaded$/);
      await assertInside(".flow-ai-error", ".flow-side");
    });
    await step(page, "flow-no-server", async () => {
      const address = `http://127.0.0.1:${await unusedPort()}/v1/${"nothing-here-".repeat(12)}`;
      await page.paste(css(".flow-ai-local input[type=text]"), address);
      await page.until(
        async () => (await page.text(css(".flow-ai-failed"))) === `No local model server answered at ${address}.`,
        "the hint naming the address",
      );
      await assertInside(".flow-ai-failed", ".flow-side");
      await page.paste(css(".flow-ai-local input[type=text]"), peers.modelBaseUrl);
      await page.until(async () => (await page.findAll(css(".flow-ai-failed"))).length === 0, "the model server to answer again");
    });
  });

  it("drafts suite changes with the local model; checks of one request are saved in order, and after another writer's save again", STEP, async () => {
    const listRequest = async () => (await cloudCall(peers, "ListRequests", { collectionId: peers.collectionId })).requests.find((r) => r.id === peers.listRequestId);
    const checks = (request) => JSON.parse(request.settingsJson).http.assertions.map((check) => [check.source, check.path, check.operator, check.expected]);
    await step(page, "suite-add", async () => {
      await openModule("Tests");
      await page.click(containing("List users", "label"));
      await page.click(byText("Add to suite", "button"));
      await page.wait(css(".suite-step"));
      assert.match(await page.text(css(".suite-step")), /GET\s+List users/);
      await page.snapshot("tests");
    });
    const suitePane = ".suite-right > .flow-tab-panel";
    /** Asserts that the AI panel's results are in view from their start: the summary and the first change. */
    const assertResultsShown = async () =>
      assert.deepEqual(
        await placement(suitePane, ".flow-ai-results > .flow-ai-summary, .tsb-ai-change:first-child"),
        { pageScrolls: false, paneInWindow: true, outside: [] },
      );
    /**
     * Brings the results into view as the panel does after drafting, then checks them: a resize keeps the
     * pane's scroll offset, which at another size cuts another line.
     */
    const resultsFromStart = async () => {
      await program.execute(`document.querySelector(".flow-ai-results").scrollIntoView({ block: "start" });`);
      await assertResultsShown();
    };
    await step(page, "suite-draft", async () => {
      await page.click(byText("AI", "button"));
      await page.snapshot("tests-ai");
      await page.resize(1024, 720);
      // In the smaller window the whole form is in view, its main button included.
      assert.deepEqual(await placement(suitePane, ".flow-ai-panel textarea, .flow-ai-primary"), { pageScrolls: false, paneInWindow: true, outside: [] });
      await page.type(css("textarea"), "Add checks from the last responses");
      await page.click(byText("Draft the change", "button"));
      await page.wait(byText("Keep all (6)", "button"), LONG_WAIT_MS);
      // The panel brings its results into view: the summary and the first change with its buttons.
      await assertResultsShown();
      await page.snapshot("tests-ai-drafted", resultsFromStart);
    });
    await step(page, "suite-two-keeps", async () => {
      // Both presses in one go: the second comes while the first save is still on its way.
      await program.execute(
        `const keeps = [...document.querySelectorAll(".tsb-ai-change")].slice(0, 2).map((entry) => [...entry.querySelectorAll("button")].find((b) => b.textContent.trim() === "Keep"));
         keeps.forEach((button) => button.click());`,
      );
      await page.until(async () => (await page.findAll(byText("Kept", "*"))).length === 2, "both checks kept");
      assert.equal(await page.find(css(".tsb-fail-text")), null);
      const list = await listRequest();
      assert.equal(list.version, "3");
      assert.deepEqual(checks(list), [
        ["status", "", "equals", "200"],
        ["header", "Content-Type", "contains", "json"],
      ]);
    });
    await step(page, "suite-other-writer", async () => {
      const list = await listRequest();
      await cloudCall(peers, "SaveRequest", { request: { ...list, docsMarkdown: "Edited elsewhere" }, expectedVersion: "3", client: "web" });
      await page.click(changeButton(4, "Keep"));
      const problem = await page.text(css(".tsb-fail-text"));
      assert.match(problem, /^Someone else saved this request meanwhile \(version 4, yours is 3\)/);
      // Tried again, it saves on the other writer's version, keeping that writer's change.
      await page.click(changeButton(4, "Keep"));
      await page.until(async () => (await page.findAll(byText("Kept", "*"))).length === 3, "the check kept on the second try");
      const saved = await listRequest();
      assert.equal(saved.version, "5");
      assert.equal(saved.docsMarkdown, "Edited elsewhere");
      assert.deepEqual(checks(saved).at(-1), ["json", "$.total", "exists", ""]);
      await page.click(byText("Keep all (3)", "button"));
      await page.until(async () => (await page.findAll(byText("Kept", "*"))).length === 6, "every change kept");
      await page.snapshot("tests-ai-kept", resultsFromStart);
    });
    await step(page, "suite-panes-scroll", async () => {
      // The AI panel is taller than the window: it scrolls inside itself, and the page stays in place.
      await page.resize(1024, 720);
      const scrolled = await program.execute(
        `const panel = document.querySelector(".suite-right > .flow-tab-panel");
         const overflowing = panel.scrollHeight > panel.clientHeight;
         panel.scrollTop = panel.scrollHeight;
         const main = document.querySelector(".app-main");
         const inView = (selector) => {
           const r = document.querySelector(selector).getBoundingClientRect();
           return r.top >= 0 && r.bottom <= innerHeight;
         };
         return { overflowing, moved: panel.scrollTop > 0, mainScrolls: main.scrollHeight > main.clientHeight + 1,
                  name: inView(".suite-name"), tabs: inView("[aria-label='Suite panels']"), tree: inView(".suite-left > .suite-tree") };`,
      );
      assert.deepEqual(scrolled, { overflowing: true, moved: true, mainScrolls: false, name: true, tabs: true, tree: true });
      await assertInside(".suite-right", ".suite-editor");
    });
    await step(page, "suite-saved", async () => {
      await page.click(byText("Edit", "button"));
      await page.wait(byText("JSON $.users exists", "li"));
      assert.equal((await page.findAll(css(".suite-step"))).length, 3);
    });
  });
});
