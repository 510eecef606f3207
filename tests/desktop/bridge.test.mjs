// The page's bridge to the host in the real window: answers, error texts, and who can reach it.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { privateFolders, startDisplay, startDriven } from "./harness.mjs";

describe("the bridge", () => {
  let screen;
  let folders;
  let program;
  before(async () => {
    screen = await startDisplay();
    folders = await privateFolders();
    program = await startDriven({ display: screen.display, folders });
  });
  after(async () => {
    await program?.stop();
    await screen?.stop();
    await folders?.remove();
  });

  // Calls `invoke` in the page: { ok, value, type } of its answer.
  const invoke = (cmd, args) =>
    program.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__OMBRELAN__.invoke(cmd, args).then(
         (value) => done({ ok: true, value, type: value === null ? "null" : typeof value }),
         (value) => done({ ok: false, value, type: typeof value }));`,
      cmd,
      args,
    );

  it("rejects an unknown command and bad arguments with the host's texts, as strings", async () => {
    assert.deepEqual(await invoke("nope", {}), { ok: false, value: "Command nope not found", type: "string" });
    assert.deepEqual(await invoke("Execute_http", {}), {
      ok: false,
      value: "Command Execute_http not found",
      type: "string",
    });
    assert.deepEqual(await invoke("execute_http", {}), {
      ok: false,
      value: "invalid args `request` for command `execute_http`: command execute_http missing required key request",
      type: "string",
    });
    assert.deepEqual(await invoke("plugin:nope|x", {}), {
      ok: false,
      value: "Command plugin:nope|x not allowed by ACL",
      type: "string",
    });
  });

  it("delivers a null result as null", async (t) => {
    const answer = await invoke("folder_sync_remove", { root: folders.root, path: "absent.txt" });
    if (!answer.ok && /not available yet/.test(answer.value)) {
      t.todo("no command that answers null is built yet");
      return;
    }
    assert.deepEqual(answer, { ok: true, value: null, type: "null" });
  });

  it("refuses a call with a NUL in its message rather than running the part before it", async () => {
    // A call the private world cannot read an id from gets no reply at all; the call after it shows
    // that the host has read both.
    const replies = await program.executeAsync(`
      const done = arguments[0];
      const seen = [];
      document.addEventListener("ombrelan:bridge-reply", (event) => {
        const id = JSON.parse(event.detail).id;
        if (id > 900000) seen.push(id); // not the page's own calls
        if (id === 900002) done(seen);
      });
      const send = (text) => document.dispatchEvent(new CustomEvent("ombrelan:bridge-call", { detail: text }));
      send(JSON.stringify({ id: 900001, cmd: "folder_sync_device_name", args: {} }) + "\\u0000x}}}");
      send(JSON.stringify({ id: 900002, cmd: "folder_sync_device_name", args: {} }));`);
    assert.deepEqual(replies, [900002]);
  });

  it("is out of reach of a sandboxed frame of our own page", async () => {
    const seen = await program.executeAsync(`
      const done = arguments[0];
      window.addEventListener("message", (event) => done(JSON.parse(event.data)), { once: true });
      const frame = document.createElement("iframe");
      frame.sandbox = "allow-scripts";
      frame.srcdoc = "<script>" +
        "const seen = { shell: typeof window.__OMBRELAN__, webkit: typeof window.webkit };" +
        "try { seen.parent = typeof parent.__OMBRELAN__; } catch (e) { seen.parent = e.name; }" +
        "try { parent.document.dispatchEvent(new CustomEvent('ombrelan:bridge-call'," +
        "  { detail: JSON.stringify({ id: 1, cmd: 'execute_http', args: {} }) })); seen.event = 'sent'; }" +
        "catch (e) { seen.event = e.name; }" +
        "parent.postMessage(JSON.stringify(seen), '*');" +
        "</scr" + "ipt>";
      document.body.appendChild(frame);`);
    assert.deepEqual(seen, { shell: "undefined", webkit: "undefined", parent: "SecurityError", event: "SecurityError" });
  });

  it("is gone once the window shows a page of another origin", async () => {
    await program.navigate("about:blank");
    assert.deepEqual(await program.execute("return [typeof window.__OMBRELAN__, typeof window.webkit]"), [
      "undefined",
      "undefined",
    ]);
    await program.navigate("ombrelan-app://localhost/");
    assert.equal(await program.execute("return typeof window.__OMBRELAN__"), "object");
  });
});
