// "Keep all" of 200 and 800 suite changes on the Tests page, as a user meets it: the built web UI in
// Debian's Chromium (headless, driven by playwright-core) against the fake cloud, which proposes the
// changes. Each figure is the page's own clock: the time from the click to the frame that shows every
// change kept, and the longest time between two frames meanwhile; beside it, the longest time between two
// frames of the same page at rest just before (its peer: what the machine allows at all). A third row keeps
// 800 with the Edit tab shown at once, so that the steps are drawn while the run goes on. Every run starts
// from a fresh page and an empty suite; each figure is the median of the runs. Printed, never asserted.
//
// OMBRELAN_BENCH_WEB_DIST names another build of the web UI to measure (web/dist by default), and
// OMBRELAN_BENCH_RUNS the runs of each row (5 by default).
import { existsSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Page } from "playwright-core";
import { FakeCloud } from "../../web/tests/fake-cloud/fakeCloud";
import { startFakeCloudServer } from "../../web/tests/fake-cloud/server";
import { serveBuiltUi } from "../../web/tests/peers/builtUi";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.OMBRELAN_BENCH_WEB_DIST ?? join(here, "../../web/dist"));
const RUNS = Number(process.env.OMBRELAN_BENCH_RUNS ?? 5);
const IDLE_MS = 2000;
const WAIT_MS = 600_000;

const SCOPE = {
  token: "bench-token",
  organizationId: "org-bench",
  workspaceId: "5c2f8d1e-3a4b-4c5d-8e6f-7a8b9c0d1e2f",
  collectionId: "c0ffee00-0000-4000-8000-000000000001",
  requestId: "7e570000-0000-4000-8000-000000000001",
};

/** `count` checks of the list in this suite, "$.f<i>" exists for i = 1 .. count: what the model proposes. */
function checks(count: number) {
  return Array.from({ length: count }, (_, i) => ({
    kind: "add_check",
    requestId: SCOPE.requestId,
    check: { source: "json", path: `$.f${i + 1}`, operator: "exists" },
    target: "suite",
    reason: `Field ${i + 1} of ${count}.`,
  }));
}

async function startCloud() {
  const fake = new FakeCloud({ token: SCOPE.token });
  fake.seed({
    collections: [{ id: SCOPE.collectionId, organizationId: SCOPE.organizationId, workspaceId: SCOPE.workspaceId, name: "Bench API" }],
    requests: [
      {
        id: SCOPE.requestId,
        organizationId: SCOPE.organizationId,
        collectionId: SCOPE.collectionId,
        name: "List users",
        method: "GET",
        url: "https://api.example.test/users",
        protocol: 1,
        sortOrder: 1,
        version: 1n,
      },
    ],
  });
  fake.scriptDraft("DraftSuiteChanges", (request) => {
    const count = Number(/(\d+)/.exec(request.description)?.[1] ?? 1);
    return { provider: "cloud", changesJson: JSON.stringify({ summary: `${count} checks.`, changes: checks(count) }) };
  });
  return startFakeCloudServer(fake, 0);
}

