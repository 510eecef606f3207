// Start-up, second start and idle memory of the program, each the median of several runs, beside
// Chromium in app mode showing the same web UI (served from a loopback server) as the peer; printed,
// never asserted.
//   start-up:     milestones from starting the process; the program reports its own (see
//                 src/shell/startup_trace.h), and both pages report when their first script runs and
//                 when the web UI marks the first frame of its main layout
//   second start: a start while the first runs, from starting the process until it has handed over
//                 and ended
//   memory:       resident memory of the whole process tree after 5 s idle, by kind of process, as RSS
//                 (shared pages counted in every process), PSS (shared pages divided among the processes
//                 that map them, so it falls when other programs of the machine use the same libraries)
//                 and USS (pages of the tree's processes alone)
import { execFile, spawn } from "node:child_process";
import { copyFile, mkdir, readFile, rm, stat } from "node:fs/promises";
import http from "node:http";
import { cpus, loadavg, tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { privateFolders, programEnv, programPath, startDisplay } from "../../tests/desktop/harness.mjs";

const run = promisify(execFile);
const RUNS = Number(process.env.OMBRELAN_BENCH_RUNS ?? 5);
const SECOND_STARTS = 3; // per run
const IDLE_MS = 5000;
const TIMEOUT_MS = 60000;
const webDist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web/dist");

// The milestones in the order they are reached; the page's three are measured on both sides.
const HOST_MILESTONES = ["main", "gtk-ready", "web-process-launch", "web-view", "window-shown", "load-started", "first-asset"];
const PAGE_MILESTONES = ["navigation-start", "first-script", "main-layout"];
const MAIN_LAYOUT_MARK = "ombrelan:main-layout";

const median = (values) => {
  const sorted = values.filter((v) => v !== undefined).sort((a, b) => a - b);
  if (sorted.length === 0) return undefined;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function processTree(pid) {
  const { stdout } = await run("ps", ["-e", "-o", "pid=,ppid="]);
  const children = new Map();
  for (const line of stdout.trim().split("\n")) {
    const [child, parent] = line.trim().split(/\s+/).map(Number);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(child);
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

// The process's kind: Chromium's "--type=" or the command name.
async function kindOf(pid) {
  // Chromium rewrites its command line as one text, so arguments are split at spaces too.
  const cmdline = (await readFile(`/proc/${pid}/cmdline`, "utf8")).split(/[\0 ]/);
  const type = cmdline.find((arg) => arg.startsWith("--type="));
  if (type) return type.slice("--type=".length);
  const comm = (await readFile(`/proc/${pid}/comm`, "utf8")).trim();
  return comm === "chromium" ? "browser" : comm === "ombrelan" ? "host" : comm;
}

async function treeMemory(pid) {
  const total = { rssMiB: 0, pssMiB: 0, ussMiB: 0 };
  const byKind = {};
  for (const member of await processTree(pid)) {
    try {
      const rollup = await readFile(`/proc/${member}/smaps_rollup`, "utf8");
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0) / 1024;
      const rss = field("Rss");
      const pss = field("Pss");
      const uss = field("Private_Clean") + field("Private_Dirty");
      const kind = await kindOf(member);
      const sum = byKind[kind] ?? { rssMiB: 0, pssMiB: 0, ussMiB: 0 };
      byKind[kind] = { rssMiB: sum.rssMiB + rss, pssMiB: sum.pssMiB + pss, ussMiB: sum.ussMiB + uss };
      total.rssMiB += rss;
      total.pssMiB += pss;
      total.ussMiB += uss;
    } catch {
      // the process ended meanwhile
    }
  }
  return { ...total, byKind };
}

async function stopTree(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await ended;
  clearTimeout(timer);
}

async function waitUntil(check, what) {
  const deadline = Date.now() + TIMEOUT_MS;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// Starts a second process and times it until it ends; it must end with 0 (handed over).
async function secondStart(command, args, env) {
  const started = Date.now();
  const child = spawn(command, args, { env, stdio: "ignore" });
  const code = await new Promise((resolve) => child.once("exit", (exitCode, signal) => resolve(exitCode ?? signal)));
  if (code !== 0) throw new Error(`a second start of ${command} ended with ${code}`);
  return Date.now() - started;
}

async function measureOmbrelan(display, folders) {
  const env = programEnv(display, folders, { OMBRELAN_STARTUP_TRACE: "1" });
  const at = {};
  const started = Date.now();
  const child = spawn(programPath, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let pending = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    pending += chunk;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      const match = /^ombrelan-startup: (\S+) (\d+)$/.exec(line);
      if (match) at[match[1]] = Number(match[2]) - started;
    }
  });
  try {
    await waitUntil(() => at["main-layout"] !== undefined || child.exitCode !== null, "the main layout");
    if (at["main-layout"] === undefined) throw new Error(`the program ended with ${child.exitCode}`);
    await sleep(IDLE_MS);
    const memory = await treeMemory(child.pid);
    const seconds = [];
    for (let i = 0; i < SECOND_STARTS; i++) seconds.push(await secondStart(programPath, [], env));
    return { at, memory, secondStartMs: median(seconds) };
  } finally {
    await stopTree(child);
  }
}

// The peer's pages: the built web UI, with a first script of the same kind as the program's trace
// script; milestones come back to the server.
function peerServer() {
  const types = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".webmanifest": "application/manifest+json",
  };
  const traceScript = `<script>(function () {
    const post = (name, at) => fetch("/__milestone?" + name + "=" + Math.round(at), { keepalive: true });
    post("navigation-start", performance.timeOrigin);
    post("first-script", performance.timeOrigin + performance.now());
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.name === "${MAIN_LAYOUT_MARK}") post("main-layout", performance.timeOrigin + entry.startTime);
      }
    }).observe({ type: "mark", buffered: true });
  })();</script>`;
  const milestones = {};
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://localhost");
    if (url.pathname === "/__milestone") {
      for (const [name, value] of url.searchParams) milestones[name] ??= Number(value);
      response.writeHead(204).end();
      return;
    }
    let file = path.join(webDist, url.pathname);
    let body = file.startsWith(webDist + path.sep) ? await readFile(file).catch(() => null) : null;
    if (body === null) {
      file = path.join(webDist, "index.html");
      body = await readFile(file);
    }
    if (file.endsWith("index.html")) body = Buffer.from(String(body).replace("<head>", `<head>${traceScript}`));
    response.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" }).end(body);
  });
  return { server, milestones };
}

