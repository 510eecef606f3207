// Every page that loads from the cloud, with the cloud cut by the relay and given back: the page's own
// sentence (never the web engine's words), "Try again", and the page loaded again by itself or on the
// press, without being left.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LoadRetryContext } from "../../api/loadRetry";
import { CollectionList } from "../../collections/CollectionList";
import { CollectionView } from "../../collections/CollectionView";
import { RequestView } from "../../collections/RequestView";
import { SuiteEditor } from "../../suites/SuiteEditor";
import { SyncSettingsTab } from "../../sync/health/SyncSettingsTab";
import { LOADS_BY_ITSELF_TEXT } from "../../ui/LoadFailure";
import { startCloudRelay, type CloudRelay } from "../../test/cloudRelay";
import { manualRetryPolicy } from "../../test/manualRetry";

const ORG = "org-1";
const WS = "0f8fad5b-d9cb-469f-a165-70867728950e";

let relay: CloudRelay;
beforeEach(async () => {
  relay = await startCloudRelay({
    collections: [{ id: "c1", organizationId: ORG, workspaceId: WS, name: "Shop" }],
    folders: [{ id: "f1", organizationId: ORG, collectionId: "c1", name: "Orders", sortOrder: 1 }],
    requests: [{ id: "r1", organizationId: ORG, collectionId: "c1", folderId: "f1", name: "List orders", method: "GET", url: "/orders", protocol: 1 }],
  });
});
afterEach(async () => {
  cleanup();
  await relay.close();
});

const pages: [name: string, page: ReactNode, sentence: string, loaded: string][] = [
  ["Collections", <CollectionList organizationId={ORG} workspaceId={WS} />, "Could not load the collections.", "Shop"],
  ["a collection", <CollectionView organizationId={ORG} workspaceId={WS} collectionId="c1" />, "Could not load the collection.", "Orders"],
  ["a request", <RequestView organizationId={ORG} workspaceId={WS} requestId="r1" />, "Could not load the request.", "List orders: only gRPC requests open here."],
  ["Tests", <SuiteEditor organizationId={ORG} workspaceId={WS} />, "Could not load the collections.", "Add to suite"],
  ["Settings", <SyncSettingsTab organizationId={ORG} workspaces={[{ id: WS, name: "Team" }]} activeWorkspaceId={WS} />, "Sync health is unavailable.", "No collection of this workspace is linked yet. Link one with the Git sync button of the collection, or open a repository that has sync settings."],
];

describe.each(pages)("the %s page with the cloud cut", (_, page, sentence, loaded) => {
  it.each([
    ["by itself once the cloud answers", "by itself"],
    ["on Try again", "Try again"],
  ])("says so in its words, and loads %s", async (__, how) => {
    relay.cut = true;
    const retry = manualRetryPolicy();
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <LoadRetryContext.Provider value={retry.policy}>{page}</LoadRetryContext.Provider>
      </QueryClientProvider>,
    );
    expect((await screen.findByRole("alert")).textContent).toBe(sentence);
    expect(document.body.textContent).not.toContain("Load failed");
    expect(screen.getByText(LOADS_BY_ITSELF_TEXT)).toBeTruthy();
    expect(retry.waiting()).toBe(1);
    relay.cut = false;
    if (how === "by itself") await act(async () => retry.fire());
    else fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText(loaded);
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(retry.waiting()).toBe(0);
  });
});
