// Time of one sync plan of a folder link (the engine every kind of link shares, as the sync dialog and the
// folder loop make it) at 1,000, 5,000, 10,000 and 20,000 requests in 50 folders, one request changed in the app
// since the last sync.
//
// As a user meets it: one process writes the folder's files and the state of the last sync, as an
// earlier session did; a fresh process then makes the first plan with a new link's memo (what opening the
// sync dialog costs), then the next plans with what it kept (what the folder loop meets every few seconds). The folder is
// read from the disk each time, the head as a listing and the last sync from its state file. The files
// are byte for byte what the writer writes, CRLF copies of them (a checkout that converts line ends), or
// edited by hand (a comment line at the top of each), which have to be parsed. Beside each plan, the YAML
// library reading the same files once in a fresh process of its own: the floor under any plan that has to
// read them. The machine's speed drifts over minutes: five rounds each measure every size, and each figure
// is the median over all five (for the warm plan, of every warm plan of the five rounds). CPU time is given
// too, as wall time follows the machine's load; the warm plans run on one core (below). Last, how much more CPU
// time the warm plan takes for twice the requests: in each round, where both sizes were measured one after the
// other, and the median of the rounds. Printed, never asserted.
import { spawnSync } from "node:child_process";
import { lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parse } from "yaml";

import { writeSyncFiles } from "../../web/src/sync/format/files";
import { planFolderSync } from "../../web/src/sync/engine/plan";
import { SyncPlanMemo } from "../../web/src/sync/format/planMemo";
import type { SyncRemote, SyncRemoteHead } from "../../web/src/sync/engine/remote";
import { toSyncSnapshot } from "../../web/src/sync/format/snapshot";
import type { CollectionState, SyncFileSet } from "../../web/src/sync/format/types";

const folderCount = 50;
// SYNC_BENCH_SIZES="5000,20000" measures only some sizes.
const sizes = (process.env.SYNC_BENCH_SIZES ?? "1000,5000,10000,20000").split(",").map(Number);
const warmRuns = 7;
const rounds = 5;

function collection(requests: number): CollectionState {
  const folders = Array.from({ length: folderCount }, (_, i) => ({
    id: `f${i}`,
    name: `Folder ${i}`,
    sortOrder: i,
    settingsJson: i % 5 === 0 ? JSON.stringify({ auth: { type: "bearer", bearerToken: "{{token}}" } }) : "",
  }));
  return {
    collection: { id: "c1", name: "Shop API", description: "Orders, carts and customers.", settingsJson: "" },
    folders,
    requests: Array.from({ length: requests }, (_, i) => ({
      id: `r${i}`,
      name: `Request ${i}`,
      folderId: `f${i % folderCount}`,
      protocol: 1,
      method: i % 3 === 0 ? "POST" : "GET",
      url: `{{baseUrl}}/orders/${i}?expand=items&of=${requests}`,
      body: i % 3 === 0 ? `{\n  "order": ${i},\n  "note": "line one"\n}\n` : "",
      docsMarkdown: i % 7 === 0 ? `# Request ${i}\n\nReturns the order.\n` : "",
      sortOrder: i,
      settingsJson: JSON.stringify({
        http: { headers: [{ key: "Accept", value: "application/json", enabled: true }], timeoutMs: 30000 },
      }),
    })),
  };
}

// The folder as an earlier session left it: the collection files, the state of the last sync, and the
// app's records with one request edited since.
const copies: Record<string, (content: string) => string> = {
  "as written": (content) => content,
  "CRLF copies": (content) => content.replace(/\n/g, "\r\n"),
  "edited": (content) => `# Checked.\n${content}`,
};

function writeFolder(dir: string, requests: number, copy: string): void {
  const local = collection(requests);
  const files = Object.fromEntries(
    Object.entries(writeSyncFiles(toSyncSnapshot(local)).files).map(([path, content]) => [path, copies[copy](content)]),
  );
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, "shop", path)), { recursive: true });
    writeFileSync(join(dir, "shop", path), content);
  }
  mkdirSync(join(dir, ".ombrelan", "local"), { recursive: true });
  writeFileSync(join(dir, ".ombrelan", "local", "c1.json"), `${JSON.stringify({ revision: "base", files })}\n`);
  local.requests[0] = { ...local.requests[0], url: "{{baseUrl}}/orders/0?expand=all" };
  writeFileSync(join(dir, "app.json"), JSON.stringify(local));
}

// The collection files below a folder, read from the disk as the host's listing does: each path made from
// its folder's as the walk goes down.
function listFiles(dir: string): SyncFileSet {
  const files: SyncFileSet = {};
  const walk = (at: string, prefix: string) => {
    for (const name of readdirSync(at).sort()) {
      const path = `${at}/${name}`;
      if (lstatSync(path).isDirectory()) walk(path, `${prefix}${name}/`);
      else if (name.endsWith(".yaml")) files[`${prefix}${name}`] = readFileSync(path, "utf8");
    }
  };
  walk(dir, "");
  return files;
}

