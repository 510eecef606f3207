/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from "vitest";
import { base64ToBytes, bytesToBase64 } from "./base64";
import { BrowserExtensionError } from "./extensionBridge";
import { EXTENSION_REQUIRED_TEXT, SERVER_CANNOT_REACH_TEXT, sendHttpRequest, type SendRoutes } from "./send";
import { getDesktopSendVia, getWebSendVia, isPrivateTarget } from "./sendPreferences";
import type { HttpSendRequest, HttpSendResponse, SentVia } from "./types";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

function request(url: string): HttpSendRequest {
  return { method: "GET", url, headers: [], body: new Uint8Array(0), timeoutMs: 0, disableRedirects: false, skipTlsVerification: false };
}

function answer(sentVia: SentVia): HttpSendResponse {
  return { body: new Uint8Array(0), durationMs: 1, headers: [], status: "200 OK", statusCode: 200, truncated: false, sentVia };
}

interface Setup {
  desktop: boolean;
  stored?: Record<string, string>;
  extension?: boolean;
  serverFailure?: unknown;
}

/** Routes that record which one was used; the preferences are the real readers over localStorage. */
function routes({ desktop, stored = {}, extension = false, serverFailure }: Setup) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const used: string[] = [];
  const table: SendRoutes = {
    local: async () => (used.push("local"), answer("local")),
    server: async () => {
      used.push("server");
      if (serverFailure !== undefined) throw serverFailure;
      return answer("server");
    },
    extension: async () => (used.push("extension"), answer("extension")),
    desktop: () => desktop,
    preference: getDesktopSendVia,
    extensionStatus: async () => (used.push("hello"), { available: extension } as never),
    webPreference: getWebSendVia,
  };
  return { table, used };
}

const desktopVia = (value: string) => ({ "ombrelan.desktop.sendVia": value });
const webVia = (value: string) => ({ "ombrelan.web.sendVia": value });

describe("sendHttpRequest", () => {
  it.each([
    ["desktop, nothing stored", { desktop: true }, "http://example.test/", ["local"]],
    ["desktop, \"server\"", { desktop: true, stored: desktopVia("server") }, "http://example.test/", ["server"]],
    ["desktop, \"SERVER\"", { desktop: true, stored: desktopVia("SERVER") }, "http://example.test/", ["local"]],
    ["desktop never asks the extension", { desktop: true, extension: true, stored: webVia("extension") }, "http://localhost/", ["local"]],
    ["web auto, localhost", { desktop: false, extension: true }, "http://localhost:3000/x", ["hello", "extension"]],
    ["web auto, private v4", { desktop: false, extension: true }, "http://192.168.1.5/", ["hello", "extension"]],
    ["web auto, unique local v6", { desktop: false, extension: true }, "http://[fd12::1]/", ["hello", "extension"]],
    ["web auto, .local name", { desktop: false, extension: true }, "http://printer.local/", ["hello", "extension"]],
    ["web auto, v4-mapped v6", { desktop: false, extension: true }, "http://[::ffff:10.0.0.1]/", ["hello", "extension"]],
    ["web auto, public address", { desktop: false, extension: true }, "https://203.0.113.7/", ["hello", "server"]],
    ["web \"extension\", public address", { desktop: false, extension: true, stored: webVia("extension") }, "https://203.0.113.7/", ["hello", "extension"]],
    ["web \"server\" never posts a hello", { desktop: false, extension: true, stored: webVia("server") }, "http://localhost/", ["server"]],
    ["web, unknown stored text is auto", { desktop: false, extension: true, stored: webVia("EXTENSION") }, "https://203.0.113.7/", ["hello", "server"]],
    ["web auto, no extension", { desktop: false }, "http://localhost/", ["hello", "server"]],
  ] as const)("%s", async (_, setup, url, used) => {
    const r = routes(setup);
    const sent = await sendHttpRequest(request(url), r.table);
    expect(r.used).toEqual(used);
    expect(sent.sentVia).toBe(used.at(-1));
  });

  it("sends to the server when the table has no web preference reader", async () => {
    const r = routes({ desktop: false, extension: true });
    delete r.table.webPreference;
    await sendHttpRequest(request("http://localhost/"), r.table);
    expect(r.used).toEqual(["server"]);
  });

  it("fails at once when the extension is chosen but absent, sending nothing", async () => {
    const r = routes({ desktop: false, stored: webVia("extension") });
    const failure = await sendHttpRequest(request("http://localhost/"), r.table).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(BrowserExtensionError);
    expect(failure).toMatchObject({ name: "BrowserExtensionError", code: "unavailable", message: EXTENSION_REQUIRED_TEXT });
    expect(r.used).toEqual(["hello"]);
  });

  it.each([
    ["a private target", "http://localhost:8080", new Error("connection refused"), true],
    ["a refusal in any letter case", "https://203.0.113.7/", new Error("Destination Address Is Not Allowed"), true],
    ["a text rejection for a private target", "http://10.1.2.3/", "boom", true],
    ["another failure for a public target", "https://203.0.113.7/", new Error("Unavailable"), false],
  ])("adds the advice to a server failure for %s (%#)", async (_, url, serverFailure, advised) => {
    const r = routes({ desktop: false, serverFailure });
    const failure = (await sendHttpRequest(request(url), r.table).catch((e: unknown) => e)) as Error;
    if (advised) {
      const own = serverFailure instanceof Error ? serverFailure.message : serverFailure;
      expect(failure.message).toBe(`${own}\n\n${SERVER_CANNOT_REACH_TEXT}`);
      expect(failure.cause).toBe(serverFailure);
    } else {
      expect(failure).toBe(serverFailure);
    }
  });

  it.each([
    ["the preference is \"server\"", { stored: webVia("server") }],
    ["the extension is there", { extension: true }],
  ])("passes a server failure through unchanged when %s", async (_, setup) => {
    const serverFailure = new Error("destination address is not allowed");
    const r = routes({ desktop: false, serverFailure, ...setup });
    // A public target keeps an available extension out of the way.
    await expect(sendHttpRequest(request("https://203.0.113.7/"), r.table)).rejects.toBe(serverFailure);
  });

  it("reads preferences as local and auto when storage fails", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(getDesktopSendVia()).toBe("local");
    expect(getWebSendVia()).toBe("auto");
  });
});

