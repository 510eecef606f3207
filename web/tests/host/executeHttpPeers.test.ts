// @vitest-environment node
// The host's execute_http against servers written apart from it: httpbin as the target and tinyproxy
// as the proxy named by the environment.
import { execFile } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHttpbin, type RunningHttpbin } from "../peers/httpbin";
import { startTinyproxy, type RunningTinyproxy } from "../peers/tinyproxy";
import { hostAvailable, ombrelanCmdPath } from "./ombrelanCmd";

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
});
