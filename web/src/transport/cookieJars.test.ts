import { afterEach, describe, expect, it, vi } from "vitest";
import {
  clearCookieJars,
  cookieJarVersion,
  cookiesByDomain,
  getCookieJar,
  isCookieJarEnabled,
  onCookieJarChange,
  setCookieJarEnabled,
} from "./cookieJars";

afterEach(() => {
  clearCookieJars();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("the cookie jar registry", () => {
  it("keeps one jar per workspace, \"local\" without one, and counts every change", () => {
    const seen: number[] = [];
    const stop = onCookieJarChange(() => seen.push(cookieJarVersion()));
    const start = cookieJarVersion();
    expect(getCookieJar("w1")).toBe(getCookieJar("w1"));
    expect(getCookieJar()).toBe(getCookieJar(null));
    expect(getCookieJar()).not.toBe(getCookieJar("w1"));
    getCookieJar("w1").storeResponse("http://h.test/", ["a=1"]);
    getCookieJar().set("http://h.test/", "b", "2");
    expect(seen).toEqual([start + 1, start + 2]);
    stop();
    getCookieJar().set("http://h.test/", "c", "3");
    expect(seen).toHaveLength(2);
    expect(cookieJarVersion()).toBe(start + 3);
  });

  it("switches a workspace's jar off with the stored value \"off\" only", () => {
    const key = "ombrelan.desktop.cookieJar.enabled.w1";
    expect(isCookieJarEnabled("w1")).toBe(true);
    setCookieJarEnabled("w1", false);
    expect(localStorage.getItem(key)).toBe("off");
    expect(isCookieJarEnabled("w1")).toBe(false);
    expect(isCookieJarEnabled("w2")).toBe(true);
    localStorage.setItem("ombrelan.desktop.cookieJar.enabled.local", "OFF");
    expect(isCookieJarEnabled(undefined)).toBe(true);
    setCookieJarEnabled("w1", true);
    expect(localStorage.getItem(key)).toBeNull();

    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(isCookieJarEnabled("w1")).toBe(true);
    const before = cookieJarVersion();
    expect(() => setCookieJarEnabled("w1", false)).not.toThrow();
    expect(cookieJarVersion()).toBe(before + 1);
  });

  it("forgets every jar at sign-out, emptying the ones still held", () => {
    const held = getCookieJar("w1");
    held.storeResponse("http://h.test/", ["a=1"]);
    clearCookieJars();
    expect(held.list()).toEqual([]);
    expect(getCookieJar("w1")).not.toBe(held);
  });

  it("groups live cookies by domain, sorted by domain, then name and path", () => {
    const jar = getCookieJar("w1");
    const now = Date.now();
    jar.storeResponse("http://b.test/x/y", ["z=1", "a=2; Path=/q", "a=3", "gone=1; Max-Age=1"], now);
    jar.storeResponse("http://a.test/", ["m=1"], now);
    const grouped = cookiesByDomain(jar, now + 5000);
    expect(grouped.map((g) => [g.domain, g.cookies.map((c) => `${c.name}${c.path}`)])).toEqual([
      ["a.test", ["m/"]],
      ["b.test", ["a/q", "a/x", "z/x"]],
    ]);
  });
});
