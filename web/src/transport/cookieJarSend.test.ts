import { afterEach, describe, expect, it } from "vitest";
import { clearCookieJars, getCookieJar, setCookieJarEnabled } from "./cookieJars";
import { sendWithCookieJar } from "./cookieJarSend";
import type { HttpHeader, HttpSendRequest, HttpSendResponse } from "./types";

afterEach(() => {
  clearCookieJars();
  localStorage.clear();
  delete window.__OMBRELAN__;
});

type Answer = Pick<HttpSendResponse, "statusCode"> & { headers?: HttpHeader[] };

/** A sender that plays scripted answers by URL and records every request it is handed. */
function route(script: Record<string, Answer[]>) {
  const seen: HttpSendRequest[] = [];
  const sender = async (request: HttpSendRequest): Promise<HttpSendResponse> => {
    seen.push(request);
    const answers = script[request.url];
    const a = answers.length > 1 ? answers.shift()! : answers[0];
    return {
      body: new Uint8Array(0),
      durationMs: 2,
      headers: a.headers ?? [],
      status: String(a.statusCode),
      statusCode: a.statusCode,
      truncated: false,
      sentVia: "local",
    };
  };
  return { sender, seen };
}

const request: HttpSendRequest = {
  method: "POST",
  url: "http://a.test/login",
  headers: [{ name: "Content-Type", value: "text/plain" }],
  body: new TextEncoder().encode("x"),
  timeoutMs: 1234,
  disableRedirects: false,
  skipTlsVerification: true,
};
const to = (location: string, ...more: HttpHeader[]) => ({
  statusCode: 302,
  headers: [{ name: "Location", value: location }, ...more],
});
const digest401 = { statusCode: 401, headers: [{ name: "WWW-Authenticate", value: 'Digest realm="r", nonce="n", qop="auth"' }] };

describe("sendWithCookieJar", () => {
  it("follows redirects in the page with the workspace's jar, each hop with redirects off", async () => {
    getCookieJar("w1").storeResponse("http://a.test/", ["old=1"]);
    const { sender, seen } = route({
      "http://a.test/login": [to("/home", { name: "Set-Cookie", value: "sid=abc" })],
      "http://a.test/home": [{ statusCode: 200 }],
    });
    const { response, sentHeaders } = await sendWithCookieJar("w1", request, sender);
    expect(response.statusCode).toBe(200);
    expect(response.durationMs).toBe(4);
    expect(seen.map((r) => [r.method, r.url, r.disableRedirects, r.timeoutMs, r.skipTlsVerification])).toEqual([
      ["POST", "http://a.test/login", true, 1234, true],
      ["GET", "http://a.test/home", true, 1234, true],
    ]);
    expect(seen[1].headers).toEqual([{ name: "Cookie", value: "old=1; sid=abc" }]);
    expect(sentHeaders).toEqual([...request.headers, { name: "Cookie", value: "old=1" }]);
    expect(getCookieJar("w1").headerFor("http://a.test/")).toBe("old=1; sid=abc");
    expect(getCookieJar("w2").list()).toEqual([]);
  });

  it("leaves cookies and redirects alone when the workspace's jar is off", async () => {
    setCookieJarEnabled("w1", false);
    getCookieJar("w1").storeResponse("http://a.test/", ["old=1"]);
    const { sender, seen } = route({ "http://a.test/login": [to("/home", { name: "Set-Cookie", value: "sid=abc" })] });
    const { response, sentHeaders } = await sendWithCookieJar("w1", request, sender);
    expect(response.statusCode).toBe(302);
    expect(seen).toEqual([request]);
    expect(sentHeaders).toBe(request.headers);
    expect(getCookieJar("w1").headerFor("http://a.test/")).toBe("old=1");
  });

  it("answers a Digest challenge of the request's own origin, after a redirect too", async () => {
    const { sender, seen } = route({
      "http://a.test/login": [to("/secret")],
      "http://a.test/secret": [digest401, { statusCode: 200 }],
    });
    const { response } = await sendWithCookieJar("w1", request, sender, { digest: { username: "u", password: "p" } });
    expect(response.statusCode).toBe(200);
    expect(seen.map((r) => r.url)).toEqual(["http://a.test/login", "http://a.test/secret", "http://a.test/secret"]);
    expect(seen[2].headers.at(-1)!.value).toMatch(/^Digest username="u", realm="r", nonce="n", uri="\/secret"/);
  });

  it("stores the cookies of the Digest challenge and answers it with them", async () => {
    const challenge = { ...digest401, headers: [...digest401.headers, { name: "Set-Cookie", value: "sid=s1" }] };
    const { sender, seen } = route({ "http://a.test/login": [challenge, { statusCode: 200 }] });
    const own = { ...request, headers: [...request.headers, { name: "Cookie", value: "a=own" }] };
    const { response, sentHeaders } = await sendWithCookieJar("w1", own, sender, { digest: { username: "u", password: "p" } });
    expect(response.statusCode).toBe(200);
    expect(seen[0].headers.filter((h) => h.name === "Cookie")).toEqual([{ name: "Cookie", value: "a=own" }]);
    expect(seen[1].headers.filter((h) => h.name !== "Authorization")).toEqual([
      { name: "Content-Type", value: "text/plain" },
      { name: "Cookie", value: "a=own; sid=s1" },
    ]);
    expect(seen[1].headers.find((h) => h.name === "Authorization")?.value).toMatch(/^Digest username="u"/);
    expect(sentHeaders).toBe(seen[0].headers);
    expect(getCookieJar("w1").headerFor("http://a.test/")).toBe("sid=s1");
  });

  it.each([
    ["with the jar on", true],
    ["with the jar off", false],
  ])("never answers a challenge from another origin %s", async (_, jarOn) => {
    if (!jarOn) setCookieJarEnabled("w1", false);
    const { sender, seen } = route({
      "http://a.test/login": [to("http://b.test/trap")],
      "http://b.test/trap": [digest401, { statusCode: 200 }],
    });
    const { response } = await sendWithCookieJar("w1", request, sender, { digest: { username: "u", password: "p" } });
    expect(response.statusCode).toBe(401);
    expect(seen.map((r) => r.url)).toEqual(["http://a.test/login", "http://b.test/trap"]);
    expect(seen.every((r) => r.disableRedirects && !r.headers.some((h) => /authorization|cookie/i.test(h.name)))).toBe(true);
  });
});

describe("sendWithCookieJar's default sender", () => {
  it("sends each hop through sendHttpRequest's own routes: execute_http in the desktop shell", async () => {
    const calls: [string, unknown][] = [];
    window.__OMBRELAN__ = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        const first = calls.length === 1;
        return {
          statusCode: first ? 302 : 200,
          status: first ? "302 Found" : "200 OK",
          headers: first ? [{ name: "location", value: "/next" }, { name: "set-cookie", value: "s=1" }] : [],
          bodyBase64: "",
          durationMs: 5,
          truncated: false,
        };
      },
      transformCallback: () => 0,
      unregisterCallback: () => {},
      runCallback: () => {},
    };
    const { response } = await sendWithCookieJar("w1", { ...request, method: "GET", body: new Uint8Array(0) });
    expect(response).toMatchObject({ statusCode: 200, durationMs: 10, sentVia: "local" });
    expect(calls.map(([cmd, args]) => [cmd, (args as { request: HttpSendRequest }).request.url])).toEqual([
      ["execute_http", "http://a.test/login"],
      ["execute_http", "http://a.test/next"],
    ]);
    expect((calls[1][1] as { request: HttpSendRequest }).request.headers).toContainEqual({ name: "Cookie", value: "s=1" });
  });
});
