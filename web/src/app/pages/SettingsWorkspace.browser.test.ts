// @vitest-environment node
// The Settings page of the built UI in Debian's Chromium at the window's smallest size (1024×720):
// nothing overflows its box, headings come in order, the selected tab is marked, fields keep room
// from their labels, and error lines look like errors. A failed step leaves a screenshot in
// web/test-results/settings-page/.
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { create } from "@bufbuild/protobuf";
import { Code } from "@connectrpc/connect";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { startFakeCloudServer, type RunningFakeCloud } from "../../../tests/fake-cloud/server";
import { serveBuiltUi } from "../../../tests/peers/builtUi";
import { HOSTED_API_BASE_URL } from "../../api/baseUrl";
import { ACCESS_TOKEN_KEY, SESSION_KEY } from "../../api/session";
import { SyncLinkSchema } from "../../gen/collectionsync/v1/collectionsync_pb";
import { ACTIVE_WORKSPACE_KEY, WORKSPACES_KEY } from "../appStore";

const webDir = fileURLToPath(new URL("../../..", import.meta.url));
const shotsDir = join(webDir, "test-results", "settings-page");
const VIEWPORT = { width: 1024, height: 720 };

const ORG = "0b7d2c64-1f3e-4a5b-9c8d-7e6f5a4b3c2d";
const WS_MAIN = "5f0c9a8e-2b1d-4c3e-8f7a-6b5c4d3e2f1a";
const WS_OTHER = "7a6b5c4d-3e2f-4a1b-9c8d-0e1f2a3b4c5d";

let uiDir = "";
let ui: { server: http.Server; origin: string };
let cloud: RunningFakeCloud;
let browser: Browser;

beforeAll(async () => {
  // The UI as it ships: a production build of the current sources.
  uiDir = await mkdtemp(join(tmpdir(), "ombrelan-ui-"));
  await promisify(execFile)(
    process.execPath,
    [join(webDir, "node_modules/vite/bin/vite.js"), "build", "--outDir", uiDir, "--emptyOutDir", "--logLevel", "error"],
    { cwd: webDir, env: { ...process.env, NODE_ENV: "production" } },
  );
  ui = await serveBuiltUi(resolve(uiDir));
  cloud = await startFakeCloudServer(new FakeCloud());
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
}, 240_000);

afterAll(async () => {
  await browser?.close();
  await cloud?.close();
  await new Promise((done) => (ui ? ui.server.close(done) : done(undefined)));
  if (uiDir) await rm(uiDir, { recursive: true, force: true });
});

/**
 * Opens the Settings page signed in with two workspaces. The cloud is either unreachable (every
 * call to it fails as a refused connection) or the fake cloud, as `cloudAt.reachable` says at each call.
 */
async function openSettings(cloudAt: { reachable: boolean }): Promise<Page> {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(
    ({ keys, org, workspaces }) => {
      localStorage.setItem(keys.session, JSON.stringify({ accessToken: "t", expiresAt: "", userId: "u1", organizationId: org }));
      localStorage.setItem(keys.token, "t");
      localStorage.setItem(keys.workspaces, JSON.stringify(workspaces));
      localStorage.setItem(keys.active, workspaces[0].id);
    },
    {
      keys: { session: SESSION_KEY, token: ACCESS_TOKEN_KEY, workspaces: WORKSPACES_KEY, active: ACTIVE_WORKSPACE_KEY },
      org: ORG,
      workspaces: [
        { id: WS_MAIN, name: "Payments platform", organizationId: ORG },
        { id: WS_OTHER, name: "Partner integrations", organizationId: ORG },
      ],
    },
  );
  await context.route(`${HOSTED_API_BASE_URL}/**`, async (route) => {
    if (!cloudAt.reachable) return route.abort("connectionrefused");
    const url = new URL(route.request().url());
    const answer = await route.fetch({ url: cloud.url + url.pathname + url.search });
    return route.fulfill({ response: answer });
  });
  const page = await context.newPage();
  await page.goto(`${ui.origin}/settings`);
  await page.getByRole("heading", { name: "Sync overview" }).waitFor();
  return page;
}

/** Runs a step; when it fails, the page as it was is kept as a screenshot named after the step. */
async function step(page: Page, name: string, run: () => Promise<void>): Promise<void> {
  try {
    await run();
  } catch (error) {
    mkdirSync(shotsDir, { recursive: true });
    await page.screenshot({ path: join(shotsDir, `${name}.png`), fullPage: true }).catch(() => undefined);
    throw error;
  }
}

/**
 * Layout faults of the page as shown (or of the part `scope` selects): boxes whose content is wider
 * than they are (or taller, where the box does not scroll), inputs whose placeholder is cut, labels
 * that touch or overlap their field.
 */
