// A walk of the Collections page in the real window against the fake cloud, a grpc-js server and the
// real host: the Home page, a collection opened from the rail, and gRPC calls by reflection and by
// pasted .proto text; each page is saved as a screenshot at both window sizes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { projectVersion } from "./harness.mjs";
import { invokeIn } from "./shell_calls.mjs";
import { byText, containing, css, startWalk, step, STEP, openCollection as walkOpenCollection, openModule as walkOpenModule } from "./walk.mjs";

describe("the Collections page", { timeout: 600_000 }, () => {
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
  const openCollection = () => walkOpenCollection(page);

  it("opens a collection from the rail and lists its folders and requests", STEP, async () => {
    await step(page, "home", async () => {
      await page.wait(byText("Home", "h1"));
      await page.snapshot("home");
    });
    await step(page, "collections-open", async () => {
      await openModule("Collections");
      await page.wait(byText("Billing", "a"));
      await page.snapshot("collections-list");
      await page.click(byText("Walk API", "a"));
      await page.wait(byText("Walk API", "h2"));
      const path = await program.execute("return location.pathname");
      assert.equal(path, `/workspaces/${peers.workspaceId}/collections/${peers.collectionId}`);
      await page.wait(byText("Users", "span"));
      await page.wait(byText("List users", "span"));
      await page.wait(byText("Say hello", "a"));
      await page.snapshot("collection");
    });
  });

  it("tells the cloud the program's version, the one the shell reports", STEP, async () => {
    const calls = await (await fetch(`${peers.cloudUrl}/__fake-cloud/calls`)).json();
    assert.ok(calls.length > 0);
    const sent = new Set(calls.map((call) => call.header["kavro-client-version"]));
    assert.deepEqual([...sent], [projectVersion]);
    assert.deepEqual(await invokeIn(program, "plugin:app|version"), { ok: true, value: projectVersion });
  });

  it("calls a gRPC server by reflection and by pasted .proto text", STEP, async () => {
    await step(page, "grpc-reflection", async () => {
      await openCollection();
      await page.click(byText("Say hello", "a"));
      await page.wait(byText("Say hello", "h2"));
      // The saved method is there at once, before any reflection.
      assert.equal(await program.execute("return document.querySelector(\"input[aria-label='Method']\").value"), "walk.greet.Greeter/SayHello");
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
      await page.snapshot("grpc-reflection");
    });
    await step(page, "grpc-proto", async () => {
      await page.click(containing("Paste .proto", "label"));
      await page.paste(css("textarea[aria-label='.proto text']"), peers.greeterProto);
      await page.type(css("textarea[aria-label='Message']"), '{"name": "proto"}');
      await page.click(byText("Send", "button"));
      await page.until(async () => (await page.text(css(".grpc-body"))).includes("Hello, proto!"), "the answer by .proto");
      assert.equal(await page.text(css(".grpc-status")), "OK · Unary");
      await page.snapshot("grpc-proto");
    });
    await step(page, "grpc-incomplete", async () => {
      await page.type(css("input[aria-label='Method']"), "walk.greet.Greeter");
      await page.click(css("textarea[aria-label='Message']"));
      await page.click(byText("Send", "button"));
      await page.wait(containing("GRPC_TARGET_INCOMPLETE (2.1.1)"));
    });
  });

  it("keeps an address typed key by key in the Server field until it is left or sent", STEP, async () => {
    const server = css("input[aria-label='Server address']");
    const valueOf = (selector) => program.execute("return document.querySelector(arguments[0]).value", selector.value);
    const tlsOn = () => program.execute("return document.querySelector('.grpc-tls input').checked");
    const target = peers.grpcTarget;
    await step(page, "grpc-typed-grpcs", async () => {
      await openCollection();
      await page.click(byText("Say hello", "a"));
      await page.wait(byText("Say hello", "h2"));
      await page.type(server, `grpcs://${target}/walk.greet.Greeter/SayHello`);
      assert.equal(await valueOf(server), `grpcs://${target}/walk.greet.Greeter/SayHello`);
      assert.equal(await tlsOn(), true);
      // Left, the field keeps the scheme and host; the method it named stays chosen.
      await page.click(css("textarea[aria-label='Message']"));
      assert.equal(await valueOf(server), `grpcs://${target}`);
      assert.equal(await valueOf(css("input[aria-label='Method']")), "walk.greet.Greeter/SayHello");
    });
    await step(page, "grpc-typed-grpc", async () => {
      await page.type(server, `grpc://${target}`);
      assert.equal(await valueOf(server), `grpc://${target}`);
      assert.equal(await tlsOn(), false);
      await page.click(byText("Send", "button"));
      await page.wait(css(".grpc-status-ok"));
      assert.equal(await page.text(css(".grpc-status")), "OK · Unary");
      assert.equal(await valueOf(server), `grpc://${target}`);
    });
  });
});
