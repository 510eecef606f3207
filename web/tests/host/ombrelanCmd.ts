// Runs host commands through the real host: one `ombrelan-cmd --serve` process per test file, started
// on the first call and stopped after the file's tests. Calls go to it one JSON line each and run side
// by side; each answer line carries the id of its call.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterAll } from "vitest";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** Where the host was built: OMBRELAN_BUILD_DIR, else build-test/ (what `make test` builds) beside web/. */
export const ombrelanCmdPath = join(process.env.OMBRELAN_BUILD_DIR ?? resolve(webDir, "../build-test"), "ombrelan-cmd");

/**
 * Whether tests of the real host run here. They are skipped when the host has not been built,
 * unless OMBRELAN_REQUIRE_HOST=1 (set by `make test`) makes a missing host a failure.
 */
export const hostAvailable = existsSync(ombrelanCmdPath) || process.env.OMBRELAN_REQUIRE_HOST === "1";

/** How long the host may take to finish its calls still running once asked to stop. */
const STOP_GRACE_MS = 30_000;
/** How much of the host's standard error is kept to explain its end. */
const STDERR_KEPT = 64 * 1024;

interface Answer {
  id: number | null;
  ok?: boolean;
  result?: unknown;
  error?: unknown;
  fault?: string;
}

class ServingHost {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly waiting = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();
  private nextId = 1;
  private stderr = "";
  /** Why the process ended, once it has; undefined while it runs. */
  private ended: Error | undefined;
  private readonly exited: Promise<void>;

  constructor() {
    // The environment is the test's at this moment (a test may set OMBRELAN_CMD_OPENER first).
    this.child = spawn(ombrelanCmdPath, ["--serve"], { stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk: string) => {
      this.stderr = (this.stderr + chunk).slice(-STDERR_KEPT);
    });
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on("line", (line) => this.answer(line));
    // Writes after the process has ended fail through `exit`; the pipe's own error adds nothing.
    this.child.stdin.on("error", () => {});
    this.exited = new Promise((resolveExit) => {
      const end = (why: string) => {
        if (this.ended) return;
        this.ended = new Error(`${ombrelanCmdPath} --serve ${why}${this.stderr ? `\n${this.stderr}` : ""}`);
        for (const call of this.waiting.values()) call.reject(this.ended);
        this.waiting.clear();
        resolveExit();
      };
      this.child.on("error", (error) => end(`could not run: ${error.message}`));
      // "close" comes once the output is read to its end, so no answer written before the end is lost.
      this.child.on("close", (code, signal) => end(signal ? `ended by ${signal}` : `exited with ${code}`));
    });
  }

  get running(): boolean {
    return !this.ended;
  }

  call(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (this.ended) return Promise.reject(this.ended);
    const id = this.nextId++;
    return new Promise((resolveCall, rejectCall) => {
      this.waiting.set(id, { resolve: resolveCall, reject: rejectCall });
      this.child.stdin.write(JSON.stringify({ id, command, args }) + "\n");
    });
  }

  /** Ends the input, lets the calls still running finish, and fails when the host did not end cleanly. */
  async stop(): Promise<void> {
    this.child.stdin.end();
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<"late">((resolveLate) => {
      timer = setTimeout(() => resolveLate("late"), STOP_GRACE_MS);
    });
    const outcome = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (outcome === "late") {
      this.child.kill("SIGKILL");
      await this.exited;
      throw new Error(`${ombrelanCmdPath} --serve did not end within ${STOP_GRACE_MS} ms of its input's end`);
    }
    if (this.child.exitCode !== 0) throw this.ended;
  }

  private answer(line: string): void {
    let answer: Answer;
    try {
      answer = JSON.parse(line) as Answer;
    } catch {
      this.stderr = (this.stderr + `unreadable answer: ${line.slice(0, 200)}\n`).slice(-STDERR_KEPT);
      return;
    }
    const call = answer.id === null ? undefined : this.waiting.get(answer.id);
    if (!call) return;
    this.waiting.delete(answer.id as number);
    if (answer.fault !== undefined) {
      call.reject(new Error(`${ombrelanCmdPath} --serve refused the request: ${answer.fault}`));
    } else if (answer.ok) {
      call.resolve(answer.result);
    } else {
      // The rejection as the page sees it: a command's text (a value that is no text as JSON).
      call.reject(typeof answer.error === "string" ? answer.error : JSON.stringify(answer.error));
    }
  }
}

let host: ServingHost | undefined;
// A host that ended while calls were running (a crash): reported once more when the file's tests end.
let crashed: Error | undefined;

/** Invokes one host command the way the page's bridge does: resolves with its result, rejects with its text. */
export function invokeHostCommand(command: string, args: Record<string, unknown>): Promise<unknown> {
  if (host && !host.running) host = undefined;
  host ??= new ServingHost();
  const current = host;
  return current.call(command, args).catch((reason: unknown) => {
    if (reason instanceof Error && !current.running) crashed ??= reason;
    throw reason;
  });
}

/** Stops the host of this test file, if one runs; its calls still running finish first. */
export async function stopHost(): Promise<void> {
  const stopping = host;
  host = undefined;
  if (stopping?.running) await stopping.stop();
  if (crashed) {
    const reason = crashed;
    crashed = undefined;
    throw reason;
  }
}

// Every test file that drives the host stops it after its tests.
afterAll(stopHost, STOP_GRACE_MS + 10_000);
