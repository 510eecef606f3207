import { afterEach, beforeEach, expect, test } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useAuthStore } from "../api/session";
import { useAppStore } from "./appStore";
import { FrameHooksContext, type FrameHooks, type SyncHealthBadge } from "./frameHooks";
import { MainLayout } from "./MainLayout";
import { moduleFromPath } from "./modules";

const ORG = "org-7";
const WS1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

function hooks(badge: SyncHealthBadge | null) {
  const seen: { sync: [string, string][]; banner: [string, string][] } = { sync: [], banner: [] };
  const value: FrameHooks = {
    useLocalFolderAutoSync: (org, ws) => void seen.sync.push([org, ws]),
    useSyncHealthBanner: (org, ws) => {
      seen.banner.push([org, ws]);
      return badge;
    },
  };
  return { value, seen };
}

function renderLayout(badge: SyncHealthBadge | null) {
  const h = hooks(badge);
  render(
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
      <FrameHooksContext.Provider value={h.value}>
        <MainLayout />
      </FrameHooksContext.Provider>
    </QueryClientProvider>,
  );
  return h.seen;
}

beforeEach(() => {
  window.history.replaceState(null, "", "/collections");
  useAuthStore.setState({ session: { accessToken: "t", expiresAt: "", userId: "u", organizationId: ORG } });
  useAppStore.setState({
    activeWorkspaceId: "",
    workspaces: [
      { id: WS1, name: "Team", organizationId: ORG },
      { id: "local-2", name: "Mine", organizationId: "" },
    ],
  });
});
afterEach(cleanup);

test("the sync-health answer is a status badge on the Collections entry", async () => {
  const seen = renderLayout({ level: "warning", title: "A linked folder needs attention. See Settings, Sync." });
  const badge = screen.getByRole("status");
  expect(badge.className).toBe("rail-item-badge");
  expect(badge.dataset.level).toBe("warning");
  expect(badge.getAttribute("title")).toBe("A linked folder needs attention. See Settings, Sync.");
  expect(screen.getByLabelText("A linked folder needs attention. See Settings, Sync.")).toBe(badge);
  expect(badge.closest("button")?.textContent).toBe("Collections");
  // Mounted with the session's organization and, with none active, the first workspace.
  expect(seen.sync.at(-1)).toEqual([ORG, WS1]);
  expect(seen.banner.at(-1)).toEqual([ORG, WS1]);
  // The page and the sync dialog it brings are loaded on first use: slow on a busy machine.
  expect(await screen.findByRole("heading", { name: "Collections" }, { timeout: 30_000 })).toBeTruthy();
}, 60_000);

test("no badge without an answer; without a session or workspaces the hooks get empty ids", () => {
  useAuthStore.setState({ session: null });
  useAppStore.setState({ activeWorkspaceId: "", workspaces: [] });
  const seen = renderLayout(null);
  expect(screen.queryByRole("status")).toBeNull();
  expect(seen.banner.at(-1)).toEqual(["", ""]);
});

test("a rail entry opens its module and the URL follows", async () => {
  // Signed out, so the Settings page asks the cloud server for nothing.
  useAuthStore.setState({ session: null });
  renderLayout(null);
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Settings" })));
  expect(window.location.pathname).toBe("/settings");
  // The page is loaded on first use; a busy machine may take a few seconds.
  expect(await screen.findByRole("heading", { name: "Settings" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
});

test.each([
  ["/", "home"],
  ["/flows", "flows"],
  ["/tests/suite-1", "tests"],
  [`/workspaces/${WS1}/collections/c1`, "collections"],
  ["/printers", "home"],
  ["/settings?tab=sync", "settings"],
])("path %s shows module %s", (path, module) => {
  expect(moduleFromPath(path)).toBe(module);
});
