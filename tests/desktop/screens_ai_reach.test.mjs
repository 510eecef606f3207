// The Flows and Tests pages clicked as a hand clicks, in the real window against the walk's peers: the
// X server's pointer presses the controls of the lists that scroll or stick, so that one drawn in view
// but taking no click is found out. The flows in the row (and the column) at any scroll position, made
// by the program or by the wheel; a far card of a scrolled draft; hundreds of suite changes kept while
// the window goes on drawing, Skip and Skip all over a scrolled list, and a scrolled step's controls.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { byText, changeButton, cloudCall, containing, css, flowCard, LONG_WAIT_MS, openModule, settled as settledView, startWalk, step, STEP } from "./walk.mjs";

const run = promisify(execFile);

/**
 * The longest time without a frame the walk lets pass while "Keep all" runs. The page keeps its frames
 * within 100 ms while it keeps hundreds of changes (the figure is printed, with the same clock over the
 * page at rest); on a machine under load (two cores, other builds beside) the program is not always
 * given the processor in time, and a frame now and then comes later for that alone. The walk holds the
 * figure to a bound that a page frozen by its work breaks many times over (a freeze lasted 1 s for 40
 * changes and 22 s for 800), and OMBRELAN_FRAME_GAP_BOUND_MS=100 holds it to 100 ms on a quiet machine.
 */
const FRAME_GAP_BOUND_MS = Number(process.env.OMBRELAN_FRAME_GAP_BOUND_MS ?? 500);

