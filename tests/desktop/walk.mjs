// Walking the app's own pages in the driven window: finding elements by CSS or by their text, clicking
// and typing through WebDriver, clicks and wheel turns of the X server's pointer where a list scrolls or
// a control sticks, screenshots of the pages at the window's two sizes for a reviewer, and
// a screenshot kept for each step that fails.
import { execFile, spawn } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { buildDir, findWindow, privateFolders, startDisplay, startDriven, windowSize } from "./harness.mjs";
import { windowPng } from "./xwd.mjs";

const run = promisify(execFile);

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");
export const screenshotsDir = path.join(buildDir, "test-screenshots");

/** Time limit of one walk step (and of starting or stopping a walk) on a busy machine. */
export const STEP = { timeout: 300_000 };

/** How long a walk waits for an element or a state by default: generous, for a machine under load. */
const WAIT_MS = 90_000;
/** How long it waits for the end of work that goes through the host and the fake cloud (a pull, a draft). */
export const LONG_WAIT_MS = 180_000;

/** The window's sizes a reviewer sees each page at: the smallest it allows, then the one it opens at. */
export const WINDOW_SIZES = [
  { width: 1024, height: 720 },
  { width: 1440, height: 960 },
];

/**
 * The sizes pages with big data are looked at: the smallest window, either side of 1200 px wide, the
 * size the window opens at and a large screen (the display is 1920x1200).
 */
export const BIG_DATA_SIZES = [
  { width: 1024, height: 720 },
  { width: 1200, height: 720 },
  { width: 1201, height: 720 },
  { width: 1440, height: 960 },
  { width: 1920, height: 1080 },
];

/** An XPath text literal of `text` (which may hold either kind of quote). */
function literal(text) {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text.split('"').map((part) => `"${part}"`).join(`, '"', `)})`;
}

/** XPath of an element whose whole text (blanks collapsed) is `text`; `tag` narrows it. */
export const byText = (text, tag = "*") => ({ using: "xpath", value: `//${tag}[normalize-space()=${literal(text)}]` });
/** XPath of an element whose text contains `text`. */
export const containing = (text, tag = "*") => ({ using: "xpath", value: `//${tag}[contains(normalize-space(), ${literal(text)})]` });
export const css = (value) => ({ using: "css selector", value });

