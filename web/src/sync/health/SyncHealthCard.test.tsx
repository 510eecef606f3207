// The Sync overview card with a fake health answer.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { setFolderMissing } from "./healthQuery";
import { SyncHealthCard, SyncHealthCardContext, type CardEntry, type CardLink, type SyncHealthCardClient } from "./SyncHealthCard";

afterEach(cleanup);

const ws = "8c1d7a52-2b0e-4c43-9d6b-4d0d3a1f5e61";

function cardLink(extra: Partial<CardLink>): CardLink {
  return {
    id: "l", workspaceId: ws, collectionId: "c", provider: "github", repoOwner: "acme", repoName: "api", branch: "main",
    basePath: "", baseRevision: "r1", behind: false, webhookEnabled: false, scheduleMinutes: 0, scheduleLastError: "",
    scheduleFailing: false, configState: "valid", pullRequestBranch: "", localDeviceName: "", lastSyncedAt: "",
    configCheckedAt: "", autoPull: false, scheduleNextRunAt: "", scheduleLastRunAt: "", scheduleFailures: 0,
    pullRequestNumber: 0n, pullRequestUrl: "", localAutoPush: false, localCheckedAt: "", configError: "", ...extra,
  } as CardLink;
}

const entry = (name: string, link: Partial<CardLink>, extra: Partial<CardEntry> = {}): CardEntry => ({
  collectionName: name, openConflicts: 0, lastPushAt: "", lastPullAt: "", conflictsAt: "", link: cardLink(link), ...extra,
});

function mount(
  client: SyncHealthCardClient,
  workspaces = [{ id: ws, name: "Team" }],
  queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } }),
) {
  render(
    <QueryClientProvider client={queryClient}>
      <SyncHealthCardContext.Provider value={{ client, desktop: () => true }}>
        <SyncHealthCard organizationId="o1" workspaces={workspaces} activeWorkspaceId="" />
      </SyncHealthCardContext.Provider>
    </QueryClientProvider>,
  );
}

describe("Sync overview card", () => {
  it("sums up the links, lists failing channels and one row per link, most urgent first", async () => {
    const client: SyncHealthCardClient = {
      listSyncHealth: vi.fn(async () => ({
        links: [
          entry("Shop", { id: "a", collectionId: "shop", provider: "local", repoName: "/home/ann/api", localAutoPush: true }),
          entry("Billing", { id: "b", collectionId: "billing", baseRevision: "" }, { openConflicts: 2 }),
          entry("Users", { id: "c", collectionId: "users", scheduleMinutes: 60, scheduleLastError: "401", scheduleFailures: 1 }),
        ],
        failingChannels: [{ name: "ops", kind: "teams", error: "410 Gone", failedAt: "" }],
      })),
      checkSyncLinkNow: vi.fn(async () => ({ outcome: "moved", error: "" })),
    };
    mount(client);
    const summary = await screen.findByRole("status");
    expect(summary.getAttribute("data-level")).toBe("attention");
    expect(summary.textContent).toBe(
      "2 linked collections need attention, 1 notification channel does not deliver. 1 last check failed · 1 conflicts to settle · 1 in sync",
    );
    expect(document.querySelector(".sync-health-channels li")?.textContent).toBe("Microsoft Teams channel ops did not get its last message: 410 Gone");
    const rows = document.querySelectorAll(".sync-health-row");
    expect([...rows].map((row) => row.getAttribute("data-status"))).toEqual(["error", "conflicts", "ok"]);
    expect(rows[1].textContent).toContain("Conflicts to settle · 2 conflicts · Never synced");
    expect(within(rows[1] as HTMLElement).getByRole("link", { name: "Settle conflicts" }).getAttribute("href")).toBe(
      `/workspaces/${ws}/collections/billing?sync=1`,
    );
    expect(rows[2].textContent).toContain("Watched by the desktop app on its computer · written as changes are saved · Folder not checked yet");
    expect(within(rows[2] as HTMLElement).queryByRole("button")).toBeNull();

    fireEvent.click(within(rows[0] as HTMLElement).getByRole("button", { name: "Retry the check" }));
    expect(await screen.findByText("Checked: there are new commits to pull.")).toBeTruthy();
    expect(client.checkSyncLinkNow).toHaveBeenCalledWith({ collectionId: "users" });
    await vi.waitFor(() => expect(client.listSyncHealth).toHaveBeenCalledTimes(2));
  });

  it.each([
    [async () => ({ links: [], failingChannels: [] }), "No collection of this workspace is linked yet."],
    [async () => Promise.reject(new Error("")), "Sync health is unavailable."],
  ])("tells when there is nothing to show (%#)", async (listSyncHealth, text) => {
    mount({ listSyncHealth, checkSyncLinkNow: vi.fn() } as SyncHealthCardClient);
    expect(await screen.findByText(new RegExp(text.replace(".", "\\.")))).toBeTruthy();
  });

  it("has nothing to show without a workspace", () => {
    mount({ listSyncHealth: vi.fn(), checkSyncLinkNow: vi.fn() } as unknown as SyncHealthCardClient, []);
    expect(screen.getByText("No workspace yet.")).toBeTruthy();
  });

  it("shows a folder the folder loop found missing on this computer, and drops it once it is back", async () => {
    const client: SyncHealthCardClient = {
      listSyncHealth: vi.fn(async () => ({
        links: [
          entry("Shop", { id: "a", collectionId: "shop", provider: "local", repoName: "/media/ann/drive" }),
          entry("Users", { id: "b", collectionId: "users", webhookEnabled: true }),
        ],
        failingChannels: [],
      })),
      checkSyncLinkNow: vi.fn(),
    };
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    setFolderMissing(queryClient, "a", "The linked folder is missing.");
    mount(client, undefined, queryClient);
    const summary = await screen.findByRole("status");
    expect(summary.textContent).toBe("1 linked collection needs attention. 1 folder missing · 1 in sync");
    const rows = document.querySelectorAll(".sync-health-row");
    expect(rows[0].getAttribute("data-status")).toBe("missing");
    expect(rows[0].textContent).toContain("Folder missing · The linked folder is missing.");

    await act(async () => setFolderMissing(queryClient, "a", ""));
    await vi.waitFor(() => expect(summary.textContent).toBe("2 linked collections, nothing needs attention. 2 in sync"));
  });
});