// A revision of the folder as the engine reads it (no commit details; a file's path names its blob).
function headOf(revision: string, files: SyncFileSet): SyncRemoteHead {
  const listed = Object.entries(files).map(([path, content]) => ({ path, content, blobSha: path, omitted: false }));
  return { revision, author: "", time: "", message: "", files: listed };
}

// The linked folder read from the disk: its head (the same files as at the last sync) and the base kept in
// the state file.
function diskRemote(dir: string): SyncRemote {
  return {
    read: async (revision) => {
      if (revision === "") {
        const cpu = process.cpuUsage();
        const head = headOf("base", listFiles(join(dir, "shop")));
        const used = process.cpuUsage(cpu);
        headReadCpu += (used.user + used.system) / 1000;
        return head;
      }
      const state = JSON.parse(readFileSync(join(dir, ".ombrelan", "local", "c1.json"), "utf8"));
      return state.revision === revision ? headOf(revision, state.files) : undefined;
    },
    commit: async () => ({ revision: "next" }),
    markSynced: async () => undefined,
  };
}

interface Timing {
  wall: number;
  cpu: number;
  /** Of the CPU time, what reading the head from the disk took (a plan's). */
  headRead?: number;
}

// The CPU time the plan being timed spent reading the head from the disk: the listing stands in for the
// host's walk of the folder (or the answer of a repository's service), and takes the same time whatever
// the plan does with the files.
let headReadCpu = 0;

async function timed(run: () => Promise<unknown>): Promise<Timing> {
  headReadCpu = 0;
  const start = performance.now();
  const cpu = process.cpuUsage();
  await run();
  const used = process.cpuUsage(cpu);
  return { wall: performance.now() - start, cpu: (used.user + used.system) / 1000, headRead: headReadCpu };
}

const middle = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The median wall time and the median CPU time (the CPU time of a run swings with the collector's threads).
function median(values: Timing[]): Timing {
  return { wall: middle(values.map((time) => time.wall)), cpu: middle(values.map((time) => time.cpu)) };
}

// Keeps every thread of this process on one core, the first it may use: the cores of a virtual machine differ in
// speed from one to the next and over time, and warm plans spread over several took up to two fifths more CPU
// time in one process than in the one started before it. The first plan is left to every core, as a user meets
// it (the collector works beside it).
// Where taskset is missing, the run says so once (in `main`).
function keepToOneCore(): void {
  const allowed = /^Cpus_allowed_list:\s*(\d+)/m.exec(readFileSync("/proc/self/status", "utf8"));
  if (allowed) spawnSync("taskset", ["-a", "-p", "-c", allowed[1], String(process.pid)], { stdio: "ignore" });
}

// The first run and the next ones, these on one core.
async function firstAndWarm(run: () => Promise<unknown>): Promise<{ first: Timing; warm: Timing[] }> {
  const first = await timed(run);
  keepToOneCore();
  const warm: Timing[] = [];
  for (let i = 0; i < warmRuns; i++) warm.push(await timed(run));
  return { first, warm };
}

// In a fresh process: the first plan and the next ones; one JSON line on stdout.
async function measurePlan(dir: string): Promise<void> {
  const local: CollectionState = JSON.parse(readFileSync(join(dir, "app.json"), "utf8"));
  const remote = diskRemote(dir);
  // The folder is in step with the last sync (its head is the base revision), as the loop finds it; the
  // plans keep what they find for the next in the link's memo, as the loop's and the dialog's do.
  const memo = new SyncPlanMemo();
  const plan = () => planFolderSync({ local, baseRevision: "base", remote, memo });
  process.stdout.write(`${JSON.stringify(await firstAndWarm(plan))}\n`);
}

// In a fresh process: the YAML library reading the files once; one JSON line on stdout.
async function measureRead(dir: string): Promise<void> {
  const files = Object.values(listFiles(join(dir, "shop")));
  const read = await timed(async () => {
    for (const content of files) parse(content);
  });
  process.stdout.write(`${JSON.stringify({ first: read })}\n`);
}

function again(...args: string[]): string {
  const run = spawnSync("npx", ["vite-node", fileURLToPath(import.meta.url), ...args], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "inherit"],
    maxBuffer: 16 * 1024 * 1024,
  });
  if (run.status !== 0) throw new Error(`the ${args[0]} step ended with ${run.status ?? run.signal}`);
  return run.stdout;
}

function measured(mode: string, dir: string): { first: Timing; warm: Timing[] } {
  const lines = again(mode, dir).trim().split("\n");
  return JSON.parse(lines[lines.length - 1]);
}

