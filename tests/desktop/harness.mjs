// Shared helpers of the desktop tests: a private X display with a window manager, private XDG folders,
// the real program started directly or driven through WebKitWebDriver, and window inspection with the
// X tools. Every process started here is stopped by the test that started it.
import { execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { chmod, mkdir, mkdtemp, rm } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The project version (the project() line of CMakeLists.txt), which every part of the program reports.
export const projectVersion = /^project\(ombrelan VERSION (\S+)/m.exec(readFileSync(path.join(repo, "CMakeLists.txt"), "utf8"))?.[1];

// The test build (`make test` builds it; only it knows the --automation option the driven program needs).
export const buildDir = path.resolve(repo, process.env.OMBRELAN_BUILD_DIR ?? "build-test");
export const programPath = path.join(buildDir, "ombrelan");

// Every process started here, so that none outlives a test file that is stopped early (a timeout or
// an interrupted run); tests still stop what they start.
const started = new Set();
function track(child) {
  started.add(child);
  child.once("exit", () => started.delete(child));
  return child;
}
function killStarted() {
  for (const child of started) child.kill("SIGKILL");
}
process.once("exit", killStarted);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    killStarted();
    process.exit(128 + (signal === "SIGINT" ? 2 : 15));
  });
}

async function waitFor(check, what, timeoutMs = 30000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
    setTimeout(() => child.kill("SIGKILL"), 3000).unref();
  });
}

/** A private X server (Xvfb, 1920x1200) with the openbox window manager. */
export async function startDisplay() {
  // Xvfb picks a free display number itself and writes it to its standard output once it takes
  // connections, so parallel test files never race for the same number.
  const xvfb = track(
    spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "pipe", "ignore"],
    }),
  );
  let announced = "";
  xvfb.stdout.setEncoding("utf8");
  xvfb.stdout.on("data", (chunk) => (announced += chunk));
  await waitFor(() => {
    if (xvfb.exitCode !== null) throw new Error("Xvfb ended before it took connections");
    return announced.includes("\n");
  }, "Xvfb");
  const display = `:${announced.trim()}`;
  const env = { ...process.env, DISPLAY: display };
  // openbox is started again if it gives up early (seen now and then on a busy machine).
  let wm = track(spawn("openbox", [], { stdio: "ignore", env }));
  await waitFor(
    () => {
      if (wm.exitCode !== null || wm.signalCode !== null) {
        wm = track(spawn("openbox", [], { stdio: "ignore", env }));
        return false;
      }
      return run("wmctrl", ["-m"], { env }).then(
        () => true,
        () => false,
      );
    },
    "the window manager",
    30000,
  );
  return {
    display,
    async stop() {
      await stopChild(wm);
      await stopChild(xvfb);
    },
  };
}

/** Private HOME and XDG folders (data, cache, config, runtime), removed by `remove`. */
export async function privateFolders() {
  const root = await mkdtemp(path.join(tmpdir(), "ombrelan-desktop-"));
  const env = {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CACHE_HOME: path.join(root, "cache"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_RUNTIME_DIR: path.join(root, "runtime"),
  };
  for (const folder of Object.values(env)) await mkdir(folder, { recursive: true });
  await chmod(env.XDG_RUNTIME_DIR, 0o700);
  // The web view's helper processes can still be writing their caches for a moment after the
  // program has ended, so removal retries while the tree is not yet empty.
  const remove = () => rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  return { root, env, remove };
}

/** The environment of the program on `display` with `folders`; no Wayland, no accessibility bus. */
export function programEnv(display, folders, extra = {}) {
  const env = { ...process.env };
  delete env.WAYLAND_DISPLAY;
  delete env.DISPLAY;
  if (display) env.DISPLAY = display;
  return {
    ...env,
    ...(folders ? folders.env : {}),
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    // The sanitizers' leak report would list the toolkit's own allocations at exit.
    ASAN_OPTIONS: "detect_leaks=0",
    ...extra,
  };
}

/** Starts the program itself; `exited` resolves with its exit code, signal and output. */
export function startProgram({ display, folders, args = [], env = {} }) {
  const child = track(
    spawn(programPath, args, { env: programEnv(display, folders, env), stdio: ["ignore", "pipe", "pipe"] }),
  );
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (chunk) => (stdout += chunk));
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal, stdout, stderr })),
  );
  return { child, pid: child.pid, exited, stop: () => stopChild(child) };
}

function x11(display) {
  return { env: { ...process.env, DISPLAY: display } };
}

