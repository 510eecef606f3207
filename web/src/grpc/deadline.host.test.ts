// @vitest-environment node
// A server's own status against the time limit of a call or an inspection, through the real host,
// against @grpc/grpc-js and grpc-go servers that end with a status of their own (DeadlineExceeded,
// Unavailable, with a header and a trailer) shortly before the limit, well before it, or after it.
//
// Which of the two comes first on the host's clock is a race only near the limit and under load, so
// no outcome is asserted that a slow machine could turn: a status that arrives before the limit is
// the server's, kept whole; the limit's text is given only once the limit has passed (never with a
// duration below the limit); a status sent after the limit is never shown. Every run must end in one
// of the outcomes its case allows, and the counts are printed.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { startGrpcGoServer } from "../../tests/peers/grpcGo";
import { startGrpcJsServer, type RunningGrpcServer } from "../../tests/peers/grpcJs";

const ENDING_PROTO = `syntax = "proto3";
package demo.ending;
message Empty {}
service Ending { rpc End(Empty) returns (Empty); }`;

const CODES = [
  [4, "DeadlineExceeded"],
  [14, "Unavailable"],
] as const;
const LIMIT_TEXT = "The gRPC request timed out";
const INSPECTION_LIMIT_TEXT = "gRPC reflection timed out";
/** The limit that `timeoutMs` 0 stands for. */
const DEFAULT_LIMIT = 30_000;

/**
 * One case: the limit (0: the default), when the server ends (`before` ms before the limit, negative
 * after it, "now" at once) and how many runs of each kind of command, side by side.
 */
interface Case {
  limit: number;
  before: number | "now";
  runs: number;
}
const CASES: Case[] = [
  { limit: 25, before: 10, runs: 10 },
  { limit: 100, before: 10, runs: 6 },
  { limit: 100, before: 50, runs: 6 },
  { limit: 1000, before: 10, runs: 3 },
  { limit: 1000, before: 50, runs: 3 },
  { limit: 1000, before: 200, runs: 3 },
  { limit: 1000, before: 900, runs: 3 },
  { limit: 5000, before: 200, runs: 1 },
  { limit: 5000, before: 900, runs: 1 },
  { limit: 1, before: -50, runs: 10 },
  { limit: 25, before: -50, runs: 10 },
  { limit: 200, before: -50, runs: 4 },
  { limit: 0, before: "now", runs: 2 },
];
/** The one slow case, run beside all the others: 900 ms before the default limit. */
const DEFAULT_CASE: Case = { limit: 0, before: 900, runs: 1 };

type Outcome = "kept whole" | "the limit" | "the connect time-out" | "the server library's deadline";

interface Header {
  name: string;
  value: string;
}
interface GrpcResponse {
  statusCode: number;
  status: string;
  errorMessage: string;
  metadata: Header[];
  trailers: Header[];
  messageJson: string;
  durationMs: number;
}

const limitOf = (c: Case) => (c.limit === 0 ? DEFAULT_LIMIT : c.limit);
const endsAfterLimit = (c: Case) => typeof c.before === "number" && c.before < 0;

/** A call of the ending method; what it ended with, or why that is not allowed (thrown). */
async function call(target: string, c: Case, code: number, name: string): Promise<Outcome> {
  const request = {
    target,
    serviceName: "demo.ending.Ending",
    methodName: "End",
    metadata: [
      { name: "x-end-code", value: String(code) },
      { name: "x-end-before-ms", value: String(c.before) },
    ],
    bodyJson: "{}",
    timeoutMs: c.limit,
    plaintext: true,
    skipTlsVerification: false,
    useReflection: false,
    serviceDefinition: ENDING_PROTO,
    tlsServerName: "",
    emitDefaultValues: false,
    maxResponseMessageMb: 0,
  };
  let response: GrpcResponse;
  try {
    response = (await invokeHostCommand("execute_grpc", { request })) as GrpcResponse;
  } catch (error) {
    // The same limit is the connect time-out, which a loaded machine may pass first at the shorter
    // limits: the connect time-out's own text.
    const connectTimedOut = new RegExp(
      `^Could not connect to the gRPC target ${target}: transport error: (.*: )?timed out$`,
    );
    if (typeof error === "string" && connectTimedOut.test(error)) return "the connect time-out";
    throw new Error(`rejected: ${String(error)}`);
  }
  const seen = JSON.stringify(response);
  const limit = limitOf(c);
  if (response.statusCode === 4 && response.errorMessage === LIMIT_TEXT) {
    // `durationMs` counts from before the call's limit starts: below the limit, it had not passed.
    if (response.durationMs < limit || response.metadata.length > 0 || response.trailers.length > 0) {
      throw new Error(`the limit's text before the limit passed, or not alone: ${seen}`);
    }
    return "the limit";
  }
  if (response.errorMessage === "backend slow") {
    if (endsAfterLimit(c)) throw new Error(`a status sent after the limit was shown: ${seen}`);
    expect(response, seen).toMatchObject({ statusCode: code, status: name, messageJson: "" });
    expect(response.metadata, seen).toContainEqual({ name: "x-why", value: "header" });
    expect(response.trailers, seen).toEqual([{ name: "x-why", value: "trailer" }]);
    if (c.limit === 0) {
      // The default limit went to the server as its deadline.
      const deadline = Number(response.metadata.find((header) => header.name === "x-deadline-ms")?.value);
      expect(deadline, seen).toBeGreaterThan(DEFAULT_LIMIT - 1000);
      expect(deadline, seen).toBeLessThanOrEqual(DEFAULT_LIMIT);
    }
    return "kept whole";
  }
  // grpc-js also ends a call at the deadline it was sent, in its own words; counted from when the call
  // arrived that comes after the limit, but that clock may round a millisecond down.
  if (endsAfterLimit(c) && response.statusCode === 4) return "the server library's deadline";
  throw new Error(`neither the server's status nor the limit's: ${seen}`);
}