async function measureChromium(display, folders) {
  const { server, milestones } = peerServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const args = [
    `--user-data-dir=${path.join(folders.root, "chromium")}`,
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    `--app=http://127.0.0.1:${server.address().port}/`,
  ];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  // Chromium keeps its single-instance socket in a folder of its own under TMPDIR, which it leaves
  // behind when it ends: that folder goes with the run's private folders.
  const tmp = path.join(folders.root, "tmp");
  await mkdir(tmp, { recursive: true });
  const env = programEnv(display, folders, { TMPDIR: tmp });
  const started = Date.now();
  const child = spawn("chromium", args, { env, stdio: "ignore" });
  try {
    await waitUntil(() => milestones["main-layout"] !== undefined || child.exitCode !== null, "Chromium's main layout");
    if (milestones["main-layout"] === undefined) throw new Error(`Chromium ended with ${child.exitCode}`);
    const at = Object.fromEntries(Object.entries(milestones).map(([name, value]) => [name, value - started]));
    await sleep(IDLE_MS);
    const memory = await treeMemory(child.pid);
    const seconds = [];
    for (let i = 0; i < SECOND_STARTS; i++) seconds.push(await secondStart("chromium", args, env));
    return { at, memory, secondStartMs: median(seconds) };
  } finally {
    await stopTree(child);
    server.close();
  }
}