/** The id of the visible window titled exactly `title`. */
export async function findWindow(display, title, timeoutMs = 20000) {
  return waitFor(
    () =>
      run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], x11(display)).then(
        ({ stdout }) => stdout.trim().split("\n")[0] || null,
        () => null,
      ),
    `a window titled ${title}`,
    timeoutMs,
    100,
  );
}

/** The window's inner size. */
export async function windowSize(display, windowId) {
  const { stdout } = await run("xdotool", ["getwindowgeometry", windowId], x11(display));
  const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(stdout);
  return { width: Number(width), height: Number(height) };
}

/** The window's title (_NET_WM_NAME) and its size hints. */
export async function windowProperties(display, windowId) {
  const { stdout } = await run("xprop", ["-id", windowId, "_NET_WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON"], x11(display));
  const title = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(stdout)?.[1];
  const min = /minimum size: (\d+) by (\d+)/.exec(stdout);
  const max = /maximum size: (\d+) by (\d+)/.exec(stdout);
  const icon = /Icon \((\d+) x (\d+)\)/.exec(stdout);
  return {
    title,
    minSize: min ? { width: Number(min[1]), height: Number(min[2]) } : null,
    maxSize: max ? { width: Number(max[1]), height: Number(max[2]) } : null,
    iconSize: icon ? { width: Number(icon[1]), height: Number(icon[2]) } : null,
  };
}

/** The id of the window that has the focus (as `findWindow` gives ids). */
export async function activeWindow(display) {
  const { stdout } = await run("xdotool", ["getactivewindow"], x11(display));
  return stdout.trim();
}

/** Asks the window manager to close the window, as its close button does. */
export async function closeWindow(display, windowId) {
  await run("wmctrl", ["-i", "-c", windowId], x11(display));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * The program driven through WebKitWebDriver (its automation mode is turned on by the explicit
 * "--automation" option). `execute` runs a script in the page; `executeAsync` one that ends by calling
 * its last argument. `programExited` resolves once the program's process has ended.
 */
export async function startDriven({ display, folders, args = [], env = {}, binary = programPath }) {
  const port = await freePort();
  const driver = track(
    spawn("WebKitWebDriver", [`--port=${port}`], { env: programEnv(display, folders, env), stdio: "ignore" }),
  );
  const base = `http://127.0.0.1:${port}`;
  await waitFor(
    () => fetch(`${base}/status`).then((r) => r.ok, () => false),
    "WebKitWebDriver",
  );
  // Every WebDriver request has a time limit: a driver whose browser has already ended can leave a
  // request (ending the session, above all) unanswered.
  const request = async (method, url, body, timeoutMs = 60000) => {
    const response = await fetch(`${base}${url}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    }).catch((error) => {
      throw new Error(`WebDriver ${method} ${url}: ${error.message}`);
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${url}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  let session;
  try {
    session = await request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
        },
      },
    });
  } catch (error) {
    await stopChild(driver);
    throw error;
  }
  const at = `/session/${session.sessionId}`;
  const programPid = await waitFor(
    () =>
      run("ps", ["-o", "pid=", "--ppid", String(driver.pid)]).then(
        ({ stdout }) => Number(stdout.trim().split("\n")[0]) || null,
        () => null,
      ),
    "the program's process",
  );
  const alive = () => {
    try {
      process.kill(programPid, 0);
      return true;
    } catch {
      return false;
    }
  };
  return {
    programPid,
    display,
    execute: (script, ...scriptArgs) => request("POST", `${at}/execute/sync`, { script, args: scriptArgs }),
    executeAsync: (script, ...scriptArgs) => request("POST", `${at}/execute/async`, { script, args: scriptArgs }),
    navigate: (url) => request("POST", `${at}/url`, { url }),
    /** Any other WebDriver command of the session, e.g. ("POST", "/element", {...}); 60 s at most by default. */
    command: (method, url, body, timeoutMs) => request(method, `${at}${url}`, body, timeoutMs),
    url: () => request("GET", `${at}/url`),
    programExited: (timeoutMs = 30000) => waitFor(() => !alive(), "the program to end", timeoutMs),
    async stop() {
      if (alive()) await request("DELETE", at, undefined, 10000).catch(() => {});
      // The next test may start the program again with the same folders: a program still ending would
      // take that start as a second instance and hand it over.
      await waitFor(() => !alive(), "the program to end", 10000).catch(() => {
        try {
          process.kill(programPid, "SIGKILL");
        } catch {
          // already gone
        }
      });
      await stopChild(driver);
    },
  };
}