function layoutFaults(page: Page, scope = "body"): Promise<string[]> {
  return page.evaluate((scope) => {
    const faults: string[] = [];
    const name = (el: Element) => {
      const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
      return `<${el.tagName.toLowerCase()}${el.className ? ` class="${el.className}"` : ""}> "${text}"`;
    };
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) faults.push(`the page is ${root.scrollWidth}px wide in a ${root.clientWidth}px window`);
    for (const el of document.querySelectorAll(`${scope} *`)) {
      const style = getComputedStyle(el);
      if (style.display === "none" || style.display === "inline" || style.display === "contents") continue;
      if (el.scrollWidth > el.clientWidth + 1) faults.push(`${name(el)} overflows: ${el.scrollWidth}px in ${el.clientWidth}px`);
      if (style.overflowY === "visible" && el.scrollHeight > el.clientHeight + 1) {
        faults.push(`${name(el)} overflows: ${el.scrollHeight}px high in ${el.clientHeight}px`);
      }
    }
    const measure = document.createElement("canvas").getContext("2d")!;
    const shown = (el: Element) => el.getClientRects().length > 0;
    for (const input of document.querySelectorAll<HTMLInputElement>(`${scope} input[placeholder]`)) {
      if (!shown(input)) continue;
      const style = getComputedStyle(input);
      measure.font = style.font;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needed = measure.measureText(input.placeholder).width;
      if (needed > room) faults.push(`the placeholder "${input.placeholder}" needs ${Math.ceil(needed)}px in ${Math.floor(room)}px`);
    }
    for (const label of document.querySelectorAll(`${scope} label`)) {
      const field = label.querySelector("input, select, textarea");
      if (!field || !shown(field)) continue;
      const words = [...label.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.trim() !== "");
      if (words.length === 0) continue;
      const range = document.createRange();
      range.setStartBefore(words[0]);
      range.setEndAfter(words[words.length - 1]);
      const text = range.getBoundingClientRect();
      const box = field.getBoundingClientRect();
      if (box.top - text.bottom < 2 && box.left - text.right < 4) faults.push(`the label "${label.textContent!.trim()}" touches its field`);
    }
    return faults;
  }, scope);
}

