// The pages with the cloud cut and given back, in the real window: a relay of this test stands between
// the program and the fake cloud and refuses connections (and closes those open) while the cloud is
// cut. Every page that loads from the cloud says so in its own words, offers "Try again" and loads again
// by itself once the cloud answers; a "Keep all" that met the Tests page without its collections says
// what it waits for and goes on once they load, without the page being left; the wheel scrolls a long
// drafted flow sideways. Pressed and turned with the X server's pointer, as a hand does.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import { byText, changeButton, cloudCall, containing, css, flowCard, LONG_WAIT_MS, settled as settledView, signIn, startWalk, step, STEP } from "./walk.mjs";

/** What the web engine says of a fetch that reached no server; never shown by the program. */
const ENGINE_WORDS = /Load failed|Failed to fetch|NetworkError/;
const WAITING_TEXT = "The chosen changes wait for the collections: they are kept once the collections load.";
const BY_ITSELF_TEXT = "It loads by itself once the cloud server answers again.";

/**
 * A TCP relay on 127.0.0.1 in front of `port`. Cut, it refuses every connection (a reset as soon as it
 * is taken) and closes those open; given back, it passes bytes both ways. `refused` counts the
 * connections it turned away: the page's tries while the cloud is cut.
 */
async function startRelay(port) {
  const open = new Set();
  const relay = {
    isCut: false,
    refused: 0,
    url: "",
    cut(on) {
      relay.isCut = on;
      if (on) for (const socket of open) socket.destroy();
    },
  };
  const server = net.createServer((client) => {
    if (relay.isCut) {
      relay.refused += 1;
      client.resetAndDestroy();
      return;
    }
    const cloud = net.connect(port, "127.0.0.1");
    for (const [socket, other] of [
      [client, cloud],
      [cloud, client],
    ]) {
      open.add(socket);
      socket.on("error", () => other.destroy());
      socket.on("close", () => {
        open.delete(socket);
        other.destroy();
      });
    }
    client.pipe(cloud);
    cloud.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  relay.url = `http://127.0.0.1:${server.address().port}`;
  relay.close = () =>
    new Promise((resolve) => {
      relay.cut(true);
      server.close(resolve);
    });
  return relay;
}

describe("the pages with the cloud cut and given back", { timeout: 600_000 }, () => {
  let walk;
  let page;
  let program;
  let peers;
  let relay;
  before(async () => {
    walk = await startWalk();
    ({ page, program, peers } = walk);
    relay = await startRelay(Number(new URL(peers.cloudUrl).port));
    // The page talks to the cloud through the relay from now on.
    await signIn(program, { ...peers, cloudUrl: relay.url });
    await page.wait(css("nav.module-rail"));
  }, STEP);
  after(async () => {
    await relay?.close();
    await walk?.stop();
  }, STEP);

  /** Clicks with the X server's pointer and asserts that the click reached the element. */
  const realClick = async (selector) => {
    const at = await page.realClick(selector);
    assert.ok(at.inside, `${selector.value}: the page has ${at.hit} at ${at.x},${at.y}`);
  };
  /** The pages' rail, pressed as a hand does. */
  const rail = async (label) => {
    await realClick(byText(label, "button"));
    await page.wait(css(`section.workspace-page[aria-label='${label}']`));
  };
  const noEngineWords = async () => assert.doesNotMatch(await page.bodyText(), ENGINE_WORDS);
  /**
   * The page's failure: its sentence in an alert, the note that it loads by itself and "Try again";
   * pressed while the cloud is still cut, it asks the cloud again (the relay turns it away) and fails
   * again in the same words.
   */
  const failsInItsWords = async (sentences, alert = css("[role=alert]")) => {
    const words = [sentences].flat();
    const sentence = await page.until(async () => {
      const text = await page.text(alert);
      return words.includes(text) && text;
    }, `"${words.join('" or "')}"`, LONG_WAIT_MS);
    await page.wait(byText(BY_ITSELF_TEXT, "p"));
    await noEngineWords();
    const before = relay.refused;
    await realClick(byText("Try again", "button"));
    await page.until(async () => relay.refused > before, "Try again to reach the relay");
    await page.wait(byText("Try again", "button"), LONG_WAIT_MS);
    assert.equal(await page.text(alert), sentence);
    await noEngineWords();
  };

  it("Collections, a collection and Settings say so in their words, and load again by themselves once the cloud answers", STEP, async () => {
    await step(page, "cloud-collections", async () => {
      relay.cut(true);
      await rail("Collections");
      await failsInItsWords("Could not load the collections.");
      await page.pointerAway();
      await page.snapshot("cloud-cut-collections");
      relay.cut(false);
      await page.wait(byText("Walk API", "a"), LONG_WAIT_MS);
      await noEngineWords();
    });
    await step(page, "cloud-collection", async () => {
      await rail("Collections");
      await page.wait(byText("Walk API", "a"));
      relay.cut(true);
      await realClick(byText("Walk API", "a"));
      // Its folders and requests were never loaded (and the collections, when the list's copy is no
      // longer fresh by then): the page's sentence for whichever failed.
      await failsInItsWords(["Could not load the folders and requests.", "Could not load the collection."]);
      await page.pointerAway();
      await page.snapshot("cloud-cut-collection");
      relay.cut(false);
      await page.wait(byText("List users", "span"), LONG_WAIT_MS);
      await noEngineWords();
    });
    await step(page, "cloud-settings", async () => {
      relay.cut(true);
      await rail("Settings");
      await failsInItsWords("Sync health is unavailable.", css(".sync-health-error"));
      await page.pointerAway();
      await page.snapshot("cloud-cut-settings");
      relay.cut(false);
      await page.wait(containing("No collection of this workspace is linked yet.", "p"), LONG_WAIT_MS);
      assert.equal(await page.find(css(".sync-health-error")), null);
      await noEngineWords();
    });
  });

  it("Flows: a draft with the cloud cut fails in the program's words; the wheel scrolls a drafted line of 30 steps sideways", STEP, async () => {
    await step(page, "cloud-flows", async () => {
      relay.cut(true);
      await rail("Flows");
      await page.resize(1024, 720);
      await page.type(css("textarea"), peers.lineFlowPrompt);
      await realClick(byText("Draft the flow", "button"));
      await page.until(async () => (await page.text(css(".flow-ai-error"))) === "Could not plan the flow.", "the plan's failure", LONG_WAIT_MS);
      await noEngineWords();
      await page.pointerAway();
      await page.screenshot("cloud-cut-flows-1024x720");
      relay.cut(false);
      await realClick(byText("Draft the flow", "button"));
      await page.wait(byText("Keep", "button"), LONG_WAIT_MS);
      assert.equal((await page.findAll(css(".flow-node[data-draft='added']"))).length, 30);
    });
    const view = ".flow-canvas-scroll";
    const scroll = () =>
      program.execute(
        `const view = document.querySelector(arguments[0]);
         const r = view.getBoundingClientRect();
         const card = [...document.querySelectorAll(".flow-node")].find((c) => c.querySelector(".flow-node-name").textContent === "Step 28").getBoundingClientRect();
         return { left: view.scrollLeft, top: view.scrollTop, wide: view.scrollWidth, width: view.clientWidth, tall: view.scrollHeight, height: view.clientHeight,
                  step28: card.left >= r.left && card.right <= r.left + view.clientWidth };`,
        view,
      );
    /** The view once it has stopped moving (a wheel's scroll may glide) and `check` holds for it. */
    const settled = (check, what) => settledView(page, scroll, check, what);
    for (const [width, height] of [
      [1024, 720],
      [1440, 960],
    ]) {
      await step(page, `wheel-line-${width}`, async () => {
        await page.resize(width, height);
        await program.execute(`document.querySelector(arguments[0]).scrollLeft = 0;`, view);
        const start = await settled(() => true, "the preview at its start");
        // A row far wider than the view and no taller: it scrolls only sideways.
        assert.ok(start.wide > start.width * 2 && start.tall <= start.height + 1, `the preview ${JSON.stringify(start)} at ${width}x${height}`);
        assert.equal(start.step28, false);
        // The wheel turned down over the preview takes it to the right, a few notches at a time, until
        // "Step 28" is in view; turned up, back to the left. The page never scrolls up or down.
        let notches = 0;
        let now = start;
        while (!now.step28) {
          assert.ok(notches < 200, `Step 28 not in view after ${notches} notches at ${width}x${height}`);
          await page.wheel(css(view), 5, 3);
          notches += 3;
          const before = now.left;
          now = await settled((s) => s.left > before || s.left >= s.wide - s.width - 1, `the preview moved right at ${width}x${height}`);
          assert.equal(now.top, 0);
        }
        console.log(`wheel over the drafted line of 30 steps at ${width}x${height}: Step 28 in view after ${notches} notches down (${now.left}px of ${now.wide - now.width}px)`);
        await page.pointerAway();
        await page.screenshot(`wheel-line-step28-${width}x${height}`);
        await page.wheel(css(view), 4, 2);
        await settled((s) => s.left < now.left && s.top === 0, `the preview moved left at ${width}x${height}`);
        // Step 28 takes a real click where the wheel brought it.
        await program.execute(`document.querySelector(arguments[0]).scrollLeft = arguments[1];`, view, now.left);
        await settled((s) => s.left === now.left, "the preview back");
        await realClick(flowCard("Step 28"));
        await page.wait(css(".flow-node-selected"));
      });
    }
    await step(page, "wheel-line-discard", async () => {
      await realClick(byText("Discard", "button"));
      await page.until(async () => (await page.findAll(css(".flow-node[data-draft]"))).length === 0, "the draft discarded");
    });
  });

  it("Keep all paused for the collections says so, and goes on once they load, without the page being left", STEP, async () => {
    const count = 180;
    const kept = () => program.execute(`return document.querySelectorAll(".tsb-ai-change[data-state='kept']").length`);
    await step(page, "cloud-keep-setup", async () => {
      await rail("Tests");
      await page.resize(1024, 720);
      await realClick(containing("List users", "label"));
      await realClick(byText("Add to suite", "button"));
      await page.wait(css(".suite-step"));
      await realClick(byText("AI", "button"));
      await page.type(css("textarea"), `${peers.manyChecksPrompt} ${count} mixed`);
      await realClick(byText("Draft the change", "button"));
      await page.wait(byText(`Keep all (${count})`, "button"), LONG_WAIT_MS);
      // The page holds back the checks saved on the request, to leave while one is on its way.
      await program.execute(
        `const send = window.fetch;
         const saves = (window.__saves = { holding: true, held: [], done: 0 });
         window.fetch = (input, init) => {
           if (!String(input?.url ?? input).includes("SaveRequest")) return send(input, init);
           const go = () => send(input, init).finally(() => { saves.done += 1; });
           return saves.holding ? new Promise((resolve, reject) => saves.held.push(() => go().then(resolve, reject))) : go();
         };`,
      );
    });
    await step(page, "cloud-keep-away", async () => {
      // Keep all, then the Flows page while the third change's save is on its way.
      await realClick(byText(`Keep all (${count})`, "button"));
      await page.until(() => program.execute("return window.__saves.held.length === 1"), "the first save on its way");
      await rail("Flows");
      await program.execute("window.__saves.holding = false; for (const go of window.__saves.held.splice(0)) go();");
      await page.until(() => program.execute("return window.__saves.done === 1"), "the first save back");
      // The cloud is cut; the Tests page, opened again, finds its requests to load again (the save
      // marked them changed) and cannot.
      relay.cut(true);
      await rail("Tests");
      await page.until(async () => (await page.text(css(".suite-left [role=alert]"))) === "Could not load the collections.", "the Tests page's failure", LONG_WAIT_MS);
      await realClick(byText("AI", "button"));
      await page.wait(byText(WAITING_TEXT, "p"));
      await noEngineWords();
      const waiting = await program.execute(
        `const rows = [...document.querySelectorAll(".tsb-ai-change")];
         const keep = (row) => [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "Keep");
         return { kept: rows.filter((row) => row.dataset.state === "kept").length,
                  keeps: rows.filter((row) => row.dataset.state === "pending").map((row) => keep(row)?.disabled === true),
                  keepAll: [...document.querySelectorAll(".tsb-ai-bulk button")].map((b) => [b.textContent.trim(), b.disabled]),
                  draft: document.querySelector(".flow-ai-primary").disabled };`,
      );
      assert.equal(waiting.kept, 3);
      assert.equal(waiting.keeps.length, count - 3);
      assert.ok(waiting.keeps.every(Boolean), "a waiting change's Keep is disabled");
      assert.deepEqual(waiting.keepAll, [
        [`Keep all (${count - 3})`, true],
        ["Skip all", false],
      ]);
      assert.equal(waiting.draft, true);
      // Try again, pressed while the cloud is still cut: the same words, the same wait.
      await failsInItsWords("Could not load the collections.", css(".suite-left [role=alert]"));
      await page.wait(byText(WAITING_TEXT, "p"));
      assert.equal(await kept(), 3);
      await page.pointerAway();
      await page.snapshot("cloud-cut-keep-all-waiting", async () => {
        await program.execute(`document.querySelector(".flow-ai-results").scrollIntoView({ block: "start" });`);
      });
      await page.resize(1024, 720);
    });
    await step(page, "cloud-keep-back", async () => {
      // The cloud answers again: the page loads by itself and the run goes on, on this page.
      const path = await program.execute("return location.pathname");
      relay.cut(false);
      await page.until(async () => (await kept()) === count, `the ${count} changes kept`, LONG_WAIT_MS);
      assert.equal(await program.execute("return location.pathname"), path);
      assert.equal(await page.find(byText(WAITING_TEXT, "p")), null);
      assert.equal(await page.find(css(".tsb-fail-text")), null);
      await page.pointerAway();
      await page.screenshot("cloud-back-keep-all-kept-1024x720");
      // Every chosen change once, in order: the checks of this suite on its step, those saved on the
      // request read back from the cloud.
      const inSuite = Array.from({ length: count }, (_, i) => i + 1).filter((n) => n % 3 !== 0);
      const onRequest = Array.from({ length: count }, (_, i) => i + 1).filter((n) => n % 3 === 0);
      await realClick(byText("Edit", "button"));
      const checks = await program.execute(
        `return [...document.querySelectorAll(".suite-step-checks li")].map((li) => li.textContent).filter((text) => text.includes("$.fmixed_"));`,
      );
      assert.deepEqual(checks, inSuite.map((n) => `JSON $.fmixed_${n} exists`));
      const list = (await cloudCall(peers, "ListRequests", { collectionId: peers.collectionId })).requests.find((r) => r.id === peers.listRequestId);
      const saved = JSON.parse(list.settingsJson).http.assertions.map((a) => a.path).filter((path) => path.startsWith("$.fmixed_"));
      assert.deepEqual(saved, onRequest.map((n) => `$.fmixed_${n}`));
      await realClick(byText("AI", "button"));
      assert.equal(await page.find(changeButton(1, "Keep")), null);
    });
  });
});
