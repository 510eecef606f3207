import { create } from "@bufbuild/protobuf";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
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
  afterEach(cleanup);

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
