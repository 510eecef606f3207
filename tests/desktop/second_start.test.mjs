// A second start hands its link to the running instance, which navigates and comes forward.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { findWindow, privateFolders, startDisplay, startDriven, startProgram } from "./harness.mjs";
import { invokeIn } from "./shell_calls.mjs";

const run = promisify(execFile);

describe("a second start", () => {
  let screen;
  let folders;
  let program;
  let windowId;
  const x11 = () => ({ env: { ...process.env, DISPLAY: screen.display } });
  const visibleWindows = async () =>
    (await run("xdotool", ["search", "--onlyvisible", "--name", "^Ombrelan$"], x11()).catch(() => ({ stdout: "" })))
      .stdout.trim()
      .split("\n")
      .filter(Boolean);
  const activeWindow = async () => (await run("xdotool", ["getactivewindow"], x11()).catch(() => ({ stdout: "" }))).stdout.trim();
  const minimize = async () => {
    await run("xdotool", ["windowminimize", "--sync", windowId], x11());
    assert.deepEqual(await invokeIn(program, "plugin:window|is_minimized"), { ok: true, value: true });
  };
  const secondStart = async (args, display = screen.display) => {
    const { code, stderr } = await startProgram({ display, folders, args }).exited;
    return { code, stderr };
  };
  const until = async (check, what) => {
    const deadline = Date.now() + 30000;
    while (!(await check())) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  };

  before(async () => {
    screen = await startDisplay();
    folders = await privateFolders();
    program = await startDriven({ display: screen.display, folders, args: ["ombrelan://requests/r1"] });
    windowId = await findWindow(screen.display, "Ombrelan");
    // Record the links the page hears, beside the app's own navigation.
    await program.executeAsync(`
      const done = arguments[0];
      const shell = window.__OMBRELAN__;
      window.heardLinks = [];
      const handler = shell.transformCallback((message) => window.heardLinks.push(message.payload));
      shell.invoke("plugin:event|listen", { event: "deep-link://new-url", handler }).then(done, done);`);
  });
  after(async () => {
    await program?.stop();
    await screen?.stop();
    await folders?.remove();
  });

  it("started with a link, the page opens it and the service reports it", async () => {
    assert.deepEqual(await invokeIn(program, "plugin:deep-link|get_current"), { ok: true, value: ["ombrelan://requests/r1"] });
    await until(async () => (await program.execute("return location.pathname")) === "/requests/r1", "the start link's page");
  });

  it("with one link: exits 0, the page navigates, the window is restored and active", async () => {
    await minimize();
    const { code, stderr } = await secondStart(["ombrelan://workspaces/abc"]);
    assert.equal(code, 0, stderr);
    await until(async () => (await program.execute("return location.pathname")) === "/workspaces/abc", "navigation");
    assert.deepEqual(await program.execute("return window.heardLinks"), [["ombrelan://workspaces/abc"]]);
    assert.deepEqual(await visibleWindows(), [windowId]);
    await until(async () => (await invokeIn(program, "plugin:window|is_minimized")).value === false, "unminimised");
    await until(async () => (await activeWindow()) === windowId, "the window to be active");
  });

  it("with two arguments: announces nothing but still brings the window forward", async () => {
    await program.execute("history.replaceState(null, '', '/')");
    await minimize();
    const { code, stderr } = await secondStart(["ombrelan://workspaces/other", "second"]);
    assert.equal(code, 0, stderr);
    await until(async () => (await invokeIn(program, "plugin:window|is_minimized")).value === false, "unminimised");
    await until(async () => (await activeWindow()) === windowId, "the window to be active");
    assert.equal(await program.execute("return location.pathname"), "/");
    assert.deepEqual(await program.execute("return window.heardLinks"), [["ombrelan://workspaces/abc"]]);
    assert.deepEqual(await invokeIn(program, "plugin:deep-link|get_current"), { ok: true, value: ["ombrelan://workspaces/abc"] });
    assert.deepEqual(await visibleWindows(), [windowId]);
  });

  it("hands over before it opens a display or starts the web engine", async () => {
    // Without a display of its own, a start that reached the display would end with 101.
    await program.execute("history.replaceState(null, '', '/')");
    await minimize();
    const { code, stderr } = await secondStart(["ombrelan://workspaces/headless"], null);
    assert.equal(code, 0, stderr);
    assert.equal(stderr, "");
    await until(async () => (await program.execute("return location.pathname")) === "/workspaces/headless", "navigation");
    await until(async () => (await invokeIn(program, "plugin:window|is_minimized")).value === false, "unminimised");
  });
});
