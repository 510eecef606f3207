// The hooks of the main layout: the rail badge and the folder loop, with a fake service and a folder in memory.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { computeFolderRevision } from "../folder/folderState";
import type { LoopLink } from "../folder/folderLoop";
import type { HealthLink } from "../health/health";
import { useLocalFolderAutoSync } from "./folderLoopHook";
import { useSyncHealthBanner, type SyncHealthAnswer } from "../health/healthQuery";
import { memoryFolder } from "../testing/testFolder";

const org = "o1";
const workspace = "8c1d7a52-2b0e-4c43-9d6b-4d0d3a1f5e61";
const device = "0b6c3f1e-8a4d-4c8e-9f00-1234567890ab";
const files = { "ombrelan.yaml": "name: Shop\n" };

function folderLink(extra: Partial<HealthLink & LoopLink> = {}): HealthLink & LoopLink {
  return {
    id: "l1", organizationId: org, workspaceId: workspace, collectionId: "c1", provider: "local",
    repoOwner: device, repoName: "/home/ann/api", branch: "", basePath: "",
    baseRevision: computeFolderRevision(files), remoteRevision: "", behind: false, localAutoPush: false,
    includeEnvironments: false, environmentGroupIds: [], syncedEnvironmentGroupIds: [], webhookEnabled: false,
    scheduleMinutes: 0, scheduleLastError: "", scheduleFailing: false, configState: "", pullRequestBranch: "",
    localDeviceName: "ann-laptop", ...extra,
  };
}

function harness(answer: SyncHealthAnswer | Error) {
  const queryClient = new QueryClient();
  const io = memoryFolder({ ".ombrelan/local/device": `${device}\n`, ...files });
  const client = {
    listSyncHealth: vi.fn(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    }),
    reportLocalSync: vi.fn(async () => ({})),
  };
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
  );
  return { queryClient, io, client, wrapper };
}

describe("rail badge", () => {
  it("shows the summary when a link needs the user and nothing for a browser-only workspace", async () => {
    const h = harness({ links: [{ link: folderLink({ behind: true }), collectionName: "Shop", openConflicts: 0 }], failingChannels: [] });
    const { result } = renderHook(() => useSyncHealthBanner(h.client, org, workspace), { wrapper: h.wrapper });
    await vi.waitFor(() =>
      expect(result.current).toEqual({ level: "behind", title: "Git sync: 1 collection has new commits to pull. See Settings, Sync." }),
    );
    const local = renderHook(() => useSyncHealthBanner(h.client, org, "local-1"), { wrapper: h.wrapper });
    expect(local.result.current).toBeNull();
    expect(h.client.listSyncHealth).toHaveBeenCalledTimes(1);
  });

  it("stays off when the health cannot be fetched", async () => {
    const h = harness(new Error("down"));
    const { result } = renderHook(() => useSyncHealthBanner(h.client, org, workspace), { wrapper: h.wrapper });
    await vi.waitFor(() => expect(h.client.listSyncHealth).toHaveBeenCalled());
    expect(result.current).toBeNull();
  });
});

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("folder loop", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("passes every 4 seconds while visible, reports a stable change and refreshes the sync answers", async () => {
    const h = harness({ links: [{ link: folderLink(), collectionName: "Shop", openConflicts: 0 }], failingChannels: [] });
    const deps = { client: h.client, desktop: () => true, ioFor: () => h.io };
    const { unmount } = renderHook(() => useLocalFolderAutoSync(deps, org, workspace), { wrapper: h.wrapper });
    await tick(0);
    h.io.files.set("extra.request.yaml", "x\n");
    const invalidate = vi.spyOn(h.queryClient, "invalidateQueries");

    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await tick(8000);
    expect(h.client.reportLocalSync).not.toHaveBeenCalled();
    hidden.mockRestore();

    await tick(4000); // first sight of the new revision
    expect(h.client.reportLocalSync).not.toHaveBeenCalled();
    await tick(4000);
    expect(h.client.reportLocalSync).toHaveBeenCalledTimes(1);
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ["collectionsync", "link", "c1"] });

    unmount();
    h.io.files.set("extra.request.yaml", "y\n");
    await tick(20000);
    expect(h.client.reportLocalSync).toHaveBeenCalledTimes(1);
  });

  it("marks automatic-writing links dirty when the workspace's data is saved", async () => {
    const h = harness({ links: [{ link: folderLink({ localAutoPush: true }), collectionName: "Shop", openConflicts: 0 }], failingChannels: [] });
    const autoPush = vi.fn(async () => false);
    const deps = { client: h.client, desktop: () => true, ioFor: () => h.io, autoPush };
    renderHook(() => useLocalFolderAutoSync(deps, org, workspace), { wrapper: h.wrapper });
    await tick(12000);
    expect(autoPush).toHaveBeenCalledTimes(1);

    act(() => h.queryClient.setQueryData(["collectionsync", "other"], 1));
    await tick(8000);
    expect(autoPush).toHaveBeenCalledTimes(1);
    act(() => h.queryClient.setQueryData(["ombrelan", "collections", org], []));
    await tick(4000);
    expect(autoPush).toHaveBeenCalledTimes(2);
  });

  it("does nothing outside the desktop app", async () => {
    const h = harness({ links: [{ link: folderLink(), collectionName: "Shop", openConflicts: 0 }], failingChannels: [] });
    const deps = { client: h.client, desktop: () => false, ioFor: vi.fn(() => h.io) };
    renderHook(() => useLocalFolderAutoSync(deps, org, workspace), { wrapper: h.wrapper });
    await tick(10000);
    expect(h.client.listSyncHealth).not.toHaveBeenCalled();
    expect(deps.ioFor).not.toHaveBeenCalled();
  });
});