/** An inspection of a reflection service that ends with its own status; what it ended with. */
async function inspection(target: string, c: Case, name: string): Promise<Outcome> {
  const started = performance.now();
  const request = { target, timeoutMs: c.limit, plaintext: true, skipTlsVerification: false, tlsServerName: "" };
  const error = await invokeHostCommand("inspect_grpc_reflection", { request }).then(
    (result) => new Error(`inspected: ${JSON.stringify(result)}`),
    (rejection: unknown) => rejection,
  );
  if (error === INSPECTION_LIMIT_TEXT) {
    // The host counts the limit from when the command began, after `started`.
    const elapsed = performance.now() - started;
    if (elapsed < limitOf(c)) throw new Error(`the limit's text after ${elapsed} ms of ${limitOf(c)}`);
    return "the limit";
  }
  if (error === `gRPC reflection failed: backend slow (${name})` && !endsAfterLimit(c)) return "kept whole";
  throw error instanceof Error ? error : new Error(String(error));
}

const limitName = (c: Case) => (c.limit === 0 ? "the default limit" : `a limit of ${c.limit} ms`);
const when = (c: Case) =>
  c.before === "now" ? "at once under" : c.before < 0 ? `${-c.before} ms after` : `${c.before} ms before`;

/** The delay after which the reflection server of a case ends a question. */
const reflectionDelay = (c: Case) => (c.before === "now" ? 0 : limitOf(c) - c.before);

const peers: [string, () => Promise<RunningGrpcServer>][] = [
  ["@grpc/grpc-js", startGrpcJsServer],
  ["grpc-go", startGrpcGoServer],
];

describe.skipIf(!hostAvailable)("a server's own status and the time limit", () => {
  const servers = new Map<string, RunningGrpcServer>();
  beforeAll(async () => {
    for (const [label, start] of peers) servers.set(label, await start());
  }, 300_000);
  afterAll(async () => {
    await Promise.all([...servers.values()].map((server) => server.close()));
  });

  /**
   * Every run of one case: calls and inspections against both peers with both codes side by side,
   * the runs of each one after another.
   */
  async function runCase(c: Case): Promise<string[]> {
    const streams: Promise<string[]>[] = [];
    for (const [label] of peers) {
      const server = servers.get(label)!;
      for (const [code, name] of CODES) {
        const ending = await server.endingServer(code, reflectionDelay(c));
        const where = `${label}, ${name} ${when(c)} ${limitName(c)}`;
        for (const [kind, attempt] of [
          ["call", () => call(ending, c, code, name)],
          ["inspection", () => inspection(ending, c, name)],
        ] as const) {
          streams.push(
            (async () => {
              const lines: string[] = [];
              for (let run = 0; run < c.runs; run++) {
                lines.push(`${where}, ${kind}: ${await attempt().catch((e: Error) => `WRONG ${e.message}`)}`);
              }
              return lines;
            })(),
          );
        }
      }
    }
    return (await Promise.all(streams)).flat();
  }

  function expectAllowed(lines: string[]) {
    const counts = new Map<string, number>();
    for (const line of lines) counts.set(line, (counts.get(line) ?? 0) + 1);
    for (const [line, count] of counts) console.log(`${count} x ${line}`);
    expect(lines.filter((line) => line.includes(": WRONG "))).toEqual([]);
  }

  const title = "keeps a status that came before the limit whole and gives the limit's text only once it has passed";
  it(title, { timeout: 300_000 }, async () => {
    // The default limit's case takes its 29 s beside all the others.
    const slow = runCase(DEFAULT_CASE);
    const lines: string[] = [];
    for (const c of CASES) lines.push(...(await runCase(c)));
    lines.push(...(await slow));
    expectAllowed(lines);
    // A status sent at once under the default limit comes first on any machine: the peers' statuses
    // do reach the host whole.
    const atOnce = lines.filter((line) => line.includes("at once under the default limit"));
    for (const line of atOnce) expect(line).toMatch(/: kept whole$/);
  });
});
