import { create } from "@bufbuild/protobuf";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { LoadRetryContext } from "../api/loadRetry";
import { WAITING_FOR_COLLECTIONS_TEXT } from "../ai/SuiteAiPanel";
import { startCloudRelay, type CloudRelay } from "../test/cloudRelay";
import { manualRetryPolicy } from "../test/manualRetry";
import { SuiteAiSession } from "../ai/suiteAiSession";
import { collectionsKey, foldersKey } from "../collections/queries";
import { CollectionSchema, RequestSchema } from "../gen/ombrelan/v1/ombrelan_pb";
import { createAssertion } from "../model/assertions";
import { settingsWithCheck, SuiteEditor } from "./SuiteEditor";
import { useSuiteStore } from "./suiteStore";
import { coverageRequestsKey } from "./suiteTree";

test("a check saved on a request follows its stored checks, every other member kept as stored", () => {
  const check = createAssertion({ expected: "201" });
  const stored = JSON.stringify({
    http: { assertions: [{ id: "old", source: "status", custom: true }], headers: [{ key: "A", value: "1" }] },
    grpc: { serviceName: "s" },
    extra: [1],
  });
  expect(JSON.parse(settingsWithCheck(stored, check))).toEqual({
    http: { assertions: [{ id: "old", source: "status", custom: true }, check], headers: [{ key: "A", value: "1" }] },
    grpc: { serviceName: "s" },
    extra: [1],
  });
  for (const empty of ["", "not json", "[1]", JSON.stringify({ http: { assertions: "x" } })])
    expect(JSON.parse(settingsWithCheck(empty, check)).http.assertions).toEqual([check]);
});

