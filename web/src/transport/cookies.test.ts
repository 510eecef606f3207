/// <reference types="node" />
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { parseCookieDate } from "./cookieDate";
import { CookieJar, mergeCookieHeader, parseSetCookie } from "./cookies";
import { testdataDir } from "../test/testdata";

/** A file of the public cookie data, or [] without the data (its tests are skipped then). */
function readJson<T>(name: string): T[] {
  if (!testdataDir) return [];
  // The date files open with a licence written as // comments.
  const text = readFileSync(join(testdataDir, "cookies", name), "utf8").replace(/^\/\/.*$/gm, "");
  return JSON.parse(text) as T[];
}

interface ParserCase {
  test: string;
  received: string[];
  sent: { name: string; value: string }[];
  "sent-to"?: string;
}

// Where our rules part from the public parser cases on purpose; each entry gives what we send.
const NAMELESS =
  "a Set-Cookie value without a name is kept with an empty name, as browsers do, instead of being dropped";
const UNQUOTED = "one pair of double quotes around a value is taken off, so the value sent is the value meant";
const EVERY_DOMAIN = "every Domain attribute must fit the host; a foreign one refuses the cookie even when a later one fits";
const DISABLED = "disabled in the suite itself";
const OUR_RULES: Record<string, [why: string, sent: (c: ParserCase) => string[]]> = {
  "0004": [NAMELESS, () => ["=foo"]],
  "0021": [NAMELESS, () => ["a=b", "=x", "c=d"]],
  "0023": [NAMELESS, () => ["=foo"]],
  "0024": [NAMELESS, () => ["=foo"]],
  "0025": [NAMELESS, () => ["=foo"]],
  "0026": [NAMELESS, () => ["=foo"]],
  "0027": [NAMELESS, () => ["=bar"]],
  "0028": [NAMELESS, () => ["=foo"]],
  CHROMIUM0009: [NAMELESS, () => ["=BLAHHH"]],
  CHROMIUM0010: [NAMELESS, () => ['=BLA\\"HHH']],
  CHROMIUM0012: [NAMELESS, () => ["=ABC"]],
  MOZILLA0012: [NAMELESS, () => ['test="fubar! = foo', "=five"]],
  MOZILLA0014: [NAMELESS, () => ["=six"]],
  MOZILLA0015: [NAMELESS, () => ["=seven"]],
  MOZILLA0016: [NAMELESS, () => ["=eight"]],
  MOZILLA0017: [NAMELESS, () => ["=eight", "test=six"]],
  NAME0017: [NAMELESS, () => ["=a=bar"]],
  NAME0023: [NAMELESS, () => ["=foo"]],
  NAME0025: [NAMELESS, () => ["===a=bar"]],
  NAME0028: [NAMELESS, () => ["=a"]],
  NAME0031: [NAMELESS, () => ['="foo']],
  NAME0032: [NAMELESS, () => ['="foo\\"bar']],
  NAME0033: [NAMELESS, () => ["=aaa"]],
  CHARSET0004: [UNQUOTED, () => ["foo=春节回家路·春运完全手册"]],
  CHROMIUM0002: [UNQUOTED, () => ["aBc=zzz "]],
  CHROMIUM0003: [UNQUOTED, () => ["aBc=zzz "]],
  CHROMIUM0006: [UNQUOTED, () => ['aBc=zzz "   "ppp']],
  CHROMIUM0007: [UNQUOTED, () => ['aBc=zzz "   "ppp']],
  CHROMIUM0016: [UNQUOTED, () => ["foo=zohNumRKgI0oxyhSsV3Z7D"]],
  COMMA0002: [UNQUOTED, () => ["foo=bar, baz=qux"]],
  VALUE0002: [UNQUOTED, () => ["foo=bar"]],
  VALUE0003: [UNQUOTED, () => ["foo=  bar "]],
  VALUE0005: [UNQUOTED, () => ["foo=bar=baz"]],
  DOMAIN0035: [EVERY_DOMAIN, () => []],
  DOMAIN0036: [EVERY_DOMAIN, () => []],
  DISABLED_CHROMIUM0020: [`${DISABLED}; ${NAMELESS}`, (c) => ["=" + c.received[0]]],
  DISABLED_CHROMIUM0022: [`${DISABLED}; control characters are kept in values`, () => ["AAA=BB\0ZYX"]],
  DISABLED_CHROMIUM0023: [`${DISABLED}; control characters are kept in values`, () => ["AAA=BB\rZYX"]],
  DISABLED_PATH0029: [`${DISABLED}; paths are compared as sent, without decoding %XX`, () => []],
};

