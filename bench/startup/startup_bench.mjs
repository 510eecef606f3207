// Start-up and idle memory of the program, each the median of several runs, beside Chromium in app
// mode as the peer; printed, never asserted.
//   start-up: from starting the process to the first script of its page running
//   memory:   resident memory of the whole process tree (host and web engine processes) after 5 s idle,
//             as RSS (shared pages counted in every process) and PSS (shared pages divided among them)
import { execFile, spawn } from "node:child_process";
import { copyFile, readFile, rm, stat } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { privateFolders, programEnv, programPath, startDisplay } from "../../tests/desktop/harness.mjs";

const run = promisify(execFile);
const RUNS = Number(process.env.OMBRELAN_BENCH_RUNS ?? 5);
const IDLE_MS = 5000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function descendants(pid) {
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

async function treeMemory(pid) {
  let rss = 0;
  let pss = 0;
  for (const member of await descendants(pid)) {
    try {
      const rollup = await readFile(`/proc/${member}/smaps_rollup`, "utf8");
      rss += Number(/^Rss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // the process ended meanwhile
    }
  }
  return { rssMiB: rss / 1024, pssMiB: pss / 1024 };
}

function waitForLine(stream, pattern, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`no line matching ${pattern}: ${seen}`)), timeoutMs);
    stream.on("data", (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
  });
}

async function stopTree(child) {
  if (child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await ended;
  clearTimeout(timer);
}

async function measureOmbrelan(display, folders) {
  const started = Date.now();
  const child = spawn(programPath, [], {
    env: programEnv(display, folders, { OMBRELAN_STARTUP_TRACE: "1" }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  try {
    const [, at] = await waitForLine(child.stderr, /ombrelan-startup: first-script (\d+)/);
    const startupMs = Number(at) - started;
    await sleep(IDLE_MS);
    return { startupMs, ...(await treeMemory(child.pid)) };
  } finally {
    await stopTree(child);
  }
}

async function measureChromium(display, folders) {
  let firstScript = 0;
  // The peer's page comes from a loopback server and tells it when its first script runs.
  const page = '<!doctype html><title>peer</title><script>fetch("/first-script")</script>';
  const server = http.createServer((request, response) => {
    if (request.url === "/first-script") {
      if (!firstScript) firstScript = Date.now();
      response.writeHead(204);
      response.end();
      return;
    }
    response.writeHead(200, { "content-type": "text/html" });
    response.end(page);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const args = [
    `--user-data-dir=${path.join(folders.root, "chromium")}`,
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    `--app=http://127.0.0.1:${server.address().port}/`,
  ];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  const started = Date.now();
  const child = spawn("chromium", args, { env: programEnv(display, folders), stdio: "ignore" });
  try {
    const deadline = Date.now() + 30000;
    while (!firstScript && Date.now() < deadline) await sleep(10);
    if (!firstScript) throw new Error("Chromium's page never ran its script");
    const startupMs = firstScript - started;
    await sleep(IDLE_MS);
    return { startupMs, ...(await treeMemory(child.pid)) };
  } finally {
    await stopTree(child);
    server.close();
  }
}

async function series(name, measure, display) {
  const results = [];
  for (let i = 0; i < RUNS; i++) {
    const folders = await privateFolders();
    try {
      results.push(await measure(display, folders));
    } finally {
      await folders.remove();
    }
  }
  return {
    name,
    startupMs: median(results.map((r) => r.startupMs)),
    rssMiB: median(results.map((r) => r.rssMiB)),
    pssMiB: median(results.map((r) => r.pssMiB)),
  };
}

const screen = await startDisplay();
try {
  const rows = [await series("ombrelan", measureOmbrelan, screen.display)];
  try {
    rows.push(await series("chromium --app (peer)", measureChromium, screen.display));
  } catch (error) {
    console.log(`peer not measured: ${error.message}`);
  }
  console.log(`median of ${RUNS} runs, fresh data folders, ${IDLE_MS / 1000} s idle before memory is read`);
  console.log("program                 start to first script   memory after idle (RSS / PSS of the process tree)");
  for (const row of rows) {
    console.log(
      `${row.name.padEnd(24)}${`${row.startupMs.toFixed(0)} ms`.padEnd(24)}${row.rssMiB.toFixed(1)} MiB / ${row.pssMiB.toFixed(1)} MiB`,
    );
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