describe("isPrivateTarget", () => {
  it.each([
    ["http://localhost:3000/x", true],
    ["  http://LOCALHOST/  ", true],
    ["http://api.localhost/", true],
    ["http://printer.local/", true],
    ["http://db.internal/", true],
    ["http://nas.lan/", true],
    ["http://router.home.arpa/", true],
    ["http://127.0.0.1/", true],
    ["http://127.255.0.9/", true],
    ["http://0x7f.1/", true],
    ["http://10.0.0.1/", true],
    ["http://0.0.0.0/", true],
    ["http://172.16.0.1/", true],
    ["http://172.31.255.255/", true],
    ["http://172.32.0.1/", false],
    ["http://172.15.0.1/", false],
    ["http://192.168.1.5/", true],
    ["http://192.169.1.5/", false],
    ["http://169.254.1.1/", true],
    ["http://100.64.0.1/", true],
    ["http://100.127.0.1/", true],
    ["http://100.128.0.1/", false],
    ["https://203.0.113.7/", false],
    ["http://[::1]/", true],
    ["http://[::]/", true],
    ["http://[::ffff:10.0.0.1]/", true],
    ["http://[::ffff:8.8.8.8]/", false],
    ["http://[fd12::1]/", true],
    ["http://[fc00::1]/", true],
    ["http://[fd12:3456::1]/", true],
    ["http://[fe80::1]/", true],
    ["http://[febf::1]/", true],
    ["http://[fec0::1]/", false],
    ["http://[2001:db8::1]/", false],
    ["https://example.com/", false],
    ["https://localhost.example.com/", false],
    ["not a url", false],
    ["", false],
  ])("%j → %s", (url, expected) => {
    expect(isPrivateTarget(url)).toBe(expected);
  });
});

describe("Base64 of bodies", () => {
  it("round-trips every byte value and matches a reference encoder", () => {
    const all = Uint8Array.from({ length: 256 * 3 + 1 }, (_, i) => i & 0xff);
    const text = bytesToBase64(all);
    expect(text).toBe(Buffer.from(all).toString("base64"));
    expect(base64ToBytes(text)).toEqual(all);
    expect(bytesToBase64(new Uint8Array(0))).toBe("");
  });

  // Engines refuse a call with more than some 64 K (WebKit) to 125 K (V8) arguments; a body several
  // times that size shows that no single call receives the whole body.
  it("converts a body past the engines' argument limits", () => {
    const big = new Uint8Array(1024 * 1024 + 1);
    big[big.length - 1] = 0xfe;
    const text = bytesToBase64(big);
    expect(text === Buffer.from(big).toString("base64")).toBe(true);
    const back = base64ToBytes(text);
    expect(back.length).toBe(big.length);
    expect(back[big.length - 1]).toBe(0xfe);
  });
});