/** The page's frame clock over `ms` at rest: the longest time between two frames. */
const idleGap = (page: Page) =>
  page.evaluate(
    (ms) =>
      new Promise<number>((done) => {
        let last = performance.now();
        let worst = 0;
        const end = last + ms;
        const tick = () => {
          const now = performance.now();
          worst = Math.max(worst, now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else done(worst);
        };
        requestAnimationFrame(tick);
      }),
    IDLE_MS,
  );

/**
 * One run: a fresh page, the list in the suite, `count` changes drafted, then "Keep all" pressed (and
 * the Edit tab at once when `edit`); gives the page's figures.
 */
async function keepAll(page: Page, origin: string, count: number, edit: boolean) {
  await page.goto(`${origin}/tests`);
  await page.locator("label", { hasText: "List users" }).click();
  await page.getByRole("button", { name: "Add to suite" }).click();
  await page.locator(".suite-step").waitFor();
  await page.getByRole("tab", { name: "AI" }).click();
  await page.getByRole("textbox", { name: "Describe the change" }).fill(`Check ${count} fields of the list`);
  await page.getByRole("button", { name: "Draft the change" }).click();
  const keep = page.getByRole("button", { name: `Keep all (${count})` });
  await keep.waitFor({ timeout: WAIT_MS });
  const atRest = await idleGap(page);
  // The clock starts with the click and stops on the first frame that shows all of them kept: in the
  // list, or in the steps when the Edit tab is shown.
  await page.evaluate(
    ({ count, edit }) => {
      const clock = { start: 0, end: 0, last: 0, worst: 0, frames: 0 };
      (window as unknown as { __keepClock: typeof clock }).__keepClock = clock;
      const done = () =>
        edit
          ? document.querySelectorAll(".suite-step-checks li").length >= count
          : document.querySelectorAll(".tsb-ai-change[data-state='kept']").length >= count;
      const tick = () => {
        const now = performance.now();
        if (clock.start === 0) return;
        clock.worst = Math.max(clock.worst, now - clock.last);
        clock.last = now;
        clock.frames += 1;
        if (done()) clock.end = now;
        else requestAnimationFrame(tick);
      };
      document.addEventListener(
        "click",
        () => {
          clock.start = clock.last = performance.now();
          requestAnimationFrame(tick);
        },
        { capture: true, once: true },
      );
    },
    { count, edit },
  );
  // Pressed by the mouse at places read before: no search of the page runs beside the run.
  const middle = async (locator: ReturnType<Page["locator"]>) => {
    const box = (await locator.boundingBox())!;
    return [box.x + box.width / 2, box.y + box.height / 2] as const;
  };
  const [keepAt, editAt] = [await middle(keep), await middle(page.getByRole("tab", { name: "Edit" }))];
  await page.mouse.click(...keepAt);
  if (edit) await page.mouse.click(...editAt);
  await page.waitForFunction(() => (window as unknown as { __keepClock: { end: number } }).__keepClock.end > 0, undefined, {
    timeout: WAIT_MS,
    polling: 200,
  });
  const clock = await page.evaluate(() => (window as unknown as { __keepClock: { start: number; end: number; worst: number; frames: number } }).__keepClock);
  return { totalMs: clock.end - clock.start, worstGapMs: clock.worst, frames: clock.frames, atRestMs: atRest };
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function main() {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built web UI in ${dist} (make web builds it)`);
  const cloud = await startCloud();
  const { server, origin } = await serveBuiltUi(dist);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1024, height: 720 } });
    // Signed in to the fake cloud as the desktop app is (its bridge stands in: no host command is needed),
    // drafting on the cloud model.
    await context.addInitScript(
      ({ cloudUrl, scope }) => {
        if (localStorage.getItem("ombrelan.desktop.serverUrl") === null) {
          localStorage.setItem("ombrelan.desktop.serverUrl", cloudUrl);
          localStorage.setItem("kavro.authSession", JSON.stringify({ accessToken: scope.token, expiresAt: "", userId: "u1", organizationId: scope.organizationId }));
          localStorage.setItem("kavro.accessToken", scope.token);
          localStorage.setItem("kavro.workspaces", JSON.stringify([{ id: scope.workspaceId, name: "Bench", organizationId: scope.organizationId }]));
          localStorage.setItem("kavro.activeWorkspaceId", scope.workspaceId);
          localStorage.setItem("ombrelan.flows.aiModel.v1", JSON.stringify({ mode: "cloud" }));
        }
        (window as unknown as { __OMBRELAN__: unknown }).__OMBRELAN__ = {
          invoke: () => Promise.reject("The bench has no host"),
          transformCallback: () => 0,
          unregisterCallback: () => {},
          runCallback: () => {},
        };
      },
      { cloudUrl: cloud.url, scope: SCOPE },
    );
    const page = await context.newPage();
    const problems: string[] = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    console.log(`Keep all on the Tests page, Chromium headless at 1024x720, ${RUNS} runs each (median; the range in brackets)`);
    console.log(`web UI: ${dist}; ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    for (const [count, edit] of [
      [200, false],
      [800, false],
      [800, true],
    ] as const) {
      const runs = [];
      for (let i = 0; i < RUNS; i++) {
        try {
          runs.push(await keepAll(page, origin, count, edit));
        } catch (error) {
          const text = await page.evaluate(() => document.body.innerText).catch(() => "");
          throw new Error(`${String(error)}\nThe page showed: ${text.slice(0, 2000)}\n${problems.join("\n")}`);
        }
      }
      const figure = (key: keyof (typeof runs)[number]) => {
        const values = runs.map((run) => run[key]);
        return `${median(values).toFixed(0)} ms [${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)}]`;
      };
      console.log(
        `  ${String(count).padStart(3)} changes${edit ? ", Edit tab shown" : "                "}: total ${figure("totalMs")}, longest time without a frame ${figure("worstGapMs")}; page at rest ${figure("atRestMs")}`,
      );
    }
  } finally {
    await browser.close();
    server.close();
    await cloud.close();
  }
}

await main();
