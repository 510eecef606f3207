import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { createAppApi } from "../shell/app";
import { createProcessApi } from "../shell/process";
import type { Callbacks, Invoke } from "../shell/types";
import { createUpdaterApi } from "../shell/updater";
import {
  CHECK_FAILED_MESSAGE,
  createUpdaterStore,
  DESKTOP_ONLY_MESSAGE,
  INSTALL_FAILED_MESSAGE,
  shellUpdaterClient,
  SILENT_CHECK_DELAY_MS,
  useSilentUpdateCheck,
  type PendingUpdate,
  type UpdateDownloadEvent,
  type UpdaterClient,
} from "./updaterStore";

function fakeUpdate(version: string, events: UpdateDownloadEvent[] = [], failure?: unknown): PendingUpdate {
  return {
    version,
    body: `Notes for ${version}`,
    date: "2026-12-01T10:00:00Z",
    downloadAndInstall: vi.fn(async (onEvent: (event: UpdateDownloadEvent) => void) => {
      for (const event of events) onEvent(event);
      if (failure !== undefined) throw failure;
    }),
  };
}

function fakeClient(overrides: Partial<UpdaterClient> = {}): UpdaterClient {
  return {
    isDesktopShell: () => true,
    check: vi.fn(async () => null),
    getVersion: vi.fn(async () => "0.1.0"),
    relaunch: vi.fn(async () => {}),
    ...overrides,
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("useUpdaterStore checkForUpdate", () => {
  it("outside the desktop shell stays quiet when silent and explains itself otherwise", async () => {
    const client = fakeClient({ isDesktopShell: () => false });
    const store = createUpdaterStore(client);
    await store.getState().checkForUpdate({ silent: true });
    expect(store.getState()).toMatchObject({ status: "idle", error: null });
    await store.getState().checkForUpdate();
    expect(store.getState()).toMatchObject({ status: "error", error: DESKTOP_ONLY_MESSAGE });
    expect(client.check).not.toHaveBeenCalled();
  });

  it("reports up-to-date, available and dismissed versions", async () => {
    const update = fakeUpdate("0.2.0");
    let answer: PendingUpdate | null = null;
    const store = createUpdaterStore(fakeClient({ check: async () => answer }));

    await store.getState().checkForUpdate();
    expect(store.getState()).toMatchObject({ status: "up-to-date", currentVersion: "0.1.0", pendingUpdate: null });

    answer = update;
    await store.getState().checkForUpdate({ silent: true });
    expect(store.getState()).toMatchObject({
      status: "available",
      currentVersion: "0.1.0",
      latestVersion: "0.2.0",
      releaseNotes: "Notes for 0.2.0",
      pendingUpdate: update,
    });

    store.getState().dismiss();
    expect(store.getState()).toMatchObject({ status: "idle", dismissedVersion: "0.2.0" });
    await store.getState().checkForUpdate();
    expect(store.getState().status).toBe("idle");

    // A later version than the dismissed one is offered again.
    answer = fakeUpdate("0.3.0");
    await store.getState().checkForUpdate();
    expect(store.getState()).toMatchObject({ status: "available", latestVersion: "0.3.0" });
  });

  it.each([
    ["a shell text", "Could not download the update feed: timeout", "Could not download the update feed: timeout"],
    ["an Error", new Error("offline"), "offline"],
    ["nothing useful", undefined, CHECK_FAILED_MESSAGE],
    ["an empty text", "", CHECK_FAILED_MESSAGE],
  ])("turns a failed check with %s into an error", async (_, failure, message) => {
    const store = createUpdaterStore(fakeClient({ check: () => Promise.reject(failure) }));
    await store.getState().checkForUpdate({ silent: true });
    expect(store.getState()).toMatchObject({ status: "error", error: message });
  });
});

describe("useUpdaterStore installAndRelaunch", () => {
  it("adds up the download's progress, then restarts", async () => {
    const events: UpdateDownloadEvent[] = [
      { event: "Started", data: { contentLength: 300 } },
      { event: "Progress", data: { chunkLength: 120 } },
      { event: "Progress", data: { chunkLength: 180 } },
      { event: "Finished" },
    ];
    const client = fakeClient({ check: async () => fakeUpdate("0.2.0", events) });
    const store = createUpdaterStore(client);
    const seen: string[] = [];
    store.subscribe((state) => seen.push(`${state.status} ${state.downloadedBytes}/${state.totalBytes}`));

    await store.getState().installAndRelaunch();
    expect(client.relaunch).not.toHaveBeenCalled(); // nothing pending yet

    await store.getState().checkForUpdate();
    seen.length = 0;
    await store.getState().installAndRelaunch();
    expect(seen).toEqual(["downloading 0/null", "downloading 0/300", "downloading 120/300", "downloading 300/300"]);
    expect(client.relaunch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the download fails with a shell text", "The update package failed its signature check: bad", false,
      "The update package failed its signature check: bad"],
    ["the download fails without a message", {}, false, INSTALL_FAILED_MESSAGE],
    ["the restart fails", undefined, true, INSTALL_FAILED_MESSAGE],
  ])("reports an error when %s", async (_, failure, relaunchFails, message) => {
    const client = fakeClient({
      check: async () => fakeUpdate("0.2.0", [], failure),
      relaunch: relaunchFails ? () => Promise.reject(new Error("")) : vi.fn(async () => {}),
    });
    const store = createUpdaterStore(client);
    await store.getState().checkForUpdate();
    await store.getState().installAndRelaunch();
    expect(store.getState()).toMatchObject({ status: "error", error: message });
    if (!relaunchFails) expect(client.relaunch).not.toHaveBeenCalled();
  });
});

describe("useSilentUpdateCheck", () => {
  it("checks silently 4 s after mounting, and not at all when unmounted before", async () => {
    vi.useFakeTimers();
    const client = fakeClient({ isDesktopShell: () => false });
    const check = vi.fn(async () => {});
    const store = { getState: () => ({ ...createUpdaterStore(client).getState(), checkForUpdate: check }) };

    const first = renderHook(() => useSilentUpdateCheck(store));
    await act(async () => vi.advanceTimersByTime(SILENT_CHECK_DELAY_MS - 1));
    expect(check).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(check).toHaveBeenCalledWith({ silent: true });
    first.unmount();

    const second = renderHook(() => useSilentUpdateCheck(store));
    second.unmount();
    await act(async () => vi.advanceTimersByTime(SILENT_CHECK_DELAY_MS));
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe("shellUpdaterClient", () => {
  it("drives the shell's updater, application and process services in order", async () => {
    const channels = new Map<number, (message: unknown) => void>();
    const callbacks: Callbacks = {
      register: (callback) => (channels.set(channels.size + 1, callback), channels.size),
      release: (id) => channels.delete(id),
    };
    const calls: string[] = [];
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push(cmd);
      switch (cmd) {
        case "plugin:updater|check":
          return { rid: 3, currentVersion: "0.1.0", version: "0.2.0", date: null, body: "Notes", rawJson: {} };
        case "plugin:app|version":
          return "0.1.0";
        case "plugin:updater|download_and_install": {
          expect(args).toMatchObject({ rid: 3 });
          const channel = channels.get(args!.onEvent as number)!;
          channel({ event: "Started", data: { contentLength: 8 } });
          channel({ event: "Progress", data: { chunkLength: 8 } });
          channel({ event: "Finished" });
          return null;
        }
        default:
          return null;
      }
    }) as Invoke;
    const store = createUpdaterStore(
      shellUpdaterClient({
        isDesktopShell: () => true,
        updater: createUpdaterApi(invoke, callbacks),
        app: createAppApi(invoke),
        process: createProcessApi(invoke),
      }),
    );

    await store.getState().checkForUpdate();
    expect(store.getState()).toMatchObject({ status: "available", latestVersion: "0.2.0", releaseNotes: "Notes" });
    await store.getState().installAndRelaunch();
    expect(store.getState()).toMatchObject({ downloadedBytes: 8, totalBytes: 8 });
    expect(calls.slice(-2)).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });
});
