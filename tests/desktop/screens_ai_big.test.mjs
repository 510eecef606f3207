// The Flows and Tests pages with big data, in the real window against the walk's peers (its local
// model drafts big changes for some prompts): nine flows, one with a long name, and a drafted flow of
// 30 cards; 40 suite changes kept, and suites of 12 and 120 steps; each looked at in the smallest
// window, either side of 1200 px wide, at the size the window opens at and on a large screen. Layout
// is read from element boxes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  BIG_DATA_SIZES,
  boxOf,
  byText,
  css,
  cutFlowNames,
  flowCard,
  LONG_WAIT_MS,
  openModule,
  placementOf,
  startWalk,
  step,
  STEP,
} from "./walk.mjs";

describe("the Flows and Tests pages with big data", { timeout: 600_000 }, () => {
  let walk;
  let page;
  let program;
  let peers;
  before(async () => {
    walk = await startWalk();
    ({ page, program, peers } = walk);
  }, STEP);
  after(() => walk?.stop(), STEP);

  const box = (selector) => boxOf(program, selector);
  const placement = (pane, shown) => placementOf(program, pane, shown);

  /** The boxes of the elements `selector` finds that are not wholly inside the window and the element `pane`'s visible box. */
  const notInView = (pane, selector) =>
    program.execute(
      `const [pane, selector] = arguments;
       const p = document.querySelector(pane);
       const r = p.getBoundingClientRect();
       const view = { left: Math.max(r.left + p.clientLeft, 0), top: Math.max(r.top + p.clientTop, 0),
                      right: Math.min(r.left + p.clientLeft + p.clientWidth, innerWidth), bottom: Math.min(r.top + p.clientTop + p.clientHeight, innerHeight) };
       const found = [...document.querySelectorAll(selector)];
       if (found.length === 0) return ["nothing found: " + selector];
       return found.filter((e) => {
         const b = e.getBoundingClientRect();
         return !(b.left >= view.left - 1 && b.right <= view.right + 1 && b.top >= view.top - 1 && b.bottom <= view.bottom + 1);
       }).map((e) => e.textContent.trim().slice(0, 40) + " " + JSON.stringify(e.getBoundingClientRect()));`,
      pane,
      selector,
    );

  it("keeps nine flows and a drafted flow of 30 cards readable and in reach at every size", STEP, async () => {
    const longName = "Nightly check of every order, invoice and refund endpoint in all four regions";
    let canvasAt1024 = 0;
    await step(page, "flows-many", async () => {
      await openModule(page, "Flows");
      await page.resize(1024, 720);
      await page.paste(css("input[aria-label='Flow name']"), longName);
      for (let added = 0; added < 8; added++) {
        // "New flow" stays in view however many flows the row holds.
        assert.deepEqual(await notInView("nav.flow-list", "nav.flow-list > .button"), []);
        await page.click(byText("New flow", "button"));
      }
      await page.until(async () => (await page.findAll(css(".flow-list-item"))).length === 9, "nine flows");
      await page.type(css("textarea"), peers.bigFlowPrompt);
      await page.click(byText("Draft the flow", "button"));
      await page.wait(byText("Keep", "button"), LONG_WAIT_MS);
      assert.equal((await page.findAll(css(".flow-node[data-draft='added']"))).length, 30);
      assert.deepEqual(await cutFlowNames(program), []);
    });
    await step(page, "flows-big-draft", async () => {
      // Cards and flows show their names as tooltips: the pointer leaves the page for the pictures.
      await page.pointerAway();
      const sizes = [...BIG_DATA_SIZES, { width: 1216, height: 720 }].sort((a, b) => a.width - b.width);
      await page.snapshot(
        "flows-big-draft",
        async ({ width }) => {
          const where = `at ${width}`;
          // Names readable on the screen: their size times the canvas's scale.
          const smallest = await program.execute(
            `const canvas = document.querySelector(".flow-canvas");
             const scale = canvas.getBoundingClientRect().width / canvas.offsetWidth;
             return Math.min(...[...document.querySelectorAll(".flow-node-name")].map((n) => parseFloat(getComputedStyle(n).fontSize) * scale));`,
          );
          assert.ok(smallest >= 8, `names ${smallest} px high ${where}`);
          // Every card can be scrolled into the canvas's view, whole; then the view goes back to its start.
          const unreachable = await program.execute(
            `const view = document.querySelector(".flow-canvas-scroll");
             const missed = [];
             for (const card of document.querySelectorAll(".flow-node")) {
               card.scrollIntoView({ block: "nearest", inline: "nearest" });
               const r = view.getBoundingClientRect();
               const c = card.getBoundingClientRect();
               const [left, top] = [r.left + view.clientLeft, r.top + view.clientTop];
               if (c.left < left - 1 || c.top < top - 1 || c.right > left + view.clientWidth + 1 || c.bottom > top + view.clientHeight + 1)
                 missed.push(card.textContent.trim().slice(0, 30));
             }
             view.scrollTo(0, 0);
             return missed;`,
          );
          assert.deepEqual(unreachable, [], where);
          const { pageScrolls, paneInWindow } = await placement(".flow-canvas-scroll", ".flow-node");
          assert.deepEqual({ pageScrolls, paneInWindow }, { pageScrolls: false, paneInWindow: true }, where);
          // "New flow", the open flow, Keep and Discard in view.
          assert.deepEqual(await notInView("nav.flow-list", "nav.flow-list > .button"), [], where);
          assert.deepEqual(await notInView("nav.flow-list ul", ".flow-list-item[aria-current=page]"), [], where);
          assert.deepEqual(await notInView(".flow-side > .flow-tab-panel", ".flow-ai-draft .button"), [], where);
          // The long name is cut with an ellipsis, and whole in the item's title.
          const first = await program.execute(
            `const item = document.querySelector(".flow-list-item");
             const name = item.querySelector(".flow-list-name");
             return { title: item.title, cut: name.scrollWidth > name.clientWidth, ellipsis: getComputedStyle(name).textOverflow };`,
          );
          assert.deepEqual(first, { title: longName, cut: true, ellipsis: "ellipsis" }, where);
          // The list is a row above the canvas below 1216 px, a column beside it from there; the canvas
          // is never narrower than in the smallest window.
          const [list, canvas] = await Promise.all([box("nav.flow-list"), box(".flow-canvas-scroll")]);
          assert.equal(list.bottom <= canvas.top, width < 1216, `the list as a row ${where}: ${JSON.stringify({ list, canvas })}`);
          const canvasWidth = canvas.right - canvas.left;
          if (width === 1024) canvasAt1024 = canvasWidth;
          assert.ok(canvasWidth >= canvasAt1024, `the canvas ${canvasWidth} px wide ${where}, ${canvasAt1024} px at 1024`);
        },
        sizes,
      );
    });
    await step(page, "flows-big-inspector", async () => {
      await page.resize(1024, 720);
      // A drafted card far from the start is scrolled to, chosen, and shown in the Inspector.
      await page.click(flowCard("Tell QA on Slack (LATAM)"));
      await page.wait(css(".flow-node-selected"));
      await page.click(byText("Inspector", "button"));
      assert.match(await page.text(css(".flow-inspector")), /^Name\s*Tell QA on Slack \(LATAM\)\s*Type\s*Slack/);
      await page.snapshot("flows-big-inspector");
      await page.click(byText("Build with AI", "button"));
      await page.click(byText("Discard", "button"));
      await page.until(async () => (await page.findAll(css(".flow-node"))).length === 0, "the draft discarded");
    });
  });

  it("keeps Keep all and Skip all in reach for 40 changes, and every step number whole at 12 and 120 steps", STEP, async () => {
    const suitePane = ".suite-right > .flow-tab-panel";
    const draftChanges = async (prompt, count) => {
      await page.click(byText("AI", "button"));
      await page.type(css("textarea"), prompt);
      await page.click(byText("Draft the change", "button"));
      await page.wait(byText(`Keep all (${count})`, "button"), LONG_WAIT_MS);
    };
    const keepAll = async (count) => {
      await page.click(byText(`Keep all (${count})`, "button"));
      await page.until(async () => (await page.findAll(css(".tsb-ai-change[data-state='kept']"))).length === count, `${count} changes kept`, LONG_WAIT_MS);
      assert.equal(await page.find(css(".tsb-fail-text")), null);
    };
    /** At each size: every step number whole inside the pane's visible width; the last steps in view for the picture. */
    const stepNumbers = (name, count, sizes) =>
      page.snapshot(
        name,
        async ({ width }) => {
          const numbers = await program.execute(
            `const pane = document.querySelector(arguments[0]);
             const p = pane.getBoundingClientRect();
             const [left, right] = [p.left + pane.clientLeft, p.left + pane.clientLeft + pane.clientWidth];
             const range = document.createRange();
             const cut = [];
             const texts = [];
             for (const number of document.querySelectorAll(".suite-step-number")) {
               range.selectNodeContents(number);
               const r = range.getBoundingClientRect();
               const b = number.getBoundingClientRect();
               if (r.left < Math.max(left, b.left) - 0.5 || r.right > Math.min(right, b.right) + 0.5) cut.push(number.textContent);
               texts.push(number.textContent);
             }
             pane.scrollTop = pane.scrollHeight;
             return { cut, texts };`,
            suitePane,
          );
          assert.deepEqual(numbers.cut, [], `at ${width}`);
          assert.deepEqual(numbers.texts, Array.from({ length: count }, (_, i) => `${i + 1}.`));
        },
        sizes,
      );

    await step(page, "suite-big-draft", async () => {
      await openModule(page, "Tests");
      await draftChanges(peers.bigSuitePrompt, 40);
      assert.equal((await page.findAll(css(".tsb-ai-change"))).length, 40);
      const bulk = ".tsb-ai-bulk .button";
      await page.snapshot(
        "tests-ai-40",
        async ({ width }) => {
          // In view where the results start, and still when the list is scrolled to its end.
          await program.execute(`document.querySelector(".flow-ai-results").scrollIntoView({ block: "start" });`);
          assert.deepEqual(await notInView(suitePane, bulk), [], `at ${width}`);
          await program.execute(`const pane = document.querySelector(arguments[0]); pane.scrollTop = pane.scrollHeight;`, suitePane);
          assert.deepEqual(await notInView(suitePane, `${bulk}, .tsb-ai-change:last-child`), [], `at ${width}, scrolled to the end`);
          assert.deepEqual(await placement(suitePane, bulk), { pageScrolls: false, paneInWindow: true, outside: [] });
        },
        BIG_DATA_SIZES,
      );
      await keepAll(40);
      await page.snapshot("tests-ai-40-kept");
    });
    await step(page, "suite-12-steps", async () => {
      await page.click(byText("Edit", "button"));
      await page.until(async () => (await page.findAll(css(".suite-step"))).length === 12, "12 steps");
      // One and two digits at the window's two sizes; all three at every size below.
      await stepNumbers("tests-steps-12", 12);
    });
    await step(page, "suite-120-steps", async () => {
      await draftChanges(peers.manyStepsPrompt, 108);
      assert.deepEqual(await notInView(suitePane, ".tsb-ai-bulk .button"), []);
      await keepAll(108);
      await page.click(byText("Edit", "button"));
      await page.until(async () => (await page.findAll(css(".suite-step"))).length === 120, "120 steps");
      await stepNumbers("tests-steps-120", 120, BIG_DATA_SIZES);
    });
  });
});