describe.skipIf(!testdataDir)("the public cookie parser cases", () => {
  const cases = readJson<ParserCase>("parser.json");
  // The cases were written when 2019 and 2027 were both ahead.
  const now = Date.UTC(2015, 0, 1);

  it.each(cases.map((c) => [c.test, c] as const))("%s", (_, c) => {
    const jar = new CookieJar();
    jar.storeResponse(`http://home.example.org:8888/cookie-parser?${c.test}`, c.received, now);
    const resultUrl = new URL(
      c["sent-to"] ?? `/cookie-parser-result?${c.test}`,
      "http://home.example.org:8888/cookie-parser-result",
    ).href;
    const sent = jar.cookiesFor(resultUrl, now).map((k) => `${k.name}=${k.value}`);
    const ours = OUR_RULES[c.test];
    expect(sent).toEqual(ours ? ours[1](c) : c.sent.map((k) => `${k.name}=${k.value}`));
  });

  it("lists only cases that exist and really differ", () => {
    const byId = new Map(cases.map((c) => [c.test, c]));
    for (const [id, [, sent]] of Object.entries(OUR_RULES)) {
      const c = byId.get(id);
      expect(c, id).toBeDefined();
      expect(sent(c!), id).not.toEqual(c!.sent.map((k) => `${k.name}=${k.value}`));
    }
  });
});

describe("cookie dates", () => {
  describe.skipIf(!testdataDir)("the public date cases", () => {
    const cases = [
      ...readJson<{ test: string; expected: string | null }>("dates/examples.json"),
      ...readJson<{ test: string; expected: string | null }>("dates/bsd-examples.json"),
    ];
    it.each(cases.map((c) => [c.test, c.expected] as const))("%j", (text, expected) => {
      const ms = parseCookieDate(text);
      expect(ms === undefined ? null : new Date(ms).toUTCString()).toBe(expected);
    });
  });

  it.each([
    ["Thu, 31 Apr 2025 10:00:00 GMT", "a day that does not exist"],
    ["Fri, 01 Jan 1600 00:00:00 GMT", "a year before 1601"],
    ["Fri, 01 Jan 2025 24:00:00 GMT", "hour 24"],
    ["2025-01-01T00:00:00Z", "an ISO date (no month name)"],
  ])("refuses %j: %s", (text) => {
    expect(parseCookieDate(text)).toBeUndefined();
  });
});