/** The page of a driven program, as a user meets it. */
export function pageOf(program) {
  const find = async (selector) => {
    try {
      return (await program.command("POST", "/element", selector))[ELEMENT];
    } catch {
      return null;
    }
  };
  const findAll = async (selector) => (await program.command("POST", "/elements", selector)).map((element) => element[ELEMENT]);
  const page = {
    find,
    findAll,
    /** The element, once it is there (90 s at most by default). */
    async wait(selector, timeoutMs = WAIT_MS) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const id = await find(selector);
        if (id) return id;
        if (Date.now() > deadline) throw new Error(`no element ${selector.value} after ${timeoutMs} ms`);
        await sleep(200);
      }
    },
    /** Waits until `check` gives a truthy value, which it returns. */
    async until(check, what, timeoutMs = WAIT_MS) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const value = await check().catch(() => null);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(200);
      }
    },
    click: async (selector, timeoutMs) => program.command("POST", `/element/${await page.wait(selector, timeoutMs)}/click`, {}),
    async type(selector, text, { clear = true } = {}) {
      const id = await page.wait(selector);
      if (clear) await program.command("POST", `/element/${id}/clear`, {});
      await program.command("POST", `/element/${id}/value`, { text });
    },
    /** Puts `text` into a field as a paste does: one insertion, not a key press per character. */
    async paste(selector, text) {
      const id = await page.wait(selector);
      await program.command("POST", `/element/${id}/clear`, {});
      await program.command("POST", `/element/${id}/click`, {});
      await program.execute(`document.execCommand("insertText", false, arguments[0])`, text);
    },
    text: async (selector) => program.command("GET", `/element/${await page.wait(selector)}/text`),
    attribute: (id, name) => program.command("GET", `/element/${id}/attribute/${name}`),
    /** Moves the pointer to the window's top left corner, off anything with a tooltip. */
    pointerAway: () =>
      program.command("POST", "/actions", {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: 0, y: 0 }] }],
      }),
    /** The page's whole visible text. */
    bodyText: () => program.execute("return document.body.innerText"),
    /** Saves the window's picture as `<name>.png` in the screenshots folder; gives the file. */
    async screenshot(name) {
      const png = await windowPicture();
      await mkdir(screenshotsDir, { recursive: true });
      const file = path.join(screenshotsDir, `${name.replace(/[^a-z0-9-]+/gi, "-")}.png`);
      await writeFile(file, png);
      return file;
    },
    /**
     * Shows the page at each of the window's sizes (or of `sizes`) and saves a screenshot at each,
     * `<name>-<w>x<h>.png`; `check`, when given, is called at each size before the picture is taken.
     */
    async snapshot(name, check, sizes = WINDOW_SIZES) {
      for (const size of sizes) {
        await page.resize(size.width, size.height);
        await check?.(size);
        await page.screenshot(`${name}-${size.width}x${size.height}`);
      }
    },
    /** Gives the window this size; returns once the page has been laid out at it. */
    resize: (width, height) => resize(width, height),
    /**
     * Clicks the element as a hand does: the X server's pointer moves to the middle of the part of it
     * that is in view (inside the window and every box that scrolls or clips it) and presses its first
     * button, so that whatever the page has drawn over it, or a control that takes no click, gets the
     * click. Nothing is scrolled first. Gives the point and what the page found there (`hit`, and
     * whether it is the element or inside it: `inside`) before the click.
     */
    realClick: (selector) => pointerAt(selector, ["click", "1"]),
    /**
     * Turns the wheel over the element as a hand does, `times` notches: X buttons 4 (up), 5 (down),
     * 6 (left) and 7 (right).
     */
    wheel: (selector, button, times = 1) => pointerAt(selector, ["click", "--repeat", String(times), "--delay", "30", String(button)]),
  };

  const xdotool = (args) =>
    run("xdotool", args, { env: { ...process.env, DISPLAY: program.display }, timeout: 30000 });
  // Where the page's top left corner lies in the window, read from pointer moves the page sees. No single
  // sighting is trusted: a move can reach the page after a later one was made, and the web view merges
  // moves that wait together into the last. The page lists every move it sees, in order. After a move to a
  // point nearby (so that the next one moves the pointer even when it is already there), the pointer goes
  // back and forth between the middle and a point 20 and 10 pixels up and left, each time once the page
  // has seen one more move, until two sightings in a row lie 20 and 10 pixels apart: only those two points
  // are, so the pair tells where each lies (and that one page pixel is one pixel of the screen).
  const pageOrigin = async (windowId) => {
    await program.execute(
      `if (!window.__walkPointerWatch) {
         window.__walkPointerWatch = true;
         addEventListener("mousemove", (event) => { window.__walkPointers?.push([event.clientX, event.clientY]); }, true);
       }
       window.__walkPointers = [];`,
    );
    const { width, height } = await windowSize(program.display, windowId);
    const [x, y] = [Math.round(width / 2), Math.round(height / 2)];
    const move = (toX, toY) => xdotool(["mousemove", "--window", windowId, String(toX), String(toY)]);
    const sightings = () => program.execute("return window.__walkPointers");
    await move(x + 9, y + 7);
    let seen = [];
    for (let step = 0; step < 8; step++) {
      const before = (await sightings()).length;
      await move(step % 2 === 0 ? x : x - 20, step % 2 === 0 ? y : y - 10);
      seen = await page.until(async () => {
        const list = await sightings();
        return list.length > before ? list : null;
      }, "the page to see the pointer move");
      for (let i = seen.length - 1; i > 0; i--) {
        const [dx, dy] = [seen[i][0] - seen[i - 1][0], seen[i][1] - seen[i - 1][1]];
        if (Math.abs(dx) !== 20 || Math.abs(dy) !== 10 || dx * 10 !== dy * 20) continue;
        // Up and left: the later sighting is the point up and left; down and right: the middle.
        const [atX, atY] = dx < 0 ? [x - 20, y - 10] : [x, y];
        await program.execute("window.__walkPointers = null");
        return { x: atX - seen[i][0], y: atY - seen[i][1] };
      }
    }
    throw new Error(`the page never saw the pointer move 20 and 10 pixels at once: it saw ${JSON.stringify(seen)}`);
  };
  async function pointerAt(selector, action) {
    const id = await page.wait(selector);
    const target = await program.execute(
      `const element = arguments[0];
       let r = element.getBoundingClientRect();
       let box = { left: Math.max(r.left, 0), top: Math.max(r.top, 0), right: Math.min(r.right, innerWidth), bottom: Math.min(r.bottom, innerHeight) };
       for (let up = element.parentElement; up; up = up.parentElement) {
         const style = getComputedStyle(up);
         if (style.overflowX === "visible" && style.overflowY === "visible") continue;
         const u = up.getBoundingClientRect();
         const [left, top] = [u.left + up.clientLeft, u.top + up.clientTop];
         box = { left: Math.max(box.left, left), top: Math.max(box.top, top),
                 right: Math.min(box.right, left + up.clientWidth), bottom: Math.min(box.bottom, top + up.clientHeight) };
       }
       if (box.right - box.left < 2 || box.bottom - box.top < 2) return null;
       const [x, y] = [Math.round((box.left + box.right) / 2), Math.round((box.top + box.bottom) / 2)];
       const hit = document.elementFromPoint(x, y);
       const name = hit ? hit.tagName.toLowerCase() + (typeof hit.className === "string" && hit.className ? "." + hit.className.split(" ").filter(Boolean).join(".") : "") : "";
       return { x, y, inside: hit !== null && element.contains(hit), hit: name };`,
      { [ELEMENT]: id },
    );
    if (!target) throw new Error(`${selector.value} is not in view`);
    // Read once for each size of the window (a resize forgets it).
    if (!pointerFrame) {
      const id = await windowId();
      pointerFrame = { id, origin: await pageOrigin(id) };
    }
    const { id: windowAt, origin } = pointerFrame;
    await xdotool(["mousemove", "--window", windowAt, String(origin.x + target.x), String(origin.y + target.y), ...action]);
    return target;
  }

  // The WebDriver screenshot has been seen to hang under Xvfb; once it does not answer, the picture
  // is taken from the X display instead for the rest of the walk.
  let driverShots = true;
  // A tooltip of the page is a window of its own with the same title: the walk's window is the largest.
  const windowId = async () => {
    const first = await findWindow(program.display, "Ombrelan");
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Ombrelan$"], {
      env: { ...process.env, DISPLAY: program.display },
    }).catch(() => ({ stdout: first }));
    let largest = { id: first, area: -1 };
    for (const id of stdout.trim().split("\n").filter(Boolean)) {
      const { width, height } = await windowSize(program.display, id).catch(() => ({ width: 0, height: 0 }));
      if (width * height > largest.area) largest = { id, area: width * height };
    }
    return largest.id;
  };
  async function windowPicture() {
    if (driverShots) {
      try {
        return Buffer.from(await program.command("GET", "/screenshot", undefined, 20000), "base64");
      } catch {
        driverShots = false;
      }
    }
    // A window that goes away while the picture is taken (a tooltip's, say) fails the X request: the
    // picture is taken again.
    for (let attempt = 1; ; attempt++) {
      try {
        return await windowPng(program.display, await windowId());
      } catch (error) {
        if (attempt === 3) throw error;
      }
    }
  }
  // The window and the page's place in it for the pointer's clicks, while the window keeps its size.
  let pointerFrame = null;
  async function resize(width, height) {
    pointerFrame = null;
    await run("xdotool", ["windowsize", await windowId(), String(width), String(height)], {
      env: { ...process.env, DISPLAY: program.display },
      timeout: 30000,
    });
    // Two frames after the page has its new size, so that the picture shows the new layout.
    await page.until(
      () => program.execute("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height),
      `the window to be ${width}x${height}`,
    );
    await program.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  }
  return page;
}

