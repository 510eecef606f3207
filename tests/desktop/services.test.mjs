// The shell's services in the real window: application and window queries, the opener with a
// recorder as the desktop's https handler, and restart.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { closeWindow, findWindow, privateFolders, projectVersion, startDisplay, startDriven } from "./harness.mjs";
import { invokeIn, waitUntil as waitFor } from "./shell_calls.mjs";

const run = promisify(execFile);

// A script registered as the desktop's handler for http and https in the private XDG folders; it
// writes the arguments it gets to `record`, one a line.
async function installRecorder(folders) {
  const record = path.join(folders.root, "opened.txt");
  const script = path.join(folders.root, "recorder.sh");
  await writeFile(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${record}'\n`);
  await chmod(script, 0o755);
  await mkdir(path.join(folders.env.XDG_DATA_HOME, "applications"), { recursive: true });
  await writeFile(
    path.join(folders.env.XDG_DATA_HOME, "applications", "recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  await writeFile(
    path.join(folders.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n",
  );
  return {
    opened: () => readFile(record, "utf8").then((text) => text.split("\n").filter(Boolean), () => []),
    clear: () => rm(record, { force: true }),
  };
}

describe("the shell's services", () => {
  let screen;
  let folders;
  let recorder;
  let program;
  before(async () => {
    screen = await startDisplay();
    folders = await privateFolders();
    recorder = await installRecorder(folders);
    program = await startDriven({ display: screen.display, folders });
  });
  after(async () => {
    await program?.stop();
    await screen?.stop();
    await folders?.remove();
  });

  it("answers application and window queries, refuses what the permission set leaves out", async () => {
    assert.deepEqual(await invokeIn(program, "plugin:app|version"), { ok: true, value: projectVersion });
    assert.deepEqual(await invokeIn(program, "plugin:app|name"), { ok: true, value: "Ombrelan" });
    assert.deepEqual(await invokeIn(program, "plugin:window|title"), { ok: true, value: "Ombrelan" });
    assert.deepEqual(await invokeIn(program, "plugin:window|is_minimized"), { ok: true, value: false });
    assert.deepEqual(await invokeIn(program, "plugin:window|get_all_windows"), { ok: true, value: ["main"] });
    assert.deepEqual(await invokeIn(program, "plugin:window|scale_factor"), { ok: true, value: 1 });
    assert.deepEqual(await invokeIn(program, "plugin:window|inner_size"), { ok: true, value: { width: 1440, height: 960 } });
    assert.deepEqual(await invokeIn(program, "plugin:window|internal_toggle_maximize"), { ok: true, value: null });
    await waitFor(async () => (await invokeIn(program, "plugin:window|is_maximized")).value === true, "maximised");
    await invokeIn(program, "plugin:window|internal_toggle_maximize");
    await waitFor(async () => (await invokeIn(program, "plugin:window|is_maximized")).value === false, "restored");
    assert.deepEqual(await invokeIn(program, "plugin:path|join", { paths: ["/a", "b/../c"] }), { ok: true, value: "/a/c" });
    assert.deepEqual(await invokeIn(program, "plugin:path|join", { paths: "x" }), {
      ok: false,
      value: "invalid args `paths` for command `plugin:path|join`: invalid type: string \"x\", expected an array",
    });
    assert.deepEqual(await invokeIn(program, "plugin:deep-link|get_current"), { ok: true, value: null });
    assert.deepEqual(await invokeIn(program, "plugin:window|set_title", { value: "x" }), {
      ok: false,
      value: "Command plugin:window|set_title not allowed by ACL",
    });
    assert.deepEqual(await invokeIn(program, "plugin:deep-link|register", { protocol: "x" }), {
      ok: false,
      value: "Command plugin:deep-link|register not allowed by ACL",
    });
    assert.deepEqual(await invokeIn(program, "plugin:menu|new", {}), {
      ok: false,
      value: "Command plugin:menu|new is not supported on this system",
    });
  });

  it("delivers events the page emits to its listeners until they stop listening", async () => {
    const heard = await program.executeAsync(`
      const done = arguments[0];
      const shell = window.__OMBRELAN__;
      const heard = [];
      const handler = shell.transformCallback((message) => heard.push([message.event, message.payload]));
      (async () => {
        const eventId = await shell.invoke("plugin:event|listen", { event: "test:ping", handler });
        await shell.invoke("plugin:event|emit", { event: "test:ping", payload: { n: 1 } });
        await shell.invoke("plugin:event|emit_to", { target: "main", event: "test:ping", payload: 2 });
        await shell.invoke("plugin:event|emit", { event: "test:other", payload: 3 });
        await shell.invoke("plugin:event|unlisten", { event: "test:ping", eventId });
        await shell.invoke("plugin:event|emit", { event: "test:ping", payload: 4 });
        setTimeout(() => done(heard), 300);
      })().catch((error) => done(String(error)));`);
    assert.deepEqual(heard, [["test:ping", { n: 1 }], ["test:ping", 2]]);
  });

  it("opens an https URL with the desktop's handler and refuses a file URL", async () => {
    await recorder.clear();
    const url = "https://example.com/a?b=1&c='d'";
    assert.deepEqual(await invokeIn(program, "plugin:opener|open_url", { url }), { ok: true, value: null });
    assert.deepEqual(await waitFor(async () => (await recorder.opened()).length && recorder.opened(), "the recorder"), [url]);

    await recorder.clear();
    assert.deepEqual(await invokeIn(program, "plugin:opener|open_url", { url: "file:///etc/passwd" }), {
      ok: false,
      value: "Not allowed to open url file:///etc/passwd",
    });
    await sleep(500);
    assert.deepEqual(await recorder.opened(), []);
  });

  it("sends a click on a link to a new window to the desktop's handler", async () => {
    await recorder.clear();
    await program.execute(`
      const link = document.createElement("a");
      link.href = "https://example.com/clicked";
      link.target = "_blank";
      link.textContent = "out";
      document.body.appendChild(link);
      link.click();
      link.remove();`);
    assert.deepEqual(
      await waitFor(async () => (await recorder.opened()).length && recorder.opened(), "the recorder"),
      ["https://example.com/clicked"],
    );
  });

  it("restarts into one window with the same page storage", async () => {
    await findWindow(screen.display, "Ombrelan");
    await program.execute("localStorage.setItem('ombrelan.desktopTest.restart', 'kept')");
    // The page goes away with the process image, so the call's answer is not waited for.
    await program.execute("setTimeout(() => window.__OMBRELAN__.invoke('plugin:process|restart', {}), 200)");

    // The same process starts afresh (without the test-only automation option, which it drops) and
    // shows one window again.
    await waitFor(
      async () => !(await readFile(`/proc/${program.programPid}/cmdline`, "utf8")).includes("--automation"),
      "the restart",
      30000,
    );
    const after = await waitFor(async () => {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Ombrelan$"], {
        env: { ...process.env, DISPLAY: screen.display },
      }).catch(() => ({ stdout: "" }));
      const ids = stdout.trim().split("\n").filter(Boolean);
      return ids.length > 0 ? ids : null;
    }, "the restarted window", 30000);
    await sleep(500);
    assert.equal(after.length, 1);

    // Close the restarted program, then read the storage in a fresh start.
    await closeWindow(screen.display, after[0]);
    await program.programExited(30000);
    await program.stop();
    program = await startDriven({ display: screen.display, folders });
    assert.equal(await program.execute("return localStorage.getItem('ombrelan.desktopTest.restart')"), "kept");
  });
});
