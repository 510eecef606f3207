import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { MainLayout } from "./MainLayout";
import { useUpdaterStore } from "./updaterStore";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__OMBRELAN__;
});

test("in the desktop shell the main layout checks for updates silently 4 s after it mounts", async () => {
  vi.useFakeTimers();
  const calls: string[] = [];
  window.__OMBRELAN__ = {
    invoke: async (cmd: string) => {
      calls.push(cmd);
      if (cmd === "plugin:app|version") return "0.1.0";
      if (cmd === "plugin:updater|check") {
        return { rid: 1, currentVersion: "0.1.0", version: "0.2.0", date: null, body: "Notes", rawJson: {} };
      }
      return null;
    },
    transformCallback: () => 1,
    unregisterCallback: () => {},
    runCallback: () => {},
  };

  render(<MainLayout />);
  await act(async () => vi.advanceTimersByTime(3999));
  expect(calls.filter((c) => c.startsWith("plugin:updater"))).toEqual([]);
  await act(async () => vi.advanceTimersByTime(1));
  expect(calls).toContain("plugin:updater|check");
  expect(calls).toContain("plugin:app|version");
  expect(useUpdaterStore.getState()).toMatchObject({ status: "available", latestVersion: "0.2.0" });
});