// The editor on the Tests page, the page left and opened again while "Keep all" runs. The collections
// come from the query cache (filled here, never fetched); each change of the run costs 4 ms of the
// run's clock, and the page draws a frame only when the test says so.
describe("Keep all on the Tests page", () => {
  const ORG = "org-1";
  const WS = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const requests = Array.from({ length: 12 }, (_, i) =>
    create(RequestSchema, { id: `r${i + 1}`, name: `Request ${i + 1}`, method: "GET", url: `/r/${i + 1}`, collectionId: "c1" }),
  );
  const seeded = (withTree: boolean) => {
    const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity, retry: false, queryFn: () => new Promise(() => {}) } } });
    const fill = () => {
      client.setQueryData(collectionsKey(ORG, WS), [create(CollectionSchema, { id: "c1", name: "Shop" })]);
      client.setQueryData(foldersKey("c1"), []);
      client.setQueryData(coverageRequestsKey("c1"), requests);
    };
    if (withTree) fill();
    return { client, fill };
  };
  const editor = (client: QueryClient) => (
    <QueryClientProvider client={client}>
      <SuiteEditor organizationId={ORG} workspaceId={WS} />
    </QueryClientProvider>
  );
  const stepIds = () => useSuiteStore.getState().draft.items.map((item) => item.requestId);

  let clock = 0;
  let frames: (() => void)[] = [];
  const drawFrames = async () => {
    while (frames.length > 0) await act(async () => frames.shift()!());
  };
  const initial = useSuiteStore.getState();
  beforeEach(() => {
    // The collections come from the cache: a load that goes out never comes back.
    vi.stubGlobal("fetch", () => new Promise(() => {}));
    clock = 0;
    frames = [];
    const session = new SuiteAiSession({ now: () => (clock += 2), frame: () => new Promise<boolean>((resolve) => frames.push(() => resolve(true))) });
    useSuiteStore.setState({ ...initial, ai: session }, true);
    session.show({
      summary: "Twelve steps",
      warnings: [],
      provider: "cloud",
      changes: requests.map((request) => ({ kind: "add_request", requestId: request.id })),
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  test.each([
    ["another page and back", true],
    ["another page, and back while the collections load again", false],
  ])("applies every chosen change once, in order, after %s", async (_, treeAtOnce) => {
    const first = render(editor(seeded(true).client));
    fireEvent.click(screen.getByRole("tab", { name: "AI" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep all (12)" }));
    // The choice is drawn, then some are applied; the Edit tab, and the run goes on while the steps show.
    fireEvent.click(screen.getByRole("tab", { name: "Edit" }));
    await act(async () => frames.shift()!());
    const early = stepIds().length;
    expect(early).toBeGreaterThan(0);
    expect(early).toBeLessThan(12);
    await act(async () => frames.shift()!());
    const before = stepIds().length;
    expect(before).toBeGreaterThan(early);
    // The page is left: the run waits, with the rest still chosen and on offer.
    first.unmount();
    await drawFrames();
    expect(stepIds()).toHaveLength(before);
    expect(useSuiteStore.getState().ai.offer()).toMatchObject({ keeping: true, paused: true });
    expect(useSuiteStore.getState().ai.offer().queued.size).toBe(12 - before);

    const { client, fill } = seeded(treeAtOnce);
    render(editor(client));
    if (!treeAtOnce) {
      // Not against collections it does not know yet: every request would look gone.
      await drawFrames();
      expect(stepIds()).toHaveLength(before);
      act(() => fill());
    }
    await waitFor(async () => {
      await drawFrames();
      expect(stepIds()).toEqual(requests.map((request) => request.id));
    });
    fireEvent.click(screen.getByRole("tab", { name: "AI" }));
    expect([...document.querySelectorAll<HTMLElement>(".tsb-ai-change")].map((row) => row.dataset.state)).toEqual(Array(12).fill("kept"));
  });
});

// "Keep all" pressed while the Tests page cannot load the collections (the cloud cut by the relay):
// the AI tab says the chosen changes wait for them, and the run goes on once they load, without the
// page being left; or the user skips them meanwhile.
describe("Keep all while the collections cannot be loaded", () => {
  const ORG = "org-1";
  const WS = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const ids = Array.from({ length: 12 }, (_, i) => `r${i + 1}`);
  let relay: CloudRelay;
  let frames: (() => void)[] = [];
  const initial = useSuiteStore.getState();
  beforeEach(async () => {
    relay = await startCloudRelay({
      collections: [{ id: "c1", organizationId: ORG, workspaceId: WS, name: "Shop" }],
      requests: ids.map((id, i) => ({ id, organizationId: ORG, collectionId: "c1", name: `Request ${i + 1}`, method: "GET", url: `/r/${i + 1}` })),
    });
    frames = [];
    let clock = 0;
    const session = new SuiteAiSession({ now: () => (clock += 2), frame: () => new Promise<boolean>((resolve) => frames.push(() => resolve(true))) });
    useSuiteStore.setState({ ...initial, ai: session }, true);
    session.show({ summary: "Twelve steps", warnings: [], provider: "cloud", changes: ids.map((requestId) => ({ kind: "add_request", requestId })) });
  });
  afterEach(async () => {
    cleanup();
    await relay.close();
  });

  const drawFrames = async () => {
    while (frames.length > 0) await act(async () => frames.shift()!());
  };
  const stepIds = () => useSuiteStore.getState().draft.items.map((item) => item.requestId);
  const states = () => [...document.querySelectorAll<HTMLElement>(".tsb-ai-change")].map((row) => row.dataset.state);
  const page = (retry: ReturnType<typeof manualRetryPolicy>) =>
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <LoadRetryContext.Provider value={retry.policy}>
          <SuiteEditor organizationId={ORG} workspaceId={WS} />
        </LoadRetryContext.Provider>
      </QueryClientProvider>,
    );

  const rows: [name: string, meanwhile: (t: { retry: ReturnType<typeof manualRetryPolicy>; view: ReturnType<typeof render> }) => Promise<void>, steps: string[], shown: string[]][] = [
    ["goes on once the collections load by themselves", async ({ retry }) => act(async () => retry.fire()), ids, Array(12).fill("kept")],
    [
      "goes on once Try again loads them",
      async () => {
        fireEvent.click(screen.getByRole("button", { name: "Try again" }));
      },
      ids,
      Array(12).fill("kept"),
    ],
    [
      "goes on after the page is left during a back-off and opened again",
      async ({ retry, view }) => {
        view.unmount();
        // Nothing more is asked of the cloud for a page that is gone.
        expect(retry.waiting()).toBe(0);
        const again = manualRetryPolicy();
        page(again);
        fireEvent.click(await screen.findByRole("tab", { name: "AI" }));
      },
      ids,
      Array(12).fill("kept"),
    ],
    [
      "applies nothing after Skip all while it waits",
      async ({ retry }) => {
        fireEvent.click(screen.getByRole("button", { name: "Skip all" }));
        expect(screen.queryByText(WAITING_FOR_COLLECTIONS_TEXT)).toBeNull();
        await act(async () => retry.fire());
        await screen.findByRole("button", { name: "Add to suite" });
      },
      [],
      Array(12).fill("skipped"),
    ],
  ];
  test("waits for collections from the cache that the page loads again as it opens, and goes on once they load", async () => {
    // Loaded once, then the page is left while nothing is chosen yet: the requests are marked changed.
    const retry = manualRetryPolicy();
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const at = (policy: ReturnType<typeof manualRetryPolicy>) =>
      render(
        <QueryClientProvider client={client}>
          <LoadRetryContext.Provider value={policy.policy}>
            <SuiteEditor organizationId={ORG} workspaceId={WS} />
          </LoadRetryContext.Provider>
        </QueryClientProvider>,
      );
    const first = at(retry);
    await screen.findByRole("button", { name: "Add to suite" });
    first.unmount();
    useSuiteStore.getState().ai.keep(ids.map((_, i) => i));
    await drawFrames();
    void client.invalidateQueries({ queryKey: coverageRequestsKey("c1") });
    // Opened again with the cloud cut: the cached requests are shown, but nothing is applied to them
    // while they load again; once that failed, the tab says what the changes wait for.
    relay.cut = true;
    const again = manualRetryPolicy();
    at(again);
    fireEvent.click(screen.getByRole("tab", { name: "AI" }));
    expect(screen.getByRole("status").textContent).toBe(WAITING_FOR_COLLECTIONS_TEXT);
    await screen.findByText("Could not load the collections.");
    await drawFrames();
    expect(stepIds()).toEqual([]);
    relay.cut = false;
    await act(async () => again.fire());
    await waitFor(async () => {
      await drawFrames();
      expect(stepIds()).toEqual(ids);
    });
    expect(screen.queryByText(WAITING_FOR_COLLECTIONS_TEXT)).toBeNull();
  });

  test.each(rows)("Keep all paused: %s", async (_, meanwhile, steps, shown) => {
    relay.cut = true;
    const retry = manualRetryPolicy();
    const view = page(retry);
    await screen.findByText("Could not load the collections.");
    expect(document.body.textContent).not.toContain("Load failed");
    fireEvent.click(screen.getByRole("tab", { name: "AI" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep all (12)" }));
    await drawFrames();
    // The tab tells why nothing is kept; every chosen change's Keep, Keep all and a new draft wait.
    expect(screen.getByRole("status").textContent).toBe(WAITING_FOR_COLLECTIONS_TEXT);
    expect((screen.getByRole("button", { name: "Keep all (12)" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getAllByRole("button", { name: "Keep" }).every((button) => (button as HTMLButtonElement).disabled)).toBe(true);
    expect(stepIds()).toEqual([]);
    expect(retry.waiting()).toBe(1);
    // The cloud answers again.
    relay.cut = false;
    await meanwhile({ retry, view });
    await waitFor(async () => {
      await drawFrames();
      expect(stepIds()).toEqual(steps);
      expect(states()).toEqual(shown);
    });
    expect(screen.queryByText(WAITING_FOR_COLLECTIONS_TEXT)).toBeNull();
    expect(useSuiteStore.getState().ai.offer()).toMatchObject({ keeping: false, paused: false });
  });
});
