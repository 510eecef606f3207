// A walk of the Flows and Tests pages in the real window against the fake cloud, a local model server
// and the real host: a flow drafted with the local model and kept, suite changes drafted and kept.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { byText, cloudCall, containing, css, LONG_WAIT_MS, startWalk, step, STEP, openModule as walkOpenModule } from "./walk.mjs";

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

  it("drafts a flow with the local model, previews it and keeps it", STEP, async () => {
    await step(page, "flow-draft", async () => {
      await openModule("Flows");
      const tabs = await page.text(css("[role=tablist][aria-label='Flow panels']"));
      assert.match(tabs, /^\s*Build with AI\s+Inspector\s+Run\s+Console\s*$/);
      await page.type(css("textarea"), "List the users and tell QA on Slack");
      await page.click(byText("Draft the flow", "button"));
      await page.wait(byText("Keep", "button"), LONG_WAIT_MS);
      const added = await page.findAll(css(".flow-node[data-draft='added']"));
      assert.equal(added.length, 3);
      const links = await page.findAll(css(".flow-link[data-draft='added']"));
      assert.equal(links.length, 2);
      assert.match(await page.text(css(".flow-ai-counts")), /\+3 added/);
      assert.match(await page.bodyText(), /Drafted by walk-model on this computer\./);
      // The preview cannot be changed: no deleting or connecting.
      const remove = await page.wait(css("button[aria-label='Delete Tell QA']"));
      assert.equal(await page.attribute(remove, "disabled"), "true");
      await page.snapshot("flows-draft");
    });
    await step(page, "flow-keep", async () => {
      await page.click(byText("Keep", "button"));
      await page.until(async () => (await page.findAll(css(".flow-node"))).length === 3 && (await page.findAll(css("[data-draft]"))).length === 0, "the kept flow");
      await page.wait(containing("Describe the change", "label"));
      const names = await program.execute("return [...document.querySelectorAll('.flow-node-name')].map((n) => n.textContent)");
      assert.deepEqual(names, ["Start", "List users", "Tell QA"]);
      // The Start is the only trigger: nothing can lead into it, and no second one can be added.
      assert.equal(await page.find(css("button[aria-label='Connect to Start']")), null);
      await page.wait(css("button[aria-label='Connect to List users']"));
      assert.equal(await page.attribute(await page.wait(css("option[value='manual']")), "disabled"), "true");
    });
    await step(page, "flow-inspector", async () => {
      await page.click(byText("List users", "span"));
      await page.click(byText("Inspector", "button"));
      await page.wait(css("dl.flow-inspector"));
      assert.match(await page.text(css("dl.flow-inspector")), /https:\/\/api\.example\.test\/users/);
      await page.snapshot("flows-inspector");
    });
  });

  it("drafts suite changes with the local model and keeps them, saving a check on its request", STEP, async () => {
    await step(page, "suite-add", async () => {
      await openModule("Tests");
      await page.click(containing("List users", "label"));
      await page.click(byText("Add to suite", "button"));
      await page.wait(css(".suite-step"));
      assert.match(await page.text(css(".suite-step")), /GET\s+List users/);
      await page.snapshot("tests");
    });
    await step(page, "suite-draft", async () => {
      await page.click(byText("AI", "button"));
      await page.type(css("textarea"), "Add checks from the last responses");
      await page.click(byText("Draft the change", "button"));
      await page.click(byText("Keep all (2)", "button"), LONG_WAIT_MS);
      await page.until(async () => (await page.findAll(byText("Kept", "*"))).length === 2, "both changes kept");
      await page.snapshot("tests-ai-kept");
    });
    await step(page, "suite-saved", async () => {
      const { requests } = await cloudCall(peers, "ListRequests", { collectionId: peers.collectionId });
      const list = requests.find((request) => request.id === peers.listRequestId);
      assert.equal(list.version, "2");
      const settings = JSON.parse(list.settingsJson);
      assert.deepEqual(
        settings.http.assertions.map((check) => [check.source, check.operator, check.expected]),
        [["status", "equals", "200"]],
      );
      await page.click(byText("Edit", "button"));
      await page.wait(byText("JSON $.users exists", "li"));
    });
  });
});