describe("the Settings page at the window's smallest size", () => {
  it("with the cloud unreachable: an error line in the error style, headings in order, the form with room", async () => {
    const cloudAt = { reachable: false };
    const page = await openSettings(cloudAt);
    try {
      await step(page, "unreachable-error-line", async () => {
        const error = page.locator(".sync-health-error");
        await error.waitFor();
        // The card's own sentence, not Chromium's text of a fetch that could not connect ("Failed to
        // fetch"), and a way to try again.
        expect(await error.textContent()).toBe("Sync health is unavailable.");
        expect(await page.getByRole("button", { name: "Try again" }).isVisible()).toBe(true);
        const looks = await page.evaluate(() => {
          const style = (selector: string) => {
            const s = getComputedStyle(document.querySelector(selector)!);
            return { color: s.color, background: s.backgroundColor };
          };
          return { error: style(".sync-health-error"), normal: style(".settings-card-description") };
        });
        expect(looks.error.color).not.toBe(looks.normal.color);
      });

      await step(page, "unreachable-headings-and-tab", async () => {
        const headings = await page.evaluate(() =>
          [...document.querySelectorAll("main h1, main h2, main h3")].map((h) => ({
            level: Number(h.tagName[1]),
            text: h.textContent,
            size: parseFloat(getComputedStyle(h).fontSize),
          })),
        );
        await page.getByRole("button", { name: "Open from repo" }).click();
        const withForm = await page.evaluate(() =>
          [...document.querySelectorAll("main h1, main h2, main h3")].map((h) => ({
            level: Number(h.tagName[1]),
            text: h.textContent,
            size: parseFloat(getComputedStyle(h).fontSize),
          })),
        );
        expect(headings.map((h) => [h.level, h.text])).toEqual([
          [1, "Settings"],
          [2, "Sync overview"],
        ]);
        expect(withForm.map((h) => [h.level, h.text])).toEqual([
          [1, "Settings"],
          [2, "Sync overview"],
          [3, "Open from repo"],
        ]);
        const [h1, h2, h3] = withForm.map((h) => h.size);
        expect(h1).toBeGreaterThan(h2);
        expect(h2).toBeGreaterThan(h3);

        const tab = page.getByRole("tab", { name: "Sync" });
        expect(await tab.getAttribute("aria-selected")).toBe("true");
        const tabLook = await tab.evaluate((el) => {
          const s = getComputedStyle(el);
          return { border: s.borderBottomStyle, width: parseFloat(s.borderBottomWidth), color: s.borderBottomColor };
        });
        expect(tabLook.border).toBe("solid");
        expect(tabLook.width).toBeGreaterThanOrEqual(2);
      });

      await step(page, "unreachable-layout", async () => {
        await page.getByRole("textbox", { name: "Repository address" }).waitFor();
        expect(await layoutFaults(page)).toEqual([]);
      });

      await step(page, "unreachable-then-back", async () => {
        // The cloud answers again: Try again loads the card.
        cloudAt.reachable = true;
        await page.getByRole("button", { name: "Try again" }).click();
        await page.getByText("No collection of this workspace is linked yet.", { exact: false }).waitFor();
        expect(await page.locator(".sync-health-error").count()).toBe(0);
      });

      await step(page, "unreachable-rail", async () => {
        // Whichever entry is chosen (and so in bold), the rail keeps its width and every entry fits.
        const rail = page.getByRole("navigation", { name: "Modules" });
        const width = (await rail.boundingBox())!.width;
        for (const entry of ["Home", "Collections", "Tests", "Flows", "Settings"]) {
          await rail.getByRole("button", { name: entry, exact: true }).click();
          await rail.locator('[aria-current="page"]', { hasText: entry }).waitFor();
          expect(await layoutFaults(page, ".module-rail")).toEqual([]);
          expect((await rail.boundingBox())!.width).toBe(width);
        }
      });
    } finally {
      await page.context().close();
    }
  });

  it("with links in every state: rows, long places and errors fit, a failed check in the error style", async () => {
    const sync = cloud.fake.collectionSync;
    const names = ["Billing API", "Customer accounts and the very long name of a legacy collection", "Webhooks", "Local mocks"];
    cloud.fake.seed({
      collections: names.map((name, i) => ({ id: `c${i}`, name, organizationId: ORG, workspaceId: WS_MAIN })),
    });
    const base = { organizationId: ORG, workspaceId: WS_MAIN, repoOwner: "acme-payments-engineering", branch: "main" };
    const links = [
      {
        ...base,
        collectionId: "c0",
        provider: "github",
        repoName: "billing-api-definitions",
        basePath: "collections/billing/v2/internal",
        scheduleMinutes: 60,
        scheduleFailing: true,
        scheduleFailures: 4,
        scheduleLastError:
          "The repository acme-payments-engineering/billing-api-definitions could not be read: the access token of the bot connection was revoked or has expired",
        scheduleLastRunAt: "2026-12-12T09:00:00Z",
        scheduleNextRunAt: "2026-12-12T10:00:00Z",
        baseRevision: "a1",
        lastSyncedAt: "2026-12-11T08:00:00Z",
      },
      {
        ...base,
        collectionId: "c1",
        provider: "gitlab",
        repoName: "customer-accounts",
        configState: "invalid",
        configError: "collections[2].path: a path must not begin with a slash or contain ..; environments[0]: unknown group",
        configCheckedAt: "2026-12-12T07:30:00Z",
        pullRequestBranch: "ombrelan/sync-customer-accounts-2026-12-12",
        pullRequestNumber: 1234n,
        pullRequestUrl: "https://gitlab.example/acme/customer-accounts/-/merge_requests/1234",
        baseRevision: "b1",
        lastSyncedAt: "2026-12-11T08:00:00Z",
      },
      { ...base, collectionId: "c2", provider: "github", repoName: "webhooks", behind: true, webhookEnabled: true, baseRevision: "c1" },
      {
        ...base,
        collectionId: "c3",
        provider: "local",
        repoOwner: "",
        repoName: "/home/someone/projects/payments/api-collections/local-mocks-for-the-partner-sandbox",
        localDeviceName: "build-agent-07.office.acme.example",
        baseRevision: "",
      },
    ];
    for (const [i, link] of links.entries()) sync.links.set(link.collectionId, create(SyncLinkSchema, { id: `l${i}`, ...link }));
    sync.conflicts.set("c2", { revision: "c2", count: 3, automatic: false });
    cloud.fake.fail("CheckSyncLinkNow", { code: Code.Unavailable, message: "The provider did not answer in time." });

    const page = await openSettings({ reachable: true });
    try {
      await step(page, "links-rows", async () => {
        await page.locator(".sync-health-row").nth(3).waitFor();
        await page.getByRole("button", { name: "Retry the check" }).click();
        const failed = page.locator(".sync-health-row .sync-health-error");
        await failed.waitFor();
        expect(await failed.textContent()).toBe("The provider did not answer in time.");
        const colors = await failed.evaluate((el) => ({
          error: getComputedStyle(el).color,
          normal: getComputedStyle(el.closest(".sync-health-row")!.querySelector(".sync-health-row-state")!).color,
        }));
        expect(colors.error).not.toBe(colors.normal);
      });

      await step(page, "links-layout", async () => {
        await page.getByRole("button", { name: "Open from repo" }).click();
        await page.getByRole("textbox", { name: "Repository address" }).waitFor();
        expect(await layoutFaults(page)).toEqual([]);
      });
    } finally {
      await page.context().close();
      cloud.fake.clearFailures();
      sync.reset();
    }
  });
});