/**
 * What `read` gives of a view that scrolls ({left, top, …}), once the view has stopped moving (a
 * wheel's scroll may glide: two reads in a row at the same place) and `check` holds for it.
 */
export function settled(page, read, check, what) {
  let last = "";
  return page.until(async () => {
    const now = await read();
    const key = `${now.left},${now.top}`;
    const still = key === last;
    last = key;
    return still && check(now) && now;
  }, what);
}

/** XPath of the flow's node card whose name is `name`. */
export const flowCard = (name) => ({
  using: "xpath",
  value: `//div[contains(@class,'flow-node ')][.//span[contains(@class,'flow-node-name') and normalize-space()='${name}']]`,
});

/** XPath of the button `label` of the `n`th (from 1) change of the suite's AI panel. */
export const changeButton = (n, label) => ({
  using: "xpath",
  value: `(//li[contains(@class,'tsb-ai-change')])[${n}]//button[normalize-space()='${label}']`,
});

/** The names of the flow's node cards that do not show whole. */
export const cutFlowNames = (program) =>
  program.execute(
    `return [...document.querySelectorAll(".flow-node-name")]
       .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1)
       .map((n) => n.textContent);`,
  );

/** The box of the first element `selector` finds, with the window's size. */
export const boxOf = (program, selector) =>
  program.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight };`,
    selector,
  );

/**
 * How the page sits in the window: whether it scrolls as a whole, and whether each element of
 * `shown` lies inside the window and inside the element `pane` as it scrolls.
 */
export const placementOf = (program, pane, shown) =>
  program.execute(
    `const [pane, shown] = arguments;
     const main = document.querySelector(".app-main");
     const view = document.querySelector(pane).getBoundingClientRect();
     const inside = (r) => r.left >= Math.max(view.left, 0) - 1 && r.right <= Math.min(view.right, innerWidth) + 1 &&
       r.top >= Math.max(view.top, 0) - 1 && r.bottom <= Math.min(view.bottom, innerHeight) + 1;
     return {
       pageScrolls: main.scrollHeight > main.clientHeight + 1 || main.scrollWidth > main.clientWidth + 1,
       paneInWindow: view.bottom <= innerHeight + 1 && view.right <= innerWidth + 1,
       outside: [...document.querySelectorAll(shown)].filter((e) => !inside(e.getBoundingClientRect())).map((e) => e.textContent.trim().slice(0, 40)),
     };`,
    pane,
    shown,
  );

/** Opens a page of the module rail. */
export const openModule = (page, label) => page.click(byText(label, "button"));

/** Opens the seeded collection "Walk API" from the Collections page. */
export async function openCollection(page) {
  await openModule(page, "Collections");
  await page.click(byText("Walk API", "a"));
  await page.wait(byText("Walk API", "h2"));
}

/** Runs one step of a walk; when it fails, the window is kept as a screenshot named after the step. */
export async function step(page, name, body) {
  try {
    return await body();
  } catch (error) {
    const file = await page.screenshot(name).catch(() => "");
    if (file) error.message += ` (screenshot: ${file})`;
    throw error;
  }
}

/**
 * Starts the walk's peers (web/tests/walk/peers.ts): the fake cloud, a grpc-js server and a local
 * model server. They stop when this process ends or `stop` is called.
 */
export async function startWalkPeers() {
  const child = spawn(path.join(webDir, "node_modules/.bin/vite-node"), ["tests/walk/peers.ts", "--stop-on-stdin-close"], {
    cwd: webDir,
    stdio: ["pipe", "pipe", "inherit"],
  });
  let output = "";
  child.stdout.setEncoding("utf8");
  const peers = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the walk's peers did not start within 120 s")), 120000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const line = output.split("\n").find((candidate) => candidate.startsWith("{"));
      if (line && output.includes("\n")) {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the walk's peers ended with code ${code}`));
    });
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once("exit", resolve);
      child.stdin.end();
      setTimeout(() => child.kill("SIGKILL"), 5000).unref();
    });
  return { ...peers, stop };
}

