import { describe, expect, it } from "vitest";
import { CookieJar } from "./cookies";
import { withRedirectsAndCookies, type RedirectHop, type RedirectRequest } from "./redirects";
import type { HttpHeader } from "./types";

interface Answer {
  statusCode: number;
  headers: HttpHeader[];
  durationMs: number;
}

function redirect(statusCode: number, location: string, ...extra: HttpHeader[]): Answer {
  return { statusCode, headers: [{ name: "Location", value: location }, ...extra], durationMs: 3 };
}
const ok: Answer = { statusCode: 200, headers: [], durationMs: 4 };

/** A sender that plays the answers in order and records every hop. */
function peer(...answers: Answer[]) {
  const hops: RedirectHop[] = [];
  const send = async (hop: RedirectHop) => {
    hops.push(hop);
    return answers[Math.min(hops.length - 1, answers.length - 1)];
  };
  return { send, hops };
}

const bytes = new TextEncoder().encode("{}");
const post: RedirectRequest = {
  method: "post",
  url: "http://a.test/start",
  headers: [
    { name: "Content-Type", value: "application/json" },
    { name: "content-length", value: "2" },
    { name: "Authorization", value: "Bearer t" },
    { name: "Proxy-Authorization", value: "Basic p" },
    { name: "X-Trace", value: "1" },
  ],
  body: bytes,
  followRedirects: true,
};

describe("withRedirectsAndCookies", () => {
  it.each([
    ["POST + 302 goes on as GET without body or Content-*", post, 302, "GET", ["Authorization", "Proxy-Authorization", "X-Trace"], new Uint8Array(0)],
    ["POST + 301 goes on as GET", post, 301, "GET", ["Authorization", "Proxy-Authorization", "X-Trace"], new Uint8Array(0)],
    ["POST + 307 keeps the method as given and the body", post, 307, "post", post.headers.map((h) => h.name), bytes],
    ["POST + 308 keeps the method and the body", post, 308, "post", post.headers.map((h) => h.name), bytes],
    ["PUT + 302 stays PUT", { ...post, method: "PUT" }, 302, "PUT", post.headers.map((h) => h.name), bytes],
    ["PUT + 303 goes on as GET", { ...post, method: "PUT" }, 303, "GET", ["Authorization", "Proxy-Authorization", "X-Trace"], new Uint8Array(0)],
    ["HEAD + 303 stays HEAD", { ...post, method: "head", headers: [], body: new Uint8Array(0) }, 303, "head", [], new Uint8Array(0)],
    ["a text body becomes empty text", { ...post, headers: [], body: "a=1" }, 302, "GET", [], ""],
  ])("%s", async (_, request, status, method, headerNames, body) => {
    const { send, hops } = peer(redirect(status, "/next"), ok);
    await withRedirectsAndCookies(send, new CookieJar())(request);
    expect(hops[1]).toEqual({
      method,
      url: "http://a.test/next",
      headers: request.headers.filter((h) => (headerNames as string[]).includes(h.name)),
      body,
    });
  });

  it("drops only Authorization and Proxy-Authorization when the origin changes", async () => {
    const { send, hops } = peer(redirect(307, "http://a.test:8080/other"), ok);
    await withRedirectsAndCookies(send, new CookieJar())({
      ...post,
      headers: [...post.headers, { name: "AUTHORIZATION", value: "x" }],
    });
    expect(hops[1].url).toBe("http://a.test:8080/other");
    expect(hops[1].headers.map((h) => h.name)).toEqual(["Content-Type", "content-length", "X-Trace"]);
  });

  it("stops after 20 redirects, on the 21st request", async () => {
    const { send, hops } = peer(redirect(302, "/again"));
    await expect(withRedirectsAndCookies(send, new CookieJar())({ ...post, method: "GET" })).rejects.toThrow(
      /^Stopped after 20 redirects\.$/,
    );
    expect(hops).toHaveLength(21);

    const own = new Error("too many");
    let limit = 0;
    const wrapped = withRedirectsAndCookies(peer(redirect(302, "/again")).send, new CookieJar(), {
      tooManyRedirects: (n) => ((limit = n), own),
    });
    await expect(wrapped(post)).rejects.toBe(own);
    expect(limit).toBe(20);
  });

  it("follows 20 redirects and sums the durations of every hop", async () => {
    const answers = Array.from({ length: 20 }, (_, i) => redirect(301 + (i % 2), `/hop${i}`));
    const { send, hops } = peer(...answers, ok);
    const answer = await withRedirectsAndCookies(send, new CookieJar())({ ...post, method: "GET" });
    expect(hops).toHaveLength(21);
    expect(answer).toEqual({ ...ok, durationMs: 20 * 3 + 4 });
  });

  it.each([
    ["redirects are off", { followRedirects: false }, redirect(302, "/next")],
    ["the status is not a redirect", {}, { ...redirect(300, "/next") }],
    ["there is no location", {}, { ...redirect(302, ""), headers: [] }],
    ["the location is empty", {}, redirect(302, "")],
    ["the location does not resolve", {}, redirect(302, "http://[bad/")],
    ["the location is an app's own scheme", {}, redirect(302, "myapp://callback?code=abc")],
    ["the location is a file", {}, redirect(302, "file:///etc/passwd")],
  ])("returns the answer itself when %s", async (_, change, first) => {
    const { send, hops } = peer(first, ok);
    const answer = await withRedirectsAndCookies(send, new CookieJar())({ ...post, ...change });
    expect(hops).toHaveLength(1);
    expect(answer).toEqual(first);
  });

  it("sends the caller's Cookie merged with the jar's on the first hop only, and stores cookies of every hop", async () => {
    const jar = new CookieJar();
    jar.storeResponse("http://a.test/", ["a=jar", "b=2"], Date.now() - 1000);
    const { send, hops } = peer(
      redirect(302, "/two", { name: "set-cookie", value: "c=3" }, { name: "Set-Cookie", value: "b=22" }),
      redirect(302, "http://b.test/three", { name: "SET-COOKIE", value: "d=4" }),
      ok,
    );
    await withRedirectsAndCookies(send, jar)({
      method: "GET",
      url: "http://a.test/one",
      headers: [
        { name: "cookie", value: "a=own" },
        { name: "X-Trace", value: "1" },
        { name: "COOKIE", value: "e=5" },
      ],
      body: "",
      followRedirects: true,
    });
    expect(hops.map((h) => h.headers)).toEqual([
      [
        { name: "X-Trace", value: "1" },
        { name: "Cookie", value: "a=own; e=5; b=2" },
      ],
      [
        { name: "X-Trace", value: "1" },
        { name: "Cookie", value: "a=jar; b=22; c=3" },
      ],
      [{ name: "X-Trace", value: "1" }],
    ]);
    expect(jar.headerFor("http://a.test/")).toBe("a=jar; b=22; c=3; d=4");
  });

  it("passes the abort signal to every hop and lets a sender's failure through", async () => {
    const signal = new AbortController().signal;
    const seen: (AbortSignal | undefined)[] = [];
    const failure = new Error("The request timed out");
    const jar = new CookieJar();
    const wrapped = withRedirectsAndCookies(async (_hop: RedirectHop, s?: AbortSignal) => {
      seen.push(s);
      if (seen.length === 2) throw failure;
      return redirect(302, "/x", { name: "Set-Cookie", value: "kept=1" });
    }, jar);
    await expect(wrapped(post, signal)).rejects.toBe(failure);
    expect(seen).toEqual([signal, signal]);
    expect(jar.headerFor("http://a.test/")).toBe("kept=1");
  });
});
