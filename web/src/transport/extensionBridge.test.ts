import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BrowserExtensionError,
  callExtension,
  checkBrowserExtension,
  executeViaExtension,
  forgetExtensionStatus,
} from "./extensionBridge";
import type { HttpSendRequest } from "./types";

interface BridgeCall {
  channel: string;
  direction: string;
  id: string;
  call: { kind: string; request?: Record<string, unknown> };
}

type Reply = Record<string, unknown> & { source?: Window | null; origin?: string };

/**
 * A stand-in for the extension living in the same page: it sees the page's calls and answers
 * with the replies `answer` makes. Each reply may override the event's source and origin.
 */
function fakeExtension(answer: (call: BridgeCall) => Reply[] = () => []) {
  const calls: BridgeCall[] = [];
  const listener = (event: MessageEvent) => {
    const data = event.data as BridgeCall;
    if (data?.direction !== "to-extension" || !data.call) return;
    calls.push(data);
    for (const { source = window, origin = location.origin, ...reply } of answer(data)) {
      window.dispatchEvent(new MessageEvent("message", { data: reply, source, origin }));
    }
  };
  window.addEventListener("message", listener);
  stops.push(() => window.removeEventListener("message", listener));
  return calls;
}

const stops: (() => void)[] = [];
const reply = (call: BridgeCall, fields: Record<string, unknown>): Reply => ({
  channel: "ombrelan-app-bridge",
  direction: "to-page",
  id: call.id,
  ...fields,
});
const hello = (call: BridgeCall, version = 1) =>
  reply(call, { ok: true, result: { paired: true, extensionVersion: "2.3.0", version } });

beforeEach(() => forgetExtensionStatus());
afterEach(() => {
  stops.splice(0).forEach((stop) => stop());
  vi.useRealTimers();
});

describe("callExtension", () => {
  it("posts a call on the channel with a fresh id and resolves with the matching reply", async () => {
    const calls = fakeExtension((call) => [reply(call, { ok: true, result: { n: 1 } })]);
    await expect(callExtension({ kind: "hello" }, 1000)).resolves.toEqual({ n: 1 });
    await callExtension({ kind: "hello" }, 1000);
    expect(calls[0]).toMatchObject({ channel: "ombrelan-app-bridge", direction: "to-extension", call: { kind: "hello" } });
    const [first, second] = calls.map((c) => /^om-([0-9a-z]+)-(\d+)$/.exec(c.id)!);
    expect(Number(second[2])).toBe(Number(first[2]) + 1);
    expect(Math.abs(parseInt(first[1], 36) - Date.now())).toBeLessThan(5000);
  });

  it.each([
    ["another id", { id: "om-0-0" }],
    ["another channel", { channel: "other" }],
    ["the page's own direction", { direction: "to-extension" }],
    ["another origin", { origin: "https://evil.test" }],
    ["another window", { source: null }],
    ["no object", "__not_an_object__"],
  ])("ignores a reply with %s", async (_, change) => {
    fakeExtension((call) =>
      change === "__not_an_object__"
        ? [{ source: window, origin: location.origin } as Reply]
        : [{ ...reply(call, { ok: true, result: "forged" }), ...(change as Reply) }],
    );
    await expect(callExtension({ kind: "hello" }, 50)).rejects.toMatchObject({
      name: "BrowserExtensionError",
      code: "unavailable",
      message: "The Ombrelan browser extension did not answer.",
    });
  });

  it.each([
    [{ ok: false, error: { code: "forbidden", message: "Not paired." } }, "forbidden", "Not paired."],
    [{ ok: false }, "internal", "The browser extension could not send the request."],
    [{ ok: "yes", error: "text" }, "internal", "The browser extension could not send the request."],
  ])("rejects a failed reply %j", async (fields, code, message) => {
    fakeExtension((call) => [reply(call, fields)]);
    const failure = await callExtension({ kind: "hello" }, 1000).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(BrowserExtensionError);
    expect(failure).toMatchObject({ code, message });
  });

  it("tells concurrent calls apart by id, whatever the order of the replies", async () => {
    const pending: BridgeCall[] = [];
    fakeExtension((call) => (pending.push(call), []));
    const a = callExtension({ kind: "hello" }, 1000);
    const b = callExtension({ kind: "hello" }, 1000);
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    const [first, second] = pending;
    for (const [call, result] of [
      [second, "b"],
      [first, "a"],
    ] as const) {
      window.dispatchEvent(
        new MessageEvent("message", { data: reply(call, { ok: true, result }), source: window, origin: location.origin }),
      );
    }
    await expect(Promise.all([a, b])).resolves.toEqual(["a", "b"]);
  });
});