const ms = (time: Timing) => `${time.wall.toFixed(0).padStart(6)} (${time.cpu.toFixed(0).padStart(5)})`;
// Wall and CPU time of a plan against those of the read.
const ratio = (plan: Timing, read: Timing) =>
  `${(plan.wall / read.wall).toFixed(2).padStart(5)} (${(plan.cpu / read.cpu).toFixed(2).padStart(4)})`;

async function main(): Promise<void> {
  const [mode, dir, requests, copy] = process.argv.slice(2);
  if (mode === "write") return writeFolder(dir, Number(requests), copy);
  if (mode === "plan") return measurePlan(dir);
  if (mode === "read") return measureRead(dir);
  console.log(`Times in ms, wall (cpu), each the median of ${rounds} rounds over every size. The YAML read: the`);
  console.log(`files read once in a fresh process of its own. Warm plan: the median of all ${rounds * warmRuns} plans after the`);
  console.log(`first, ${warmRuns} in each round. Goals: first plan within 2x the read, warm plan within 0.5x, and at most 2.2x`);
  console.log("the warm plan's CPU time for twice the requests. Head read: the CPU time of the warm plan's read of the");
  console.log("folder from the disk (the stand-in for the host's listing), the median of the same plans. Growth: the");
  console.log("median of the rounds' own.");
  // Without taskset the warm plans stay on every core and their figures swing (above): said, not hidden.
  if (spawnSync("taskset", ["--version"], { stdio: "ignore" }).status !== 0) {
    console.log("No taskset on this machine: the warm plans run on every core, and their growth swings from round to round.");
  }
  // The sizes of one kind of files one after another: the growth compares figures measured close in time.
  const cells = Object.keys(copies).flatMap((name) => sizes.map((size) => ({ size, name, dir: "" })));
  const firsts = new Map<string, Timing[]>();
  // The warm plans of each round.
  const warmRounds = new Map<string, Timing[][]>();
  const reads = new Map<string, Timing[]>();
  const add = (into: Map<string, Timing[]>, key: string, time: Timing) =>
    into.set(key, [...(into.get(key) ?? []), time]);
  try {
    for (const cell of cells) {
      cell.dir = mkdtempSync(join(tmpdir(), "ombrelan-sync-bench-"));
      again("write", cell.dir, String(cell.size), cell.name);
    }
    // The machine's speed drifts over minutes: each round measures every size, so that sizes are compared
    // at one time.
    for (let round = 0; round < rounds; round++) {
      for (const { size, name, dir } of cells) {
        const key = `${name} ${size}`;
        const plan = measured("plan", dir);
        add(firsts, key, plan.first);
        warmRounds.set(key, [...(warmRounds.get(key) ?? []), plan.warm]);
        add(reads, key, measured("read", dir).first);
      }
    }
  } finally {
    for (const cell of cells) if (cell.dir !== "") rmSync(cell.dir, { recursive: true, force: true });
  }
  console.log("files       requests  first plan     YAML read     first / read  warm plan      warm / read  head read");
  const growth: string[] = [];
  const growthWithoutRead: string[] = [];
  // The median CPU time of warm plans, and the same without their head reads (each plan's own taken away).
  const withRead = (times: Timing[]) => middle(times.map((time) => time.cpu));
  const withoutRead = (times: Timing[]) => middle(times.map((time) => time.cpu - (time.headRead ?? 0)));
  // The median over the rounds of each round's growth.
  const grown = (twice: Timing[][], half: Timing[][], cpu: (times: Timing[]) => number) =>
    middle(twice.map((times, round) => cpu(times) / cpu(half[round])));
  for (const { size, name } of cells) {
    const key = `${name} ${size}`;
    const byRound = warmRounds.get(key) as Timing[][];
    const warmPlans = byRound.flat();
    const [first, warm, read] = [firsts.get(key), warmPlans, reads.get(key)].map((times) => median(times as Timing[]));
    const headRead = middle(warmPlans.map((time) => time.headRead ?? 0));
    console.log(
      `${name.padEnd(11)} ${String(size).padStart(8)}  ${ms(first)}  ${ms(read)}  ${ratio(first, read)}  ` +
        ` ${ms(warm)}  ${ratio(warm, read)}  ${headRead.toFixed(0).padStart(9)}`,
    );
    const half = warmRounds.get(`${name} ${size / 2}`);
    if (half) {
      const twice = `${name} ${size / 2} -> ${size}`;
      growth.push(`${twice}: ${grown(byRound, half, withRead).toFixed(2)}x`);
      growthWithoutRead.push(`${twice}: ${grown(byRound, half, withoutRead).toFixed(2)}x`);
    }
  }
  if (growth.length > 0) {
    console.log(`Warm plan's CPU time for twice the requests: ${growth.join(", ")}.`);
    console.log(`The same without the head read: ${growthWithoutRead.join(", ")}.`);
  }
}

await main();
