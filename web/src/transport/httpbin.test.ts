// @vitest-environment node
// Cookies, redirects and Digest against an independent server (httpbin), sent through the real
// host's execute_http.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { startHttpbin, type RunningHttpbin } from "../../tests/peers/httpbin";
import { clearCookieJars, getCookieJar } from "./cookieJars";
import { sendWithCookieJar } from "./cookieJarSend";
import { withDigestAuth } from "./digest";
import { executeHttpLocalWith } from "./routes";
import type { HttpSendRequest, HttpSendResponse } from "./types";

let httpbin: RunningHttpbin;
const hops: HttpSendRequest[] = [];
const viaHost = (r: HttpSendRequest) => (hops.push(r), executeHttpLocalWith(invokeHostCommand, r));

beforeAll(async () => {
  if (hostAvailable) httpbin = await startHttpbin();
});
afterAll(async () => {
  clearCookieJars();
  await httpbin?.close();
});

function request(path: string, fields: Partial<HttpSendRequest> = {}): HttpSendRequest {
  hops.length = 0;
  return {
    method: "GET",
    url: httpbin.url + path,
    headers: [],
    body: new Uint8Array(0),
    timeoutMs: 30_000,
    disableRedirects: false,
    skipTlsVerification: false,
    ...fields,
  };
}

const json = (r: HttpSendResponse) => JSON.parse(new TextDecoder().decode(r.body));
const creds = { username: "ada", password: "s3cr:et" };

// Every hop starts the host's command runner (a sanitizer build under `make test`): allow for a busy machine.
describe.skipIf(!hostAvailable)("against httpbin through the host", { timeout: 60_000 }, () => {
  it.each([
    ["auth", "MD5"],
    ["auth", "SHA-256"],
    ["auth-int", "MD5"],
    ["auth-int", "SHA-256"],
  ])("answers a Digest challenge with qop %s and %s", async (qop, algorithm) => {
    const send = withDigestAuth(viaHost, creds, { body: (r) => r.body });
    const answer = await send(request(`/digest-auth/${qop}/ada/s3cr:et/${algorithm}`));
    expect(answer.statusCode).toBe(200);
    expect(json(answer)).toEqual({ authenticated: true, user: "ada" });
    expect(hops).toHaveLength(2);
  });

  it("returns the second 401 when the password is wrong", async () => {
    const send = withDigestAuth(viaHost, { ...creds, password: "wrong" });
    expect((await send(request("/digest-auth/auth/ada/s3cr:et/MD5"))).statusCode).toBe(401);
    expect(hops).toHaveLength(2);
  });

  it("answers a challenge that sets a session cookie with that cookie (require-cookie)", async () => {
    const path = "/digest-auth/auth/ada/s3cr:et/MD5/never?require-cookie=true";
    const { response } = await sendWithCookieJar("digest-session", request(path), viaHost, { digest: creds });
    expect(response.statusCode).toBe(200);
    expect(json(response)).toEqual({ authenticated: true, user: "ada" });
    expect(hops).toHaveLength(2);
    expect(hops[0].headers).toEqual([]);
    expect(hops[1].headers.find((h) => h.name === "Cookie")?.value).toContain("fake=fake_value");
  });

  it("follows a redirect chain hop by hop and sums the durations", async () => {
    const { response } = await sendWithCookieJar("httpbin", request("/redirect/4"), viaHost);
    expect(response.statusCode).toBe(200);
    expect(hops.map((h) => new URL(h.url).pathname)).toEqual(["/redirect/4", "/relative-redirect/3", "/relative-redirect/2", "/relative-redirect/1", "/get"]);
    expect(hops.every((h) => h.disableRedirects)).toBe(true);
    expect(response.durationMs).toBeGreaterThanOrEqual(0);
  });

  it("stops after 20 redirects", async () => {
    await expect(sendWithCookieJar("httpbin", request("/redirect/25"), viaHost)).rejects.toThrow("Stopped after 20 redirects.");
    expect(hops).toHaveLength(21);
  });

  it("keeps cookies set on a redirect and sends them on the next hop", async () => {
    const { response, sentHeaders } = await sendWithCookieJar("httpbin", request("/cookies/set?a=1&b=two"), viaHost);
    expect(json(response)).toEqual({ cookies: { a: "1", b: "two" } });
    expect(sentHeaders).toEqual([]);
    expect(getCookieJar("httpbin").headerFor(httpbin.url + "/")).toBe("a=1; b=two");
    const again = await sendWithCookieJar("httpbin", request("/cookies", { headers: [{ name: "Cookie", value: "a=own" }] }), viaHost);
    expect(json(again.response)).toEqual({ cookies: { a: "own", b: "two" } });
  });

  it.each([
    [302, "GET", ""],
    [307, "POST", "payload"],
  ])("turns a POST answered by %s into %s", async (status, method, data) => {
    const target = encodeURIComponent(`${httpbin.url}/anything`);
    const { response } = await sendWithCookieJar(
      "httpbin",
      request(`/redirect-to?url=${target}&status_code=${status}`, {
        method: "POST",
        headers: [{ name: "Content-Type", value: "text/plain" }],
        body: new TextEncoder().encode("payload"),
      }),
      viaHost,
    );
    const echoed = json(response);
    expect([echoed.method, echoed.data]).toEqual([method, data]);
    expect("Content-Type" in echoed.headers).toBe(method === "POST");
  });
});
