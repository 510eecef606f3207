// The program's start, its window and its page, and how it ends.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import {
  activeWindow,
  closeWindow,
  findWindow,
  privateFolders,
  startDisplay,
  startDriven,
  startProgram,
  windowProperties,
  windowSize,
} from "./harness.mjs";

describe("start-up without a display", () => {
  it("ends with exit code 101 and the fatal text on standard error", async () => {
    const folders = await privateFolders();
    try {
      const { code, stderr } = await startProgram({ display: null, folders }).exited;
      assert.equal(code, 101);
      assert.match(stderr, /error while running Ombrelan desktop application: \S/);
    } finally {
      await folders.remove();
    }
  });
});

describe("the window", () => {
  let screen;
  let folders;
  before(async () => {
    screen = await startDisplay();
    folders = await privateFolders();
  });
  after(async () => {
    await screen?.stop();
    await folders?.remove();
  });

  it("opens focused, titled Ombrelan, at 1440 x 960, no smaller than 1024 x 720, with its icon; closing it ends the program with 0", async () => {
    const program = startProgram({ display: screen.display, folders });
    try {
      const id = await findWindow(screen.display, "Ombrelan");
      assert.deepEqual(await windowSize(screen.display, id), { width: 1440, height: 960 });
      const properties = await windowProperties(screen.display, id);
      assert.equal(properties.title, "Ombrelan");
      assert.deepEqual(properties.minSize, { width: 1024, height: 720 });
      assert.equal(properties.maxSize, null);
      assert.deepEqual(properties.iconSize, { width: 32, height: 32 });
      assert.equal(await activeWindow(screen.display), id);
      await closeWindow(screen.display, id);
      const { code, stderr } = await program.exited;
      assert.equal(code, 0, stderr);
    } finally {
      await program.stop();
    }
  });

  it("shows the embedded web UI as a secure context, with each file's content type, and keeps its browser storage across starts", async () => {
    const first = await startDriven({ display: screen.display, folders });
    try {
      const page = await first.executeAsync(`
        const done = arguments[0];
        const root = document.getElementById("root");
        const check = () => root && root.childElementCount > 0
          ? done({ url: location.href, secure: isSecureContext, subtle: typeof crypto.subtle,
                   uuid: crypto.randomUUID().length, shell: typeof window.__OMBRELAN__ })
          : setTimeout(check, 50);
        check();`);
      assert.deepEqual(page, {
        url: "ombrelan-app://localhost/",
        secure: true,
        subtle: "object",
        uuid: 36,
        shell: "object",
      });
      // The page's own fetches see each file's content type as a header.
      const types = await first.executeAsync(`
        const done = arguments[0];
        const paths = ["/", document.querySelector("script[type=module][src]").getAttribute("src"),
                       document.querySelector("link[rel=stylesheet]").getAttribute("href"),
                       "/site.webmanifest", "/favicon.svg", "/share/some/route"];
        Promise.all(paths.map((p) => fetch(p).then((r) => r.headers.get("content-type"))))
          .then(done, (error) => done(String(error)));`);
      assert.deepEqual(types, [
        "text/html",
        "text/javascript",
        "text/css",
        "application/manifest+json",
        "image/svg+xml",
        "text/html",
      ]);
      await first.execute("localStorage.setItem('ombrelan.desktopTest.kept', 'yes')");
      await closeWindow(screen.display, await findWindow(screen.display, "Ombrelan"));
      await first.programExited();
    } finally {
      await first.stop();
    }

    const second = await startDriven({ display: screen.display, folders });
    try {
      assert.equal(await second.execute("return localStorage.getItem('ombrelan.desktopTest.kept')"), "yes");
    } finally {
      await second.stop();
    }
  });

  it("ends promptly when the window is closed while a command is still running", async () => {
    // A peer that takes the connection and never answers keeps execute_http waiting.
    const held = [];
    const peer = net.createServer((socket) => held.push(socket));
    await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
    const connected = new Promise((resolve) => peer.once("connection", resolve));
    const program = await startDriven({ display: screen.display, folders });
    try {
      await program.execute(
        `window.__OMBRELAN__.invoke("execute_http", { request: arguments[0] }); return null;`,
        { method: "GET", url: `http://127.0.0.1:${peer.address().port}/`, timeoutMs: 120000 },
      );
      await connected;
      await closeWindow(screen.display, await findWindow(screen.display, "Ombrelan"));
      // The request waits up to 120 s; 20 s leaves room for a loaded machine while still telling a
      // program that ends on close from one that waits for its commands.
      await program.programExited(30000);
    } finally {
      await program.stop();
      for (const socket of held) socket.destroy();
      peer.close();
    }
  });
});