describe("checkBrowserExtension", () => {
  it("reports a present extension and whether its bridge is outdated", async () => {
    fakeExtension((call) => [hello(call)]);
    await expect(checkBrowserExtension()).resolves.toEqual({
      available: true,
      paired: true,
      extensionVersion: "2.3.0",
      outdated: false,
    });
    stops.pop()!();
    fakeExtension((call) => [hello(call, 0)]);
    await expect(checkBrowserExtension({ force: true })).resolves.toMatchObject({ available: true, outdated: true });
  });

  it("gives up on an unanswered hello after 800 ms and asks again only after 5 s", async () => {
    vi.useFakeTimers();
    const calls = fakeExtension();
    const first = checkBrowserExtension();
    await vi.advanceTimersByTimeAsync(799);
    let settled = false;
    void first.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(first).resolves.toEqual({ available: false });

    await vi.advanceTimersByTimeAsync(3000);
    expect(checkBrowserExtension()).toBe(first);
    await vi.advanceTimersByTimeAsync(1200);
    const again = checkBrowserExtension();
    expect(again).not.toBe(first);
    await vi.advanceTimersByTimeAsync(800);
    expect(calls).toHaveLength(2);
  });

  it("keeps a found extension cached past 5 s until a forced check", async () => {
    vi.useFakeTimers();
    const calls = fakeExtension((call) => [hello(call)]);
    const first = checkBrowserExtension();
    await vi.advanceTimersByTimeAsync(10);
    expect(checkBrowserExtension()).toBe(first);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(checkBrowserExtension()).toBe(first);
    const forced = checkBrowserExtension({ force: true });
    expect(forced).not.toBe(first);
    await vi.advanceTimersByTimeAsync(10);
    expect(calls).toHaveLength(2);
  });

  it("shares one pending check between concurrent callers", async () => {
    const calls = fakeExtension((call) => [hello(call)]);
    const [a, b] = [checkBrowserExtension(), checkBrowserExtension()];
    expect(a).toBe(b);
    await a;
    expect(calls).toHaveLength(1);
  });
});

describe("executeViaExtension", () => {
  const request: HttpSendRequest = {
    method: "POST",
    url: "http://localhost:3000/x",
    headers: [{ name: "X-A", value: "1" }],
    body: new TextEncoder().encode("hi"),
    timeoutMs: 30000,
    disableRedirects: true,
    skipTlsVerification: true,
  };

  it("sends the request fields without skipTlsVerification and reads the answer", async () => {
    const calls = fakeExtension((call) =>
      call.call.kind === "hello"
        ? [hello(call)]
        : [
            reply(call, {
              ok: true,
              result: {
                bodyBase64: btoa("pong"),
                durationMs: 12,
                headers: [{ name: "content-type", value: "text/plain" }],
                status: "200 OK",
                statusCode: 200,
                truncated: false,
                droppedHeaders: ["cookie"],
              },
            }),
          ],
    );
    const status = await checkBrowserExtension();
    const answer = await executeViaExtension(request);
    expect(calls[1].call).toEqual({
      kind: "execute",
      request: {
        method: "POST",
        url: "http://localhost:3000/x",
        headers: [{ name: "X-A", value: "1" }],
        bodyBase64: btoa("hi"),
        timeoutMs: 30000,
        followRedirects: false,
      },
    });
    expect(new TextDecoder().decode(answer.body)).toBe("pong");
    expect({ ...answer, body: undefined }).toEqual({
      body: undefined,
      durationMs: 12,
      headers: [{ name: "content-type", value: "text/plain" }],
      status: "200 OK",
      statusCode: 200,
      truncated: false,
      droppedHeaders: ["cookie"],
    });
    // A successful send makes the next status check ask again.
    expect(status.available).toBe(true);
    await checkBrowserExtension();
    expect(calls.filter((c) => c.call.kind === "hello")).toHaveLength(2);
  });

  it("gives the bridge call the request's time limit plus 125 s", async () => {
    vi.useFakeTimers();
    fakeExtension();
    let failure: unknown;
    executeViaExtension(request).catch((e: unknown) => (failure = e));
    await vi.advanceTimersByTimeAsync(154_999);
    expect(failure).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(failure).toMatchObject({ code: "unavailable", message: "The Ombrelan browser extension did not answer." });
  });
});
