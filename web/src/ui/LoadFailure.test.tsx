// A failed load of a page, walked through its states: the cloud cut and given back, tries by itself on
// timers the test fires, Try again pressed at any moment, the page left.
import { Code, ConnectError } from "@connectrpc/connect";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ErrorDetailSchema } from "../gen/errors/v1/errors_pb";
import { createLoadRetryPolicy, LOAD_RETRY_DELAYS_MS, LoadRetryContext, usePageLoad } from "../api/loadRetry";
import { manualRetryPolicy } from "../test/manualRetry";
import { LOADS_BY_ITSELF_TEXT, LoadFailure } from "./LoadFailure";

afterEach(cleanup);

type Cloud = "cut" | "up" | "refuses" | "held";
type Action = Cloud | "tick" | "press" | "leave";

/** The cloud's answers as the client reports them. */
const answerOf = (cloud: Exclude<Cloud, "held">) =>
  cloud === "up"
    ? Promise.resolve("Shop, Billing")
    : Promise.reject(
        cloud === "cut"
          ? ConnectError.from(new TypeError("Load failed"))
          : new ConnectError("permission denied", Code.PermissionDenied, undefined, [
              { desc: ErrorDetailSchema, value: { msg: "You may not see this workspace.", code: "", grpcStatus: "permission_denied" } },
            ]),
      );

function setup(cloud: Cloud, withPolicy = true) {
  // The policy's timers are the test's: a planned try runs when the test says so.
  const retry = manualRetryPolicy();
  const state = { cloud, fetches: 0, held: null as null | ((answer: Promise<string>) => void) };
  function Page() {
    const query = useQuery({
      queryKey: ["things"],
      retry: false,
      queryFn: () => {
        state.fetches += 1;
        if (state.cloud !== "held") return answerOf(state.cloud);
        return new Promise<string>((resolve, reject) => (state.held = (answer) => answer.then(resolve, reject)));
      },
    });
    const load = usePageLoad(query);
    if (load.error) return <LoadFailure load={load} sentence="Could not load the things." />;
    if (query.isPending) return <p>Loading the things…</p>;
    return <p>Things: {query.data}</p>;
  }
  const view = render(
    <QueryClientProvider client={new QueryClient()}>
      <LoadRetryContext.Provider value={withPolicy ? retry.policy : null}>
        <Page />
      </LoadRetryContext.Provider>
    </QueryClientProvider>,
  );
  const run = async (action: Action) => {
    if (action === "tick") {
      await act(async () => retry.fire());
    } else if (action === "press") {
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    } else if (action === "leave") {
      view.unmount();
    } else {
      state.cloud = action;
      // An answer held on its way comes as the cloud now is.
      const held = state.held;
      state.held = null;
      if (held && action !== "held") await act(async () => held(answerOf(action)));
    }
    // The query cache tells the page in a task of its own.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  };
  return { run, state, planned: retry.planned, waiting: retry.waiting };
}

const shown = () => document.body.textContent ?? "";

describe("a page whose load failed", () => {
  // Each row: the cloud at the start, then what happens, and what the page shows at the end; the waits
  // planned, in order (one dropped before it ran in brackets); how many times the page asked the cloud.
  const rows: [name: string, start: Cloud, actions: Action[], end: string, planned: string, fetches: number][] = [
    ["the cloud back: the try by itself loads it", "cut", ["up", "tick"], "Things: Shop, Billing", "2000", 2],
    ["failing again: each try waits longer, up to 30 s", "cut", ["tick", "tick", "tick", "tick", "tick", "tick"], "Could not load the things.", "2000 4000 8000 16000 30000 30000 30000", 7],
    ["Try again during a back-off: the planned try dropped, the next waits as long", "cut", ["tick", "press"], "Could not load the things.", "2000 [4000] 4000", 3],
    ["Try again during a back-off, the cloud back", "cut", ["tick", "up", "press"], "Things: Shop, Billing", "2000 [4000]", 3],
    ["the page left during a back-off: nothing more is asked", "cut", ["tick", "leave"], "", "2000 [4000]", 2],
    ["a refusal of the server's: its words, no try by itself", "refuses", [], "You may not see this workspace.", "", 1],
    ["a refusal, then Try again", "refuses", ["up", "press"], "Things: Shop, Billing", "", 2],
  ];
  it.each(rows)("%s", async (_, start, actions, end, planned, fetches) => {
    const t = setup(start);
    await screen.findByRole("button", { name: "Try again" });
    expect(shown()).toContain(start === "cut" ? "Could not load the things." : "You may not see this workspace.");
    // The web engine's words never show.
    expect(shown()).not.toContain("Load failed");
    expect(shown().includes(LOADS_BY_ITSELF_TEXT)).toBe(start === "cut");
    for (const action of actions) await t.run(action);
    await waitFor(() => expect(shown()).toContain(end));
    expect(t.planned()).toBe(planned);
    expect(t.state.fetches).toBe(fetches);
    // Once loaded, or once the page is gone, nothing stays planned.
    if (end !== "Could not load the things.") expect(t.waiting()).toBe(0);
  });

  it("while a try is on its way: Trying again…, disabled, nothing planned, the keyboard kept in the block", async () => {
    const t = setup("cut");
    const tryAgain = await screen.findByRole("button", { name: "Try again" });
    expect(t.waiting()).toBe(1);
    tryAgain.focus();
    await t.run("held");
    await t.run("press");
    const button = screen.getByRole("button", { name: "Trying again…" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(t.waiting()).toBe(0);
    expect(document.activeElement).toBe(document.querySelector(".load-failure"));
    // It fails again: the button takes the keyboard back, and a try by itself is planned again.
    await t.run("cut");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Try again" }));
    expect(t.planned()).toBe("[2000] 2000");
    await t.run("held");
    await t.run("press");
    await t.run("up");
    await screen.findByText("Things: Shop, Billing");
  });

  it("without a policy: the sentence and Try again, no try by itself", async () => {
    const t = setup("cut", false);
    await screen.findByRole("button", { name: "Try again" });
    expect(shown()).toContain("Could not load the things.");
    expect(shown()).not.toContain(LOADS_BY_ITSELF_TEXT);
    expect(t.planned()).toBe("");
    await t.run("up");
    await t.run("press");
    await screen.findByText("Things: Shop, Billing");
  });
});

describe("the pages' policy", () => {
  it.each([
    [ConnectError.from(new TypeError("Load failed")), true],
    [new ConnectError("busy", Code.Unavailable), true],
    [new ConnectError("slow", Code.DeadlineExceeded), true],
    [new ConnectError("oops", Code.Internal), true],
    [new ConnectError("who?", Code.Unauthenticated), false],
    [new ConnectError("no", Code.PermissionDenied), false],
    [new ConnectError("gone", Code.NotFound), false],
    [new Error("a fault of the page's"), false],
  ])("%s passes by itself: %s", (error, passes) => {
    expect(createLoadRetryPolicy().passes(error)).toBe(passes);
  });

  it("waits 2, 4, 8, 16 s, then 30 s each time", () => {
    const policy = createLoadRetryPolicy();
    expect([1, 2, 3, 4, 5, 6, 50].map(policy.delayMs)).toEqual([...LOAD_RETRY_DELAYS_MS, 30_000, 30_000]);
  });
});