describe("the Flows and Tests pages under the pointer", { timeout: 600_000 }, () => {
  let walk;
  let page;
  let program;
  let peers;
  before(async () => {
    walk = await startWalk();
    ({ page, program, peers } = walk);
  }, STEP);
  after(() => walk?.stop(), STEP);

  /** Clicks with the X server's pointer and asserts that the click reached the element. */
  const realClick = async (selector) => {
    const at = await page.realClick(selector);
    assert.ok(at.inside, `${selector.value}: the page has ${at.hit} at ${at.x},${at.y}`);
    return at;
  };

  const flowName = (n) => (n === 1 ? "Untitled flow" : `Untitled flow ${n}`);
  const longName = (n) => `Flow ${n}: nightly check of every order, invoice and refund endpoint in all four regions`;
  const openFlow = () => program.execute(`return document.querySelector(".flow-list-item[aria-current=page]").title`);
  /** The flows wholly inside the list's visible box, by their titles, and where the list is scrolled. */
  const flowsInView = () =>
    program.execute(
      `const list = document.querySelector(".flow-list ul");
       const r = list.getBoundingClientRect();
       const [left, top] = [r.left + list.clientLeft, r.top + list.clientTop];
       const inView = [...list.querySelectorAll(".flow-list-item")].filter((item) => {
         const b = item.getBoundingClientRect();
         return b.left >= left - 0.5 && b.right <= left + list.clientWidth + 0.5 && b.top >= top - 0.5 && b.bottom <= top + list.clientHeight + 0.5;
       }).map((item) => item.title);
       return { inView, left: list.scrollLeft, top: list.scrollTop };`,
    );
  /** The list once `check` holds for it and it has stopped moving (a wheel's scroll glides). */
  const settled = (check, what) => settledView(page, flowsInView, check, what);
  /**
   * A real click on every flow wholly in view opens it. A flow opened turns bold and may push the last
   * one in view partly out: that one is left for another scroll position.
   */
  const clickEveryFlowInView = async (where) => {
    const { inView } = await flowsInView();
    assert.ok(inView.length >= 2, `flows in view ${where}: ${inView}`);
    // From the last: the one open now is clicked too, but after the others.
    let clicked = 0;
    for (const title of [...inView].reverse()) {
      if (!(await flowsInView()).inView.includes(title)) continue;
      await realClick(css(`.flow-list-item[title='${title}']`));
      await page.until(async () => (await openFlow()) === title, `${title} open after a real click ${where}`);
      clicked += 1;
    }
    assert.ok(clicked >= inView.length - 1, `${clicked} of ${inView.length} clicked ${where}`);
  };

  for (const count of [9, 50]) {
    it(`opens every flow in view of ${count} with a real click, after the program or the wheel scrolled the list`, STEP, async () => {
      await step(page, `reach-flows-${count}`, async () => {
        if (count === 9) {
          await openModule(page, "Flows");
          await page.resize(1024, 720);
          await page.paste(css("input[aria-label='Flow name']"), longName(1));
        }
        let flows = (await page.findAll(css(".flow-list-item"))).length;
        while (flows < count) {
          // "New flow" stays beside the row, and takes a real click however long the row is (the last
          // few presses are enough to show it).
          if (count - flows <= 3) await realClick(byText("New flow", "button"));
          else await page.click(byText("New flow", "button"));
          flows += 1;
          await page.until(async () => (await page.findAll(css(".flow-list-item"))).length === flows, `${flows} flows`);
          if (flows % 10 === 0) await page.paste(css("input[aria-label='Flow name']"), longName(flows));
        }
        for (const [width, height] of [
          [1024, 720],
          [1215, 720],
          [1440, 960],
        ]) {
          const where = `with ${count} flows at ${width}x${height}`;
          const row = width < 1216;
          await page.resize(width, height);
          // The program scrolls the list to its middle, then to its end.
          for (const [name, to] of [
            ["middle", 0.5],
            ["end", 1],
          ]) {
            await program.execute(
              `const [list, to, row] = [document.querySelector(".flow-list ul"), arguments[0], arguments[1]];
               if (row) list.scrollLeft = (list.scrollWidth - list.clientWidth) * to;
               else list.scrollTop = (list.scrollHeight - list.clientHeight) * to;`,
              to,
              row,
            );
            await clickEveryFlowInView(`${where}, scrolled to its ${name} by the program`);
            await page.pointerAway();
            await page.screenshot(`reach-flows-${count}-${name}-${width}x${height}`);
          }
          // The wheel scrolls it from its start: sideways (buttons 6, 7) for the row, up and down (4, 5)
          // for the column, which holds nine flows without scrolling.
          const overflows = await program.execute(
            `const list = document.querySelector(".flow-list ul");
             list.scrollLeft = 0;
             list.scrollTop = 0;
             return list.scrollWidth > list.clientWidth + 1 || list.scrollHeight > list.clientHeight + 1;`,
          );
          assert.equal(overflows, row || count > 9, `the list scrolls ${where}`);
          if (!overflows) continue;
          const first = await flowsInView();
          await page.wheel(css(`.flow-list-item[title='${first.inView[0]}']`), row ? 7 : 5, 4);
          const wheeled = await settled((now) => (row ? now.left : now.top) > 0, `the list scrolled by the wheel ${where}`);
          if (row) {
            await page.wheel(css(`.flow-list-item[title='${wheeled.inView[0]}']`), 6, 1);
            const back = await settled((now) => now.left < wheeled.left, `the row scrolled back by the wheel ${where}`);
            // The wheel up and down scrolls the row too: down to the right, up to the left.
            await page.wheel(css(`.flow-list-item[title='${back.inView[0]}']`), 5, 3);
            const down = await settled((now) => now.left > back.left, `the row scrolled right by the wheel turned down ${where}`);
            await page.wheel(css(`.flow-list-item[title='${down.inView[0]}']`), 4, 1);
            await settled((now) => now.left < down.left && now.top === 0, `the row scrolled left by the wheel turned up ${where}`);
          }
          await clickEveryFlowInView(`${where}, scrolled by the wheel`);
          await page.pointerAway();
          await page.screenshot(`reach-flows-${count}-wheel-${width}x${height}`);
        }
      });
    });
  }

  it("reaches a far card of a scrolled draft with a real click", STEP, async () => {
    await step(page, "reach-far-card", async () => {
      await page.resize(1024, 720);
      await page.type(css("textarea"), peers.bigFlowPrompt);
      await page.click(byText("Draft the flow", "button"));
      await page.wait(byText("Keep", "button"), LONG_WAIT_MS);
      const far = flowCard("Tell QA on Slack (LATAM)");
      await program.execute(
        `const card = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         card.scrollIntoView({ block: "nearest", inline: "nearest" });`,
        far.value,
      );
      await realClick(far);
      await page.wait(css(".flow-node-selected"));
      assert.equal(await program.execute(`return document.querySelector(".flow-node-selected .flow-node-name").textContent`), "Tell QA on Slack (LATAM)");
      // Keep and Discard stick under the panel's scrolled text.
      await page.screenshot("reach-far-card-1024x720");
      await realClick(byText("Discard", "button"));
      await page.until(async () => (await page.findAll(css(".flow-node[data-draft]"))).length === 0, "the draft discarded");
    });
  });

  it("keeps 200 and 800 changes in order while the window goes on drawing, whatever tab or page is opened meanwhile; Skip, Skip all, the keyboard and a far step", STEP, async () => {
    const pane = ".suite-right > .flow-tab-panel";
    const draftChanges = async (prompt, count) => {
      await page.type(css("textarea"), prompt);
      await page.click(byText("Draft the change", "button"));
      await page.wait(byText(`Keep all (${count})`, "button"), LONG_WAIT_MS);
    };
    /** Scrolls the panel so that change `n` (from 1) is in its middle. */
    const scrollToChange = (n) =>
      program.execute(`document.querySelectorAll(".tsb-ai-change")[arguments[0] - 1].scrollIntoView({ block: "center" });`, n);
    /**
     * Presses "Keep all" with a real click while the page's own frame clock follows it: the longest time
     * between two frames, and on each frame whether the kept changes are the first ones of the list.
     */
    const keepAllTimed = async (count, kept) => {
      // The same clock over the page at rest first: what the machine allows at all.
      const idle = await program.executeAsync(
        `const done = arguments[0];
         let last = performance.now();
         let worst = 0;
         const end = last + 3000;
         const tick = () => {
           const now = performance.now();
           worst = Math.max(worst, now - last);
           last = now;
           if (now < end) requestAnimationFrame(tick);
           else done(worst);
         };
         requestAnimationFrame(tick);`,
      );
      // From the click to the first frame that shows them all kept, on the page's clock.
      await program.execute(
        `const clock = { last: performance.now(), worst: 0, frames: 0, partly: 0, outOfOrder: 0, start: 0, end: 0, running: true };
         const kept = arguments[0];
         window.__keepClock = clock;
         clock.long = [];
         document.addEventListener("click", () => { clock.start = performance.now(); }, { capture: true, once: true });
         // Read with selectors alone, so that the clock itself costs each frame little.
         const count = (selector) => document.querySelectorAll(selector).length;
         const rows = count(".tsb-ai-change");
         const tick = () => {
           const now = performance.now();
           const done = rows - count(".tsb-ai-change[data-state='pending']");
           if (now - clock.last > 50) clock.long.push([Math.round(now - clock.last), done]);
           clock.worst = Math.max(clock.worst, now - clock.last);
           clock.last = now;
           clock.frames += 1;
           if (done > 0 && done < rows) clock.partly += 1;
           if (document.querySelector(".tsb-ai-change[data-state='pending'] ~ .tsb-ai-change[data-state='kept']")) clock.outOfOrder += 1;
           if (clock.end === 0 && clock.start > 0 && count(".tsb-ai-change[data-state='kept']") === kept) clock.end = now;
           if (clock.running) requestAnimationFrame(tick);
         };
         requestAnimationFrame(tick);`,
        kept,
      );
      await realClick(byText(`Keep all (${count})`, "button"));
      await page.until(
        () => program.execute(`return window.__keepClock.end > 0`),
        `${kept} changes kept`,
        LONG_WAIT_MS,
      );
      const clock = await program.execute(`const clock = window.__keepClock; clock.running = false; return clock;`);
      console.log(`Keep all of ${kept} changes in ${(clock.end - clock.start).toFixed(0)} ms: the longest time without a frame ${clock.worst.toFixed(1)} ms (${idle.toFixed(1)} ms at rest), ${clock.frames} frames, ${clock.partly} of them part-way; over 50 ms (ms, changes done): ${JSON.stringify(clock.long)}`);
      assert.equal(clock.outOfOrder, 0, `a change kept before an earlier one on ${clock.outOfOrder} frames`);
      assert.ok(clock.worst <= FRAME_GAP_BOUND_MS, `${clock.worst} ms without a frame while keeping ${kept} changes`);
      assert.equal(await page.find(css(".tsb-fail-text")), null);
    };
    /** The checks of the list's step, in order, whose path has `tag`. */
    const listChecks = async (tag) => {
      await page.click(byText("Edit", "button"));
      const checks = await program.execute(
        `return [...document.querySelectorAll(".suite-step-checks li")].map((li) => li.textContent).filter((text) => text.includes(arguments[0]));`,
        `$.f${tag}_`,
      );
      await page.click(byText("AI", "button"));
      await page.wait(css("textarea"));
      return checks;
    };
    const expected = (tag, numbers) => numbers.map((n) => `JSON $.f${tag}_${n} exists`);
    const range = (count) => Array.from({ length: count }, (_, i) => i + 1);

    await step(page, "reach-suite-setup", async () => {
      await openModule(page, "Tests");
      await page.resize(1024, 720);
      await page.click(containing("List users", "label"));
      await page.click(byText("Add to suite", "button"));
      await page.wait(css(".suite-step"));
      await page.click(byText("AI", "button"));
    });
    await step(page, "reach-keep-200", async () => {
      await draftChanges(`${peers.manyChecksPrompt} 200 a`, 200);
      // A change far down the scrolled list takes its Skip.
      await scrollToChange(150);
      await realClick(changeButton(150, "Skip"));
      await page.wait(css(".tsb-ai-change:nth-child(150)[data-state='skipped']"));
      await page.pointerAway();
      await page.screenshot("reach-keep-200-skipped-one-1024x720");
      await keepAllTimed(199, 199);
      await page.pointerAway();
      await page.screenshot("reach-keep-200-kept-1024x720");
      assert.deepEqual(await listChecks("a"), expected("a", range(200).filter((n) => n !== 150)));
    });
    await step(page, "reach-keep-800", async () => {
      await draftChanges(`${peers.manyChecksPrompt} 800 b`, 800);
      await program.execute(`const pane = document.querySelector(arguments[0]); pane.scrollTop = pane.scrollHeight;`, pane);
      await keepAllTimed(800, 800);
      await page.pointerAway();
      await page.snapshot("reach-keep-800-kept");
      await page.resize(1024, 720);
      assert.deepEqual(await listChecks("b"), expected("b", range(800)));
    });
    const key = (name) => run("xdotool", ["key", name], { env: { ...process.env, DISPLAY: program.display } });
    /** The pages' rail, pressed as a hand does. */
    const rail = async (label) => {
      await realClick(byText(label, "button"));
      await page.wait(css(`section.workspace-page[aria-label='${label}']`));
    };
    /** The names of the suite's last `count` steps, in order (from the Edit tab). */
    const lastSteps = (count) =>
      program.execute(`return [...document.querySelectorAll(".suite-step-name")].slice(-arguments[0]).map((name) => name.textContent);`, count);
    const stepsCount = () => program.execute(`return document.querySelectorAll(".suite-step").length`);
    const checksCount = (tag) =>
      program.execute(`return [...document.querySelectorAll(".suite-step-checks li")].filter((li) => li.textContent.includes(arguments[0])).length;`, `$.f${tag}_`);
    /** Back on the AI tab: every change of the list shows as kept. */
    const allKeptInTheList = async (count) => {
      await page.click(byText("AI", "button"));
      await page.until(
        () => program.execute(`return document.querySelectorAll(".tsb-ai-change[data-state='kept']").length === arguments[0]`, count),
        `the ${count} changes shown kept`,
      );
      assert.equal(await page.find(css(".tsb-fail-text")), null);
    };

    // "Keep all", then the Edit tab and another page, at several moments of the run: at once, or once
    // part of the changes are in the suite. Back on the Tests page the run goes on where it stopped:
    // every chosen change reaches the suite once, in order.
    await step(page, "reach-keep-away", async () => {
      const adds = Array.from({ length: 12 }, (_, i) => ((i + 1) % 3 === 0 ? "Say hello" : "List users"));
      const before = await (async () => {
        await page.click(byText("Edit", "button"));
        const count = await stepsCount();
        await page.click(byText("AI", "button"));
        return count;
      })();
      await draftChanges(`${peers.manyAddsPrompt} 12`, 12);
      await realClick(byText("Keep all (12)", "button"));
      await realClick(byText("Edit", "button"));
      await rail("Collections");
      await rail("Tests");
      await page.until(async () => (await stepsCount()) === before + 12, "the 12 steps in the suite", LONG_WAIT_MS);
      assert.deepEqual(await lastSteps(12), adds);
      await program.execute(`const pane = document.querySelector(arguments[0]); pane.scrollTop = pane.scrollHeight;`, pane);
      await page.screenshot("reach-keep-away-12-1024x720");
      await allKeptInTheList(12);

      for (const [count, tag, edit, leaveAfter] of [
        [200, "d", false, 0],
        [800, "e", true, 0],
        [800, "f", true, 300],
      ]) {
        await draftChanges(`${peers.manyChecksPrompt} ${count} ${tag}`, count);
        await realClick(byText(`Keep all (${count})`, "button"));
        if (edit) await realClick(byText("Edit", "button"));
        // Part of them in the suite first (or all: the run may be done by then).
        if (leaveAfter) await page.until(async () => (await checksCount(tag)) >= leaveAfter, `${leaveAfter} of the checks in the suite`, LONG_WAIT_MS);
        await rail("Collections");
        await rail("Tests");
        await page.until(async () => (await checksCount(tag)) === count, `the ${count} checks in the suite`, LONG_WAIT_MS);
        assert.deepEqual(await listChecks(tag), expected(tag, range(count)));
        await allKeptInTheList(count);
      }
    });

    // The keyboard alone: Tab to "Keep all", Enter; while the run goes on, Tab never lands on a control
    // that does nothing, and the focus is never lost when buttons go away under it.
    await step(page, "reach-keep-keyboard", async () => {
      await draftChanges(`${peers.manyChecksPrompt} 200 g`, 200);
      const focused = () =>
        program.execute(
          `const e = document.activeElement;
           return { body: !e || e === document.body, text: e ? e.textContent.trim().slice(0, 40) : "",
                    tag: e ? e.tagName.toLowerCase() : "", disabled: !!e && (e.disabled === true || e.getAttribute("aria-disabled") === "true") };`,
        );
      await program.execute(`document.querySelector(".flow-ai-panel textarea").scrollIntoView({ block: "nearest" });`);
      await realClick(css(".flow-ai-panel textarea"));
      for (let i = 0; i < 20 && (await focused()).text !== "Keep all (200)"; i++) await key("Tab");
      assert.equal((await focused()).text, "Keep all (200)");
      await key("Return");
      const seen = [await focused()];
      for (let i = 0; i < 6; i++) {
        await key("Tab");
        seen.push(await focused());
      }
      await page.until(
        () => program.execute(`return document.querySelectorAll(".tsb-ai-change[data-state='kept']").length === 200`),
        "the 200 changes kept",
        LONG_WAIT_MS,
      );
      seen.push(await focused());
      console.log(`the focus while Keep all ran, Tab after Tab: ${JSON.stringify(seen.map((f) => `${f.tag} ${f.text}`))}`);
      for (const place of seen) {
        assert.equal(place.body, false, `the focus lost: ${JSON.stringify(seen)}`);
        assert.equal(place.disabled, false, `the focus on a control that does nothing: ${JSON.stringify(seen)}`);
      }
      assert.deepEqual(await listChecks("g"), expected("g", range(200)));
    });
    // "Keep all" held by its first change, a check saved on the request whose save the page holds back:
    // every change still to come shows a disabled Keep that the keyboard cannot reach, the focus stays
    // on a row whose buttons go, and the page left and opened again meanwhile still offers all of them.
    // Once the save is let go, the run goes on where it stopped.
    await step(page, "reach-keep-waiting", async () => {
      // A failed step lets the saves go, so that the steps after it meet none held.
      try {
        await keepHeld();
      } finally {
        await program.execute("window.__sendSaves?.()");
      }
    });
    async function keepHeld() {
      await draftChanges(`${peers.manyChecksPrompt} 800 saved`, 800);
      await program.execute(
        `const send = window.fetch;
         window.__heldSaves = [];
         window.__sendSaves = () => { window.fetch = send; for (const go of window.__heldSaves.splice(0)) go(); };
         window.fetch = (input, init) => String(input?.url ?? input).includes("SaveRequest")
           ? new Promise((resolve, reject) => window.__heldSaves.push(() => send(input, init).then(resolve, reject)))
           : send(input, init);`,
      );
      await realClick(byText("Keep all (800)", "button"));
      await page.until(() => program.execute("return window.__heldSaves.length === 1"), "the first change's save on its way");
      const waiting = () =>
        program.execute(
          `const rows = [...document.querySelectorAll(".tsb-ai-change")];
           const keep = (row) => [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "Keep");
           return { first: [...rows[0].querySelectorAll("button")].map((b) => b.disabled),
                    rest: rows.slice(1).filter((row) => row.dataset.state === "pending").map((row) => keep(row)?.disabled === true),
                    draft: [...document.querySelectorAll(".flow-ai-primary")].map((b) => b.disabled) };`,
        );
      const held = await waiting();
      assert.deepEqual(held.first, [true, true]);
      assert.equal(held.rest.length, 799);
      assert.ok(held.rest.every(Boolean), "a waiting change's Keep is disabled");
      assert.deepEqual(held.draft, [true]);
      await page.snapshot("reach-keep-waiting", async () => {
        await program.execute(`document.querySelector(".flow-ai-results").scrollIntoView({ block: "start" });`);
        await page.pointerAway();
      });
      await page.resize(1024, 720);
      // The keyboard: from the first change, Tab reaches the second change's Skip (its Keep is passed
      // over); Enter skips it, and the focus stays on its row.
      await program.execute(`document.querySelector(".tsb-ai-change").focus();`);
      await key("Tab");
      const onSkip = await program.execute(
        `const e = document.activeElement; return [e.textContent.trim(), e.closest(".tsb-ai-change")?.dataset.index ?? null, e.disabled];`,
      );
      assert.deepEqual(onSkip, ["Skip", "1", false]);
      await key("Return");
      await page.until(
        () => program.execute(`const row = document.querySelectorAll(".tsb-ai-change")[1]; return row.dataset.state === "skipped" && document.activeElement === row;`),
        "the second change skipped, with the focus on its row",
      );
      await page.screenshot("reach-keep-waiting-skipped-one-1024x720");
      // Another page and back while the save is still held: nothing is lost, all still waits its turn.
      await rail("Collections");
      await rail("Tests");
      await page.click(byText("AI", "button"));
      const back = await waiting();
      assert.equal(back.rest.length, 798);
      assert.ok(back.rest.every(Boolean));
      await program.execute("window.__sendSaves()");
      await page.until(
        () => program.execute(`return document.querySelectorAll(".tsb-ai-change[data-state='kept']").length === 799`),
        "the 799 changes kept",
        LONG_WAIT_MS,
      );
      assert.equal(await page.find(css(".tsb-fail-text")), null);
      assert.deepEqual(await listChecks("saved"), expected("saved", range(800).filter((n) => n > 2)));
      const list = (await cloudCall(peers, "ListRequests", { collectionId: peers.collectionId })).requests.find((r) => r.id === peers.listRequestId);
      const saved = JSON.parse(list.settingsJson).http.assertions.at(-1);
      assert.deepEqual([saved.source, saved.path, saved.operator], ["json", "$.fsaved_1", "exists"]);
    }

    await step(page, "reach-skip-all", async () => {
      await draftChanges(`${peers.manyChecksPrompt} 200 c`, 200);
      await scrollToChange(100);
      await realClick(byText("Skip all", "button"));
      await page.until(
        () => program.execute(`return document.querySelectorAll(".tsb-ai-change[data-state='skipped']").length === 200`),
        "every change skipped",
      );
      await page.pointerAway();
      await page.screenshot("reach-skip-all-1024x720");
      assert.deepEqual(await listChecks("c"), []);
    });
    await step(page, "reach-far-step", async () => {
      await draftChanges(peers.manyStepsPrompt, 108);
      await realClick(byText("Keep all (108)", "button"));
      // The list while it is kept, down where the changes still to come are greyed.
      await scrollToChange(100);
      await page.screenshot("reach-far-step-keeping-1024x720");
      await page.until(
        () => program.execute(`return document.querySelectorAll(".tsb-ai-change[data-state='kept']").length === 108`),
        "108 steps kept",
        LONG_WAIT_MS,
      );
      await page.click(byText("Edit", "button"));
      await program.execute(`const pane = document.querySelector(arguments[0]); pane.scrollTop = pane.scrollHeight;`, pane);
      // The last step's role, scrolled to: a real click opens its menu (it takes the focus), Escape closes it.
      const role = css(".suite-step:last-child select");
      await realClick(role);
      await page.until(() => program.execute(`return document.activeElement === document.querySelector(".suite-step:last-child select")`), "the role in focus");
      await page.screenshot("reach-far-step-menu-1024x720");
      await run("xdotool", ["key", "Escape"], { env: { ...process.env, DISPLAY: program.display } });
      await page.pointerAway();
      await page.screenshot("reach-far-step-1024x720");
    });
  });
});