/** Signs the page in to the walk's fake cloud and sets the local model, then reloads it; returns once the reloaded page is there. */
export async function signIn(program, peers) {
  const before = await program.execute(
    `const [p] = arguments;
     localStorage.setItem("ombrelan.desktop.serverUrl", p.cloudUrl);
     localStorage.setItem("kavro.authSession", JSON.stringify({ accessToken: p.token, expiresAt: "", userId: p.userId, organizationId: p.organizationId }));
     localStorage.setItem("kavro.accessToken", p.token);
     localStorage.setItem("kavro.workspaces", JSON.stringify([{ id: p.workspaceId, name: p.workspaceName, organizationId: p.organizationId }]));
     localStorage.setItem("kavro.activeWorkspaceId", p.workspaceId);
     localStorage.setItem("ombrelan.flows.aiModel.v1", JSON.stringify({ baseUrl: p.modelBaseUrl, mode: "local", model: p.model, runtime: "custom" }));
     const loaded = performance.timeOrigin;
     location.reload();
     return loaded;`,
    peers,
  );
  // The old page, rail and all, answers until the reloaded one replaces it.
  await pageOf(program).until(async () => (await program.execute("return performance.timeOrigin")) !== before, "the page to reload");
}

/** Calls a method of the fake cloud's main service with the session's token (Connect, JSON). */
export async function cloudCall(peers, method, body) {
  const response = await fetch(`${peers.cloudUrl}/kavro.ombrelan.v1.OmbrelanService/${method}`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${peers.token}` },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method}: ${response.status} ${await response.text()}`);
  return response.json();
}

/**
 * A walk's set-up: a private display and profile, the walk's peers, and the program driven through
 * WebDriver, signed in to the peers and showing its module rail (`signedOut`, when given, walks the
 * page before that). `stop` ends all of it.
 */
export async function startWalk({ signedOut } = {}) {
  const screen = await startDisplay();
  const folders = await privateFolders();
  let peers;
  let program;
  const stop = async () => {
    await program?.stop();
    await peers?.stop();
    await screen.stop();
    await folders.remove();
  };
  try {
    peers = await startWalkPeers();
    program = await startDriven({ display: screen.display, folders });
    const page = pageOf(program);
    if (signedOut) await step(page, "signed-out", () => signedOut(page));
    await signIn(program, peers);
    await step(page, "sign-in", () => page.wait(css("nav.module-rail")));
    return { screen, folders, peers, program, page, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
