import { lazy, useEffect, type ComponentType } from "react";
import { afterEach, beforeEach, expect, test } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useAuthStore } from "../api/session";
import { useAppStore } from "./appStore";
import { FrameSyncContext, type FrameSyncProps, type SyncHealthBadge } from "../ui/frameSyncSlot";
import { MainLayout } from "./MainLayout";
import { moduleFromPath } from "./modules";

const ORG = "org-7";
const WS1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

function fakeFrameSync(badge: SyncHealthBadge | null) {
  const seen: [string, string][] = [];
  function FrameSync({ organizationId, workspaceId, onBadge }: FrameSyncProps) {
    seen.push([organizationId, workspaceId]);
    useEffect(() => onBadge(badge), [onBadge]);
    return null;
  }
  return { FrameSync, seen };
}

function renderLayout(badge: SyncHealthBadge | null, frameSync: ComponentType<FrameSyncProps> | null = null) {
  const { FrameSync, seen } = fakeFrameSync(badge);
  render(
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
      <FrameSyncContext.Provider value={frameSync ?? FrameSync}>
        <MainLayout />
      </FrameSyncContext.Provider>
    </QueryClientProvider>,
  );
  return seen;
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
  expect(seen.at(-1)).toEqual([ORG, WS1]);
  // The page and the sync dialog it brings are loaded on first use: slow on a busy machine.
  expect(await screen.findByRole("heading", { name: "Collections" }, { timeout: 30_000 })).toBeTruthy();
}, 60_000);

test("no badge without an answer; without a session or workspaces the frame's sync gets empty ids", () => {
  useAuthStore.setState({ session: null });
  useAppStore.setState({ activeWorkspaceId: "", workspaces: [] });
  const seen = renderLayout(null);
  expect(screen.queryByRole("status")).toBeNull();
  expect(seen.at(-1)).toEqual(["", ""]);
});

test("the layout shows before a lazily loaded frame's sync arrives, and its badge follows", async () => {
  const { FrameSync, seen } = fakeFrameSync({ level: "error", title: "Git sync: a link failed. See Settings, Sync." });
  let arrive!: () => void;
  const chunk = new Promise<{ default: typeof FrameSync }>((resolve) => (arrive = () => resolve({ default: FrameSync })));
  renderLayout(null, lazy(() => chunk));
  expect(screen.getByRole("button", { name: "Collections" })).toBeTruthy();
  expect(screen.queryByRole("status")).toBeNull();
  expect(seen).toEqual([]);
  await act(async () => arrive());
  expect((await screen.findByRole("status")).dataset.level).toBe("error");
  expect(seen.at(-1)).toEqual([ORG, WS1]);
});

test("when the frame's sync fails to load, the layout and its page stay, with the fault shown", async () => {
  window.history.pushState(null, "", "/");
  const failed = Promise.reject(new Error("Failed to fetch dynamically imported module"));
  failed.catch(() => {});
  renderLayout(null, lazy(() => failed));
  expect(
    await screen.findByText("Collection sync stopped because of an error: Failed to fetch dynamically imported module"),
  ).toBeTruthy();
  expect(screen.getByRole("button", { name: "Collections" })).toBeTruthy();
  expect(screen.getByRole("heading", { name: "Home" })).toBeTruthy();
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
  // Its Sync tab says why it is empty.
  expect(screen.getByText("Sign in to see how the collections of your workspaces are synced.")).toBeTruthy();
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
