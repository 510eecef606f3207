// A walk through the app's Collections, Tests and Flows pages in the real window, against the fake
// cloud, a grpc-js server, a local model server and the real host: collections opened from the rail,
// a folder linked, pushed and pulled through the sync dialog, gRPC calls by reflection and by pasted
// .proto text, a flow drafted with the local model and kept, and suite changes drafted and kept.
import assert from "node:assert/strict";
import { readdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { privateFolders, startDisplay, startDriven } from "./harness.mjs";
import { byText, cloudCall, containing, css, pageOf, signIn, startWalkPeers, step } from "./walk.mjs";

// A walk of several pages on a busy machine takes minutes: each step gets up to 5, the walk 15.
const STEP = { timeout: 300_000 };

describe("the app's screens", { timeout: 900_000 }, () => {
  let screen;
  let folders;
  let peers;
  let program;
  let page;
  before(async () => {
    screen = await startDisplay();
    folders = await privateFolders();
    peers = await startWalkPeers();
    program = await startDriven({ display: screen.display, folders });
    page = pageOf(program);
    await signIn(program, peers);
    await step(page, "sign-in", () => page.wait(css("nav.module-rail")));
  }, STEP);
  after(async () => {
    await program?.stop();
    await peers?.stop();
    await screen?.stop();
    await folders?.remove();
  }, STEP);

  const openModule = (label) => page.click(byText(label, "button"));
  const openCollection = async () => {
    await openModule("Collections");
    await page.click(byText("Walk API", "a"));
    await page.wait(byText("Walk API", "h2"));
  };

  it("opens a collection from the rail and lists its folders and requests", STEP, async () => {
    await step(page, "collections-open", async () => {
      await openModule("Collections");
      await page.wait(byText("Billing", "a"));
      await page.click(byText("Walk API", "a"));
      await page.wait(byText("Walk API", "h2"));
      const path = await program.execute("return location.pathname");
      assert.equal(path, `/workspaces/${peers.workspaceId}/collections/${peers.collectionId}`);
      await page.wait(byText("Users", "span"));
      await page.wait(byText("List users", "span"));
      await page.wait(byText("Say hello", "a"));
    });
  });

  it("calls a gRPC server by reflection and by pasted .proto text", STEP, async () => {
    await step(page, "grpc-reflection", async () => {
      await openCollection();
      await page.click(byText("Say hello", "a"));
      await page.wait(byText("Say hello", "h2"));
      await page.click(byText("Refresh reflection", "button"));
      await page.wait(byText("walk.greet.Greeter/SayHello", "button"));
      await page.wait(byText("Unary", "span"));
      await page.click(byText("Send", "button"));
      await page.wait(css(".grpc-status-ok"));
      assert.equal(await page.text(css(".grpc-status")), "OK · Unary");
      assert.deepEqual(JSON.parse(await page.text(css(".grpc-body"))), { message: "Hello, walker!" });
      const rows = await program.execute(
        "return [...document.querySelectorAll('.grpc-metadata tr')].map((row) => [...row.cells].map((cell) => cell.textContent))",
      );
      assert.ok(rows.some(([name, value]) => name === "x-greeter" && value === "grpc-js"), JSON.stringify(rows));
      assert.deepEqual(rows.at(-1), ["trailer:x-served-by", "walk"]);
    });
    await step(page, "grpc-proto", async () => {
      await page.click(containing("Paste .proto", "label"));
      await page.type(css("textarea[aria-label='.proto text']"), peers.greeterProto);
      await page.type(css("textarea[aria-label='Message']"), '{"name": "proto"}');
      await page.click(byText("Send", "button"));
      await page.until(async () => (await page.text(css(".grpc-body"))).includes("Hello, proto!"), "the answer by .proto");
      assert.equal(await page.text(css(".grpc-status")), "OK · Unary");
    });
    await step(page, "grpc-incomplete", async () => {
      await page.type(css("input[aria-label='Method']"), "walk.greet.Greeter");
      await page.click(css("textarea[aria-label='Message']"));
      await page.click(byText("Send", "button"));
      await page.wait(containing("GRPC_TARGET_INCOMPLETE (2.1.1)"));
    });
  });

  it("drafts a flow with the local model, previews it and keeps it", STEP, async () => {
    await step(page, "flow-draft", async () => {
      await openModule("Flows");
      const tabs = await page.text(css("[role=tablist][aria-label='Flow panels']"));
      assert.match(tabs, /^\s*Build with AI\s+Inspector\s+Run\s+Console\s*$/);
      await page.type(css("textarea"), "List the users and tell QA on Slack");
      await page.click(byText("Draft the flow", "button"));
      await page.wait(byText("Keep", "button"), 60000);
      const added = await page.findAll(css(".flow-node[data-draft='added']"));
      assert.equal(added.length, 3);
      const links = await page.findAll(css(".flow-link[data-draft='added']"));
      assert.equal(links.length, 2);
      assert.match(await page.text(css(".flow-ai-counts")), /\+3 added/);
      assert.match(await page.bodyText(), /Drafted by walk-model on this computer\./);
      // The preview cannot be changed: no deleting or connecting.
      const remove = await page.wait(css("button[aria-label='Delete Tell QA']"));
      assert.equal(await page.attribute(remove, "disabled"), "true");
    });
    await step(page, "flow-keep", async () => {
      await page.click(byText("Keep", "button"));
      await page.until(async () => (await page.findAll(css(".flow-node"))).length === 3 && (await page.findAll(css("[data-draft]"))).length === 0, "the kept flow");
      await page.wait(containing("Describe the change", "label"));
      const names = await program.execute("return [...document.querySelectorAll('.flow-node-name')].map((n) => n.textContent)");
      assert.deepEqual(names, ["Start", "List users", "Tell QA"]);
    });
  });

  it("drafts suite changes with the local model and keeps them, saving a check on its request", STEP, async () => {
    await step(page, "suite-add", async () => {
      await openModule("Tests");
      await page.click(containing("List users", "label"));
      await page.click(byText("Add to suite", "button"));
      await page.wait(css(".suite-step"));
      assert.match(await page.text(css(".suite-step")), /GET\s+List users/);
    });
    await step(page, "suite-draft", async () => {
      await page.click(byText("AI", "button"));
      await page.type(css("textarea"), "Add checks from the last responses");
      await page.click(byText("Draft the change", "button"));
      await page.click(byText("Keep all (2)", "button"), 60000);
      await page.until(async () => (await page.findAll(byText("Kept", "*"))).length === 2, "both changes kept");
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

  it("links a folder, pushes, pulls an editor's change, and opens the dialog from Settings", STEP, async () => {
    const root = join(folders.root, "linked");
    await step(page, "sync-link", async () => {
      await openCollection();
      await page.click(containing("Sync with Git", "button"));
      await page.wait(byText("Sync with Git", "h2"));
      await page.click(byText("Folder", "button"));
      await page.type(css("input[placeholder^='/home/you/api']"), root);
      await page.click(byText("Link folder", "button"));
      await page.wait(byText("Push", "button"), 60000);
    });
    let requestFile;
    await step(page, "sync-push", async () => {
      await page.until(async () => {
        const id = await page.find(byText("Push", "button"));
        return id && (await page.attribute(id, "disabled")) === null;
      }, "Push to be possible");
      await page.click(byText("Push", "button"));
      requestFile = await page.until(async () => {
        const files = await readdir(root, { recursive: true });
        return files.find((file) => file.endsWith(".yaml") && (file.includes("list-users") || file.includes("List")));
      }, "the request's file in the folder");
    });
    await step(page, "sync-pull", async () => {
      const file = join(root, requestFile);
      const text = await readFile(file, "utf8");
      assert.match(text, /List users/);
      await writeFile(file, text.replace("List users", "List all users"));
      await page.click(byText("Check", "button"));
      await page.until(async () => {
        const id = await page.find(byText("Pull", "button"));
        return id && (await page.attribute(id, "disabled")) === null;
      }, "Pull to be possible", 60000);
      await page.click(byText("Pull", "button"));
      await page.click(byText("Close", "button"));
      await page.wait(byText("List all users", "span"), 60000);
    });
    await step(page, "sync-settings-link", async () => {
      await openModule("Settings");
      await page.click(containing("Open folder sync", "a"), 60000);
      await page.wait(byText("Sync with Git", "h2"));
      const path = await program.execute("return location.pathname + location.search");
      assert.equal(path, `/workspaces/${peers.workspaceId}/collections/${peers.collectionId}`);
    });
  });
});
