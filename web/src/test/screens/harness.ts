// What the browser walks of the screens share: the test page served by Vite, the fake cloud server
// over HTTP, Debian's Chromium (one per test file, one page reused), the desktop bridge of the page
// carried to the real host, and a screenshot of every step that fails.
import { mkdirSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { createServer, type ViteDevServer } from "vite";
import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { startFakeCloudServer, type RunningFakeCloud } from "../../../tests/fake-cloud/server";
import { invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { versionDefine } from "../../../projectVersion";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const PAGE_PATH = "/src/test/screens/screens.html";
/** Screenshots of failed steps; web/test-results is not committed. */
export const SCREENSHOT_DIR = join(webDir, "test-results", "screens");

/** Generous limits: the machine running the suite may be slow and busy. */
export const WAIT_MS = 45_000;

export interface Scope {
  organizationId: string;
  workspaceId: string;
}

export interface ScreensHarness {
  fake: FakeCloud;
  cloud: RunningFakeCloud;
  page: Page;
  /** Shows one screen of the test page, as a fresh load. */
  open(screen: string, params?: Record<string, string>): Promise<void>;
  /** Runs one step of a walk; a failure keeps a screenshot named after the test file and the step. */
  step<T>(name: string, run: () => Promise<T>): Promise<T>;
  close(): Promise<void>;
}

async function startPageServer(): Promise<{ vite: ViteDevServer; server: http.Server; origin: string; cacheDir: string }> {
  // A cache of its own: runs of the suite side by side do not share pre-bundled modules.
  const cacheDir = mkdtempSync(join(tmpdir(), "ombrelan-screens-vite-"));
  const vite = await createServer({
    configFile: false,
    root: webDir,
    cacheDir,
    logLevel: "warn",
    appType: "mpa",
    plugins: [react()],
    define: versionDefine(),
    server: { middlewareMode: true, hmr: false, ws: false },
    optimizeDeps: { entries: [PAGE_PATH.slice(1)] },
  });
  const server = http.createServer((req, res) => vite.middlewares(req, res));
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { vite, server, cacheDir, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

/**
 * Starts everything a walk needs. With `host` the page is the desktop app: its bridge invokes the real
 * host's commands (folder access, the local model); without it the page is the hosted web app.
 */
export async function startScreens(testFile: string, scope: Scope, options: { host: boolean }): Promise<ScreensHarness> {
  const fake = new FakeCloud({ token: "screens-token" });
  const cloud = await startFakeCloudServer(fake);
  const pageServer = await startPageServer();
  let browser: Browser | undefined;
  let context: BrowserContext;
  try {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
    });
    context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  } catch (error) {
    await browser?.close();
    await cloud.close();
    await pageServer.vite.close();
    pageServer.server.close();
    throw error;
  }
  await context.exposeBinding("__ombrelanHost", async (_source, command: string, args: Record<string, unknown>) => {
    try {
      return { ok: true, value: await invokeHostCommand(command, args) };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : String(error) };
    }
  });
  await context.addInitScript(
    ({ serverUrl, session, host }) => {
      localStorage.setItem("ombrelan.desktop.serverUrl", serverUrl);
      localStorage.setItem("kavro.authSession", JSON.stringify(session));
      localStorage.setItem("kavro.accessToken", session.accessToken);
      if (!host) return;
      type HostAnswer = { ok: true; value: unknown } | { ok: false; error: string };
      const callHost = (window as unknown as { __ombrelanHost(c: string, a: unknown): Promise<HostAnswer> }).__ombrelanHost;
      (window as unknown as { __OMBRELAN__: unknown }).__OMBRELAN__ = {
        async invoke(command: string, args: unknown) {
          const answer = await callHost(command, args ?? {});
          if (answer.ok) return answer.value;
          throw answer.error;
        },
        transformCallback: () => 0,
        unregisterCallback: () => {},
        runCallback: () => {},
      };
    },
    {
      serverUrl: cloud.url,
      session: { accessToken: "screens-token", expiresAt: "", userId: "u1", organizationId: scope.organizationId },
      host: options.host,
    },
  );
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));

  const base = basename(testFile);
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  return {
    fake,
    cloud,
    page,
    async open(screen, params = {}) {
      const query = new URLSearchParams({ screen, org: scope.organizationId, ws: scope.workspaceId, ...params });
      await page.goto(`${pageServer.origin}${PAGE_PATH}?${query}`);
      await page.locator(".main-layout").waitFor();
    },
    async step(name, run) {
      errors.length = 0;
      try {
        return await run();
      } catch (error) {
        const file = join(SCREENSHOT_DIR, `${base}--${name.replace(/[^A-Za-z0-9]+/g, "-")}.png`);
        await page.screenshot({ path: file, fullPage: true }).catch(() => undefined);
        const pageErrors = errors.length > 0 ? `\npage errors: ${errors.join("; ")}` : "";
        throw new Error(`step "${name}" failed (screenshot ${file}): ${(error as Error).message}${pageErrors}`, { cause: error });
      }
    },
    async close() {
      await browser?.close();
      await cloud.close();
      await pageServer.vite.close();
      await new Promise((done) => pageServer.server.close(done));
      rmSync(pageServer.cacheDir, { recursive: true, force: true });
    },
  };
}

function basename(file: string): string {
  return file.split("/").pop()!.replace(/\.browser\.test\.ts$/, "");
}

/** The text of an element with the spaces of its layout (what a user reads). */
export async function shownText(page: Page, selector: string): Promise<string> {
  return (await page.locator(selector).first().innerText()).replace(/\s+/g, " ").trim();
}
