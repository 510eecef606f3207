import { afterEach, describe, expect, it } from "vitest";
import { callbacks, invoke, isDesktopApp, isDesktopShell, listen, SHELL_UNAVAILABLE, type ShellBridge } from "./bridge";

// A stand-in for the shell's object: answers calls from a table and keeps callbacks like the real one.
function installFakeShell(answer: (cmd: string, args: unknown) => unknown) {
  const live = new Map<number, (payload: unknown) => void>();
  let next = 1;
  const calls: [string, unknown][] = [];
  const bridge: ShellBridge = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
    transformCallback: (callback) => {
      live.set(next, callback);
      return next++;
    },
    unregisterCallback: (id) => live.delete(id),
    runCallback: (id, payload) => live.get(id)?.(payload),
  };
  window.__OMBRELAN__ = bridge;
  return { calls, live, bridge };
}

afterEach(() => {
  delete window.__OMBRELAN__;
});

describe("shell bridge", () => {
  it("asks afresh whether the shell is there", async () => {
    expect(isDesktopApp()).toBe(false);
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("execute_http")).rejects.toBe(SHELL_UNAVAILABLE);
    installFakeShell(() => null);
    expect(isDesktopApp()).toBe(true);
    expect(isDesktopShell()).toBe(true);
  });

  it("passes results and error texts through unchanged", async () => {
    const { calls } = installFakeShell((cmd) => {
      if (cmd === "folder_sync_read") return null;
      throw "Command nope not found";
    });
    await expect(invoke("folder_sync_read", { root: "/r", path: "a" })).resolves.toBeNull();
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    expect(calls).toEqual([
      ["folder_sync_read", { root: "/r", path: "a" }],
      ["nope", {}],
    ]);
  });

  it("listens through the event service and stops listening", async () => {
    const { calls, live, bridge } = installFakeShell((cmd) => (cmd === "plugin:event|listen" ? 41 : null));
    const seen: string[][] = [];
    const stop = await listen<string[]>("deep-link://new-url", (links) => seen.push(links));
    const [, listenArgs] = calls[0] as [string, { event: string; handler: number }];
    expect(listenArgs.event).toBe("deep-link://new-url");
    bridge.runCallback(listenArgs.handler, { event: "deep-link://new-url", id: 41, payload: ["ombrelan://x"] });
    expect(seen).toEqual([["ombrelan://x"]]);
    stop();
    expect(live.has(listenArgs.handler)).toBe(false);
    expect(calls[1]).toEqual(["plugin:event|unlisten", { event: "deep-link://new-url", eventId: 41 }]);
  });

  it("releases the callback when the subscription is refused", async () => {
    const { live } = installFakeShell(() => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(live.size).toBe(0);
    expect(() => callbacks.release(99)).not.toThrow();
  });
});
