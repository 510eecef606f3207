// @vitest-environment node
// The extension bridge in a real browser (Debian's Chromium, headless): real window messages carry
// the source window and origin the bridge checks, which a simulated page cannot show.
import { readFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { transformWithEsbuild } from "vite";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));

// Page script: the bridge module on window.bridge; a stand-in extension that answers hello calls
// while window.extensionOn is true; every call id forwarded to the frames (the forgers).
const PAGE = `<!doctype html>
<script type="module">
  import * as bridge from "/module/extensionBridge";
  window.bridge = bridge;
  window.extensionOn = false;
  window.addEventListener("message", (event) => {
    const d = event.data;
    if (!d || d.direction !== "to-extension" || !d.call) return;
    if (window.extensionOn) {
      window.postMessage({ channel: d.channel, direction: "to-page", id: d.id, ok: true,
        result: { paired: false, extensionVersion: "9.9", version: 1 } }, location.origin);
    }
    for (const frame of document.querySelectorAll("iframe")) frame.contentWindow.postMessage(d.id, "*");
  });
</script>`;

// A frame that forges an answer to every call id it is told about.
const FORGER = `<!doctype html>
<script>
  window.addEventListener("message", (event) => {
    parent.postMessage({ channel: "ombrelan-app-bridge", direction: "to-page", id: event.data, ok: true,
      result: "forged" }, "*");
  });
</script>`;

async function moduleSource(name: string): Promise<string> {
  const file = join(here, `${name}.ts`);
  return (await transformWithEsbuild(readFileSync(file, "utf8"), file, { format: "esm", target: "es2022" })).code;
}

function serve(routes: Record<string, () => Promise<string> | string>): Promise<{ server: http.Server; origin: string }> {
  const server = http.createServer(async (req, res) => {
    const route = routes[new URL(req.url ?? "/", "http://x").pathname];
    if (!route) return void res.writeHead(404).end();
    const type = req.url?.startsWith("/module/") ? "text/javascript" : "text/html";
    res.writeHead(200, { "content-type": type }).end(await route());
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` })),
  );
}

let browser: Browser;
let page: Page;
let app: { server: http.Server; origin: string };
let stranger: { server: http.Server; origin: string };

beforeAll(async () => {
  app = await serve({
    "/": () => PAGE,
    "/forger": () => FORGER,
    "/module/extensionBridge": () => moduleSource("extensionBridge").then((js) => js.replace('"./base64"', '"/module/base64"')),
    "/module/base64": () => moduleSource("base64"),
  });
  stranger = await serve({ "/forger": () => FORGER });
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  for (const s of [app, stranger]) await new Promise((resolve) => s?.server.close(resolve));
});

beforeEach(async () => {
  page = await browser.newPage();
  await page.goto(app.origin + "/");
  await page.waitForFunction(() => "bridge" in window);
});

afterEach(() => page.close());

async function addForger(origin: string) {
  await page.evaluate(async (src) => {
    const frame = document.createElement("iframe");
    frame.src = src;
    await new Promise((resolve) => {
      frame.onload = resolve;
      document.body.append(frame);
    });
  }, origin + "/forger");
}

type BridgeWindow = Window & {
  bridge: typeof import("./extensionBridge");
  extensionOn: boolean;
};

function hello(timeoutMs: number) {
  return page.evaluate(
    (ms) =>
      (window as unknown as BridgeWindow).bridge.callExtension({ kind: "hello" }, ms).then(
        (result) => ({ result }),
        (e: { name: string; code: string; message: string }) => ({ error: [e.name, e.code, e.message] }),
      ),
    timeoutMs,
  );
}

const NO_ANSWER = { error: ["BrowserExtensionError", "unavailable", "The Ombrelan browser extension did not answer."] };

describe("the extension bridge in Chromium", () => {
  it("counts a reply posted by the extension in the page's own window", async () => {
    await page.evaluate(() => ((window as unknown as BridgeWindow).extensionOn = true));
    expect(await hello(2000)).toEqual({ result: { paired: false, extensionVersion: "9.9", version: 1 } });
    const status = await page.evaluate(() => (window as unknown as BridgeWindow).bridge.checkBrowserExtension());
    expect(status).toEqual({ available: true, paired: false, extensionVersion: "9.9", outdated: false });
  });

  it("ignores a forged reply from a frame of another origin", async () => {
    await addForger(stranger.origin);
    expect(await hello(500)).toEqual(NO_ANSWER);
  });

  it("ignores a forged reply from another window of the same origin", async () => {
    await addForger(app.origin);
    expect(await hello(500)).toEqual(NO_ANSWER);
  });

  it("is not available when nothing answers the hello", async () => {
    const status = await page.evaluate(() => (window as unknown as BridgeWindow).bridge.checkBrowserExtension());
    expect(status).toEqual({ available: false });
  });
});