async function once(measure, display) {
  const folders = await privateFolders();
  try {
    return await measure(display, folders);
  } finally {
    await folders.remove();
  }
}

function summary(name, results) {
  const kinds = [...new Set(results.flatMap((r) => Object.keys(r.memory.byKind)))];
  return {
    name,
    at: Object.fromEntries(
      [...HOST_MILESTONES, ...PAGE_MILESTONES].map((m) => [m, median(results.map((r) => r.at[m]))]),
    ),
    secondStartMs: median(results.map((r) => r.secondStartMs)),
    rssMiB: median(results.map((r) => r.memory.rssMiB)),
    pssMiB: median(results.map((r) => r.memory.pssMiB)),
    ussMiB: median(results.map((r) => r.memory.ussMiB)),
    byKind: kinds.map((kind) => ({
      kind,
      rssMiB: median(results.map((r) => r.memory.byKind[kind]?.rssMiB ?? 0)),
      pssMiB: median(results.map((r) => r.memory.byKind[kind]?.pssMiB ?? 0)),
      ussMiB: median(results.map((r) => r.memory.byKind[kind]?.ussMiB ?? 0)),
    })),
  };
}

const ms = (value) => (value === undefined ? "-" : `${value.toFixed(0)} ms`);
const mib = ({ rssMiB, pssMiB, ussMiB }) => `${rssMiB.toFixed(1)} / ${pssMiB.toFixed(1)} / ${ussMiB.toFixed(1)} MiB`;

const screen = await startDisplay();
try {
  const load = loadavg().map((v) => v.toFixed(1)).join(" ");
  // The two sides take turns, so that both meet the same load on a busy machine.
  const ours = [];
  const peer = [];
  let peerFailure = null;
  for (let i = 0; i < RUNS; i++) {
    ours.push(await once(measureOmbrelan, screen.display));
    if (!peerFailure) peer.push(await once(measureChromium, screen.display).catch((error) => (peerFailure = error)));
  }
  const rows = [summary("ombrelan", ours)];
  if (peerFailure) console.log(`peer not measured: ${peerFailure.message}`);
  else rows.push(summary("chromium --app (peer)", peer));
  console.log(
    `median of ${RUNS} runs, fresh data folders; load average ${load} at the start, ${loadavg()[0].toFixed(1)} at the end, ${cpus().length} CPUs`,
  );
  console.log("start-up, from starting the process:");
  console.log(`  ${"milestone".padEnd(22)}${rows.map((r) => r.name.padEnd(24)).join("")}`);
  for (const milestone of [...HOST_MILESTONES, ...PAGE_MILESTONES]) {
    console.log(`  ${milestone.padEnd(22)}${rows.map((r) => ms(r.at[milestone]).padEnd(24)).join("")}`);
  }
  console.log(`second start, until it has handed over and ended (median of ${SECOND_STARTS} a run):`);
  for (const row of rows) console.log(`  ${row.name.padEnd(24)}${ms(row.secondStartMs)}`);
  console.log(`memory of the process tree after ${IDLE_MS / 1000} s idle (RSS / PSS / USS):`);
  for (const row of rows) {
    console.log(`  ${row.name.padEnd(24)}${mib(row)}`);
    for (const part of row.byKind) console.log(`    ${part.kind.padEnd(22)}${mib(part)}`);
  }
  const size = (await stat(programPath)).size;
  const stripped = path.join(tmpdir(), `ombrelan-stripped-${process.pid}`);
  await copyFile(programPath, stripped);
  await run("strip", [stripped]);
  const strippedSize = (await stat(stripped)).size;
  await rm(stripped, { force: true });
  console.log(
    `executable ${programPath}: ${(size / 1048576).toFixed(2)} MiB (${(strippedSize / 1048576).toFixed(2)} MiB stripped)`,
  );
} finally {
  await screen.stop();
}
