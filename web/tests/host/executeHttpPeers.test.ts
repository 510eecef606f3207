// @vitest-environment node
// The host's execute_http against servers written apart from it: httpbin as the target and tinyproxy
// as the proxy named by the environment.
import { execFile } from "node:child_process";
import { createServer, type Socket } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHttpbin, type RunningHttpbin } from "../peers/httpbin";
import { startTinyproxy, type RunningTinyproxy } from "../peers/tinyproxy";
import { hostAvailable, invokeHostCommand, ombrelanCmdPath } from "./ombrelanCmd";

interface HttpResponse {
  statusCode: number;
  headers: { name: string; value: string }[];
  bodyBase64: string;
}

let httpbin: RunningHttpbin;
let proxy: RunningTinyproxy;

beforeAll(async () => {
  if (!hostAvailable) return;
  [httpbin, proxy] = await Promise.all([startHttpbin(), startTinyproxy()]);
});
afterAll(async () => {
  await Promise.all([httpbin?.close(), proxy?.close()]);
});

// Runs execute_http with the proxy settings given and no others from this machine.
function executeHttp(request: Record<string, unknown>, proxyEnv: Record<string, string> = {}): Promise<HttpResponse> {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/_proxy$/i.test(name)));
  const args = JSON.stringify({ request: { headers: [], timeoutMs: 20_000, ...request } });
  return new Promise((resolve, reject) => {
    execFile(ombrelanCmdPath, ["execute_http", args], { env: { ...env, ...proxyEnv } }, (error, stdout, stderr) =>
      error ? reject(new Error(stderr || error.message)) : resolve(JSON.parse(stdout) as HttpResponse),
    );
  });
}

/** A peer that has hung: it takes every connection and counts the request heads, but never answers. */
async function startSilentServer() {
  const sockets = new Set<Socket>();
  let requests = 0;
  const server = createServer((socket) => {
    sockets.add(socket);
    let tail = "";
    socket.on("data", (chunk: Buffer) => {
      const seen = tail + chunk.toString("latin1");
      requests += seen.split("\r\n\r\n").length - 1;
      tail = seen.slice(-3);
    });
    socket.on("error", () => {});
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", 4096, resolve));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}/`,
    requests: () => requests,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

async function until(done: () => boolean, limitMs: number): Promise<void> {
  const deadline = Date.now() + limitMs;
  while (!done() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
}

const bodyJson = (r: HttpResponse) => JSON.parse(Buffer.from(r.bodyBase64, "base64").toString("utf8"));

describe.skipIf(!hostAvailable)("execute_http with independent peers", { timeout: 60_000 }, () => {
  it.each(["POST", "PUT", "PATCH"])("sends a %s without a body with no content type of its own", async (method) => {
    const answer = await executeHttp({ method, url: `${httpbin.url}/anything` });
    const headers = bodyJson(answer).headers as Record<string, string>;
    expect(headers["Content-Type"]).toBeUndefined();
    expect(headers["Content-Length"]).toBe("0");
  });

  it("takes a redirect with an empty Location as the answer", async () => {
    const answer = await executeHttp({ method: "GET", url: `${httpbin.url}/redirect-to?url=&status_code=302` });
    expect(answer.statusCode).toBe(302);
    expect(answer.headers).toContainEqual({ name: "location", value: "" });
  });

  it("keeps every loopback form off the environment's proxy, a final dot too", async () => {
    const port = new URL(httpbin.url).port;
    const viaProxy = { http_proxy: proxy.url };
    for (const host of ["localhost", "localhost.", "a.localhost.", "127.0.0.1."]) {
      const answer = await executeHttp({ method: "GET", url: `http://${host}:${port}/get` }, viaProxy);
      expect(answer.statusCode, host).toBe(200);
    }
    expect(proxy.requests()).toEqual([]);
    // Any other host goes through it (0.0.0.0 reaches this computer, but is not a loopback address).
    const proxied = await executeHttp({ method: "GET", url: `http://0.0.0.0:${port}/get` }, viaProxy);
    expect(proxied.statusCode).toBe(200);
    expect(proxy.requests()).toEqual([`GET http://0.0.0.0:${port}/get HTTP/1.1`]);
  });

  it("answers a quick GET while 1,000 calls wait on a server that never answers", { timeout: 300_000 }, async () => {
    const silent = await startSilentServer();
    const request = { method: "GET", url: silent.url, headers: [], timeoutMs: 600_000 };
    let settled = 0;
    const slow = Array.from({ length: 1000 }, () =>
      invokeHostCommand("execute_http", { request }).then(
        (result) => ({ ok: true, value: result }),
        (reason: unknown) => ({ ok: false, value: reason }),
      ).finally(() => settled++),
    );
    await until(() => silent.requests() === 1000, 120_000);
    expect(silent.requests()).toBe(1000);

    const started = performance.now();
    const quick = (await invokeHostCommand("execute_http", {
      request: { method: "GET", url: `${httpbin.url}/get`, headers: [] },
    })) as HttpResponse;
    const tookMs = performance.now() - started;
    expect(quick.statusCode).toBe(200);
    expect(settled).toBe(0);
    expect(tookMs).toBeLessThan(20_000); // well under a second on an idle machine (`make bench`)

    await silent.close();
    const answers = await Promise.all(slow);
    expect(new Set(answers.map((a) => JSON.stringify(a)))).toEqual(
      new Set([JSON.stringify({ ok: false, value: `error sending request for url (${silent.url})` })]),
    );
  });
});
