import { describe, expect, it, vi } from "vitest";
import { openExternalUrlWith } from "./opener";
import type { Callbacks, Invoke } from "./types";
import { createUpdaterApi, type DownloadEvent } from "./updater";

function fakeCallbacks() {
  const live = new Map<number, (message: unknown) => void>();
  let next = 1;
  const callbacks: Callbacks = {
    register: (callback) => {
      live.set(next, callback);
      return next++;
    },
    release: (id) => live.delete(id),
  };
  return { callbacks, live };
}

describe("updater", () => {
  it("gives null when up to date, else an update whose download reports on its own channel", async () => {
    const { callbacks, live } = fakeCallbacks();
    const calls: [string, Record<string, unknown> | undefined][] = [];
    let answer: unknown = null;
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "plugin:updater|check") return answer;
      const channel = live.get(args!.onEvent as number)!;
      channel({ event: "Started", data: { contentLength: 10 } });
      channel({ event: "Progress", data: { chunkLength: 10 } });
      if (cmd === "plugin:updater|download") throw "Could not download";
      channel({ event: "Finished" });
      return null;
    }) as Invoke;
    const updater = createUpdaterApi(invoke, callbacks);

    expect(await updater.check()).toBeNull();
    answer = { rid: 7, currentVersion: "0.1.0", version: "0.2.0", date: null, body: "notes", rawJson: {} };
    const update = (await updater.check())!;
    expect(update).toMatchObject({ currentVersion: "0.1.0", version: "0.2.0", body: "notes" });

    const events: DownloadEvent[] = [];
    await update.downloadAndInstall((event) => events.push(event));
    expect(events.map((e) => e.event)).toEqual(["Started", "Progress", "Finished"]);
    expect(calls.at(-1)).toEqual(["plugin:updater|download_and_install", { rid: 7, onEvent: 1 }]);

    await expect(update.download()).rejects.toBe("Could not download");
    expect(live.size).toBe(0); // both channels released, also after the failure
  });
});

describe("openExternalUrl", () => {
  it("uses the opener on the desktop and a detached tab elsewhere", async () => {
    const openUrl = vi.fn(async () => {});
    const open = vi.spyOn(window, "open").mockReturnValue(null);

    await openExternalUrlWith("https://example.com/", { isDesktop: () => true, opener: { openUrl } });
    expect(openUrl).toHaveBeenCalledWith("https://example.com/");
    expect(open).not.toHaveBeenCalled();

    await openExternalUrlWith("https://example.com/b", { isDesktop: () => false, opener: { openUrl } });
    expect(open).toHaveBeenCalledWith("https://example.com/b", "_blank", "noopener,noreferrer");
    expect(openUrl).toHaveBeenCalledOnce();
    open.mockRestore();
  });
});