describe("parseSetCookie and the jar", () => {
  const now = Date.UTC(2025, 5, 1);
  const later = now + 1000;

  function jarWith(url: string, ...setCookies: string[]): CookieJar {
    const jar = new CookieJar();
    jar.storeResponse(url, setCookies, now);
    return jar;
  }

  it.each([
    ["a=1; Max-Age=0", "Max-Age 0"],
    ["a=1; Expires=Wed, 01 Jan 2020 00:00:00 GMT", "a past Expires"],
    ["a=1; Max-Age=-5; Expires=Wed, 01 Jan 2099 00:00:00 GMT", "a negative Max-Age over a future Expires"],
  ])("%j deletes the stored cookie (%s)", (deleting) => {
    const jar = jarWith("http://h.test/", "a=1", "b=2");
    jar.storeResponse("http://h.test/", [deleting], later);
    expect(jar.headerFor("http://h.test/", later)).toBe("b=2");
  });

  it("takes Max-Age over Expires, and the first parseable Expires", () => {
    const far = "Expires=Wed, 01 Jan 2099 00:00:00 GMT";
    expect(parseSetCookie(`a=1; Max-Age=60; ${far}`, "http://h.test/", now)?.expires).toBe(now + 60_000);
    expect(parseSetCookie(`a=1; ${far}; Max-Age=60`, "http://h.test/", now)?.expires).toBe(now + 60_000);
    expect(parseSetCookie(`a=1; Expires=soon; ${far}`, "http://h.test/", now)?.expires).toBe(Date.UTC(2099, 0, 1));
    expect(
      parseSetCookie(`a=1; ${far}; Expires=Thu, 01 Jan 2098 00:00:00 GMT`, "http://h.test/", now)?.expires,
    ).toBe(Date.UTC(2099, 0, 1));
    expect(parseSetCookie("a=1; Max-Age=1e3", "http://h.test/", now)?.expires).toBeUndefined();
  });

  it("expires a cookie at its time and forgets it on the next lookup", () => {
    const jar = jarWith("http://h.test/", "a=1; Max-Age=60");
    expect(jar.headerFor("http://h.test/", now + 59_999)).toBe("a=1");
    expect(jar.headerFor("http://h.test/", now + 60_000)).toBe("");
    expect(jar.list(undefined, now)).toEqual([]);
  });

  it.each([
    // from, Set-Cookie, stored as [domain, hostOnly] or refused
    ["http://api.example.test/", "a=1; Domain=example.test", ["example.test", false]],
    ["http://api.example.test/", "a=1; Domain=.EXAMPLE.test", ["example.test", false]],
    ["http://api.example.test/", "a=1; Domain=api.example.test", ["api.example.test", false]],
    ["http://api.example.test/", "a=1; Domain=", ["api.example.test", true]],
    ["http://api.example.test/", "a=1; Domain=other.test", null],
    ["http://api.example.test/", "a=1; Domain=test", null],
    ["http://api.example.test/", "a=1; Domain=sub.api.example.test", null],
    ["http://localhost:3000/", "a=1; Domain=localhost", ["localhost", false]],
    ["http://10.0.0.1/", "a=1; Domain=0.0.1", null],
    ["http://[::1]:8080/", "a=1", ["::1", true]],
  ] as const)("from %s, %j", (from, setCookie, stored) => {
    const cookie = parseSetCookie(setCookie, from, now);
    expect(cookie ? [cookie.domain, cookie.hostOnly] : null).toEqual(stored);
  });

  it("sends domain cookies to subdomains and host-only cookies to their host alone", () => {
    const jar = jarWith("http://api.example.test/", "d=1; Domain=example.test", "h=2");
    expect(jar.headerFor("http://api.example.test/", now)).toBe("d=1; h=2");
    expect(jar.headerFor("http://deep.api.example.test/", now)).toBe("d=1");
    expect(jar.headerFor("http://example.test/", now)).toBe("d=1");
    expect(jar.headerFor("http://otherexample.test/", now)).toBe("");
  });

  it.each([
    ["http://site.test/", "s=1; Secure", false],
    ["https://site.test/", "s=1; Secure", true],
    ["http://localhost:3000/", "s=1; Secure", true],
    ["http://127.0.0.1/", "s=1; Secure", true],
    ["https://site.test/", "__Host-x=1; Secure; Path=/", true],
    ["https://site.test/a/", "__Host-x=1; Secure", false],
    ["https://site.test/", "__Host-x=1; Secure; Path=/a", false],
    ["https://site.test/", "__Host-x=1; Secure; Path=/; Domain=site.test", false],
    ["https://site.test/", "__Host-x=1; Path=/", false],
    ["https://site.test/", "__Secure-x=1", false],
    ["https://site.test/", "__Secure-x=1; Secure", true],
    ["https://site.test/", "=; Path=/", false],
  ] as const)("from %s, %j is stored: %s", (from, setCookie, stored) => {
    expect(parseSetCookie(setCookie, from, now) !== undefined).toBe(stored);
  });

  it("sends Secure cookies over https, and over http only to local hosts", () => {
    const remote = jarWith("https://site.test/", "s=1; Secure", "p=2");
    expect(remote.headerFor("http://site.test/", now)).toBe("p=2");
    expect(remote.headerFor("https://site.test/", now)).toBe("s=1; p=2");
    expect(jarWith("http://localhost:3000/", "s=1; Secure").headerFor("http://localhost:3000/x", now)).toBe("s=1");
  });

  it("applies the default path and matches paths on whole segments", () => {
    const jar = jarWith("http://h.test/a/b/c", "b=2");
    expect(jar.list(undefined, now)[0].path).toBe("/a/b");
    const sentTo = ["/a/b", "/a/b/d", "/a/b/", "/a/bc", "/a", "/"].filter(
      (p) => jar.headerFor(`http://h.test${p}`, now) === "b=2",
    );
    expect(sentTo).toEqual(["/a/b", "/a/b/d", "/a/b/"]);
    expect(parseSetCookie("x=1; Path=rel", "http://h.test/a/b/c", now)?.path).toBe("/a/b");
    expect(parseSetCookie("x=1", "http://h.test/a", now)?.path).toBe("/");
  });

  it("orders longer paths first, then older cookies first; a replaced cookie keeps its place", () => {
    const jar = new CookieJar();
    jar.storeResponse("http://h.test/", ["root=1; Path=/"], now);
    jar.storeResponse("http://h.test/", ["old=1; Path=/", "a=2; Path=/a"], now + 1);
    jar.storeResponse("http://h.test/", ["root=3; Path=/"], now + 2);
    expect(jar.headerFor("http://h.test/a/x", now + 3)).toBe("a=2; root=3; old=1");
  });

  it("evicts the domain's oldest cookie at 181 and the jar's first cookie at 3001", () => {
    const jar = new CookieJar();
    for (let i = 0; i < 181; i++) jar.storeResponse("http://one.test/", [`c${i}=1`], now);
    const one = jar.list("one.test", now).map((c) => c.name);
    expect(one).toHaveLength(180);
    expect(one[0]).toBe("c1");

    for (let i = 0; i < 2820; i++) jar.storeResponse(`http://d${i % 16}.test/`, [`c${i}=1`], now);
    expect(jar.list(undefined, now)).toHaveLength(3000);
    jar.storeResponse("http://last.test/", ["z=1"], now);
    const all = jar.list(undefined, now);
    expect(all).toHaveLength(3000);
    expect(all[0]).toMatchObject({ domain: "one.test", name: "c2" });
    expect(all[2999]).toMatchObject({ domain: "last.test", name: "z" });
  });

  it("stores nothing from a URL that does not parse, and notifies once per answer", () => {
    const jar = new CookieJar();
    let changes = 0;
    jar.onChange(() => changes++);
    jar.storeResponse("not a url", ["a=1"], now);
    jar.storeResponse("http://h.test/", ["a=1", "b=2", "s=3; Secure"], now);
    expect(changes).toBe(1);
    expect(jar.headerFor("http://h.test/", now)).toBe("a=1; b=2");
  });

  it("lists, removes and clears by domain, URL and name", () => {
    const jar = jarWith("http://api.example.test/", "d=1; Domain=example.test", "h=2", "h=3; Path=/x");
    jar.storeResponse("http://other.test/", ["o=4"], now);
    expect(jar.list(".Example.TEST", now).map((c) => c.name)).toEqual(["d", "h", "h"]);
    expect(jar.list("deep.api.example.test", now).map((c) => c.name)).toEqual(["d", "h", "h"]);
    expect(jar.get("http://api.example.test/x", "h", now)?.value).toBe("3");
    expect(jar.remove("h", "api.example.test", "/x")).toBe(1);
    expect(jar.remove("h", "api.example.test", "/x")).toBe(0);
    expect(jar.clear("http://api.example.test/", "h", now)).toBe(1);
    expect(jar.clearDomain("example.test")).toBe(1);
    expect(jar.list(undefined, now).map((c) => c.name)).toEqual(["o"]);
    expect(jar.clear()).toBe(1);
  });

  it("sets cookies by hand and refuses a bad URL", () => {
    const jar = new CookieJar();
    jar.set("http://api.example.test/deep/path", "h", "1", {}, now);
    jar.set("http://api.example.test/", "d", "2", { domain: ".Example.test", path: "/p", secure: true }, now);
    expect(jar.list(undefined, now).map(({ name, domain, hostOnly, path, secure }) => [name, domain, hostOnly, path, secure])).toEqual([
      ["h", "api.example.test", true, "/", false],
      ["d", "example.test", false, "/p", true],
    ]);
    expect(() => jar.set("nope", "a", "1")).toThrow();
  });

  it("round-trips its saved form and drops entries without a text name or domain", () => {
    const jar = jarWith("http://h.test/", "s=1", "p=2; Max-Age=600");
    const saved = JSON.parse(JSON.stringify(jar));
    expect(saved.version).toBe(1);
    expect(new CookieJar(saved).headerFor("http://h.test/", now)).toBe("s=1; p=2");
    expect(jar.toJSON(false).cookies.map((c) => c.name)).toEqual(["p"]);
    const rebuilt = new CookieJar([{ name: 1, domain: "h.test" }, null, "x", { name: "ok", domain: "h.test", value: "v" }]);
    expect(rebuilt.headerFor("http://h.test/", now)).toBe("ok=v");
  });
});

describe("mergeCookieHeader", () => {
  it.each([
    ["a=own", "a=jar; b=2", "a=own; b=2"],
    ["", "a=jar", "a=jar"],
    ["   ", "a=jar", "a=jar"],
    ["a=own", "", "a=own"],
    ["  a=own; c=3 ;  ", "a=jar; b=2; c=4", "a=own; c=3; b=2"],
    ["flag; x=1", "flag=on; y=2", "flag; x=1; y=2"],
  ])("own %j with the jar's %j sends %j", (own, fromJar, sent) => {
    expect(mergeCookieHeader(own, fromJar)).toBe(sent);
  });
});
