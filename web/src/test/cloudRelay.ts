// The page's way to the cloud in component tests: the web UI's own client, whose fetch goes to the fake
// cloud on loopback, or fails as the web engine fails a fetch that reached no server while the test has
// cut it ("Load failed", as WebKit says).
import { vi } from "vitest";
import { createLoadRetryPolicy } from "../api/loadRetry";
import { FakeCloud, type FakeCloudSeed } from "../../tests/fake-cloud/fakeCloud";
import { startFakeCloudServer, type RunningFakeCloud } from "../../tests/fake-cloud/server";

export interface CloudRelay {
  fake: FakeCloud;
  /** Calls fail as a fetch that reached no server while this is true. */
  cut: boolean;
  /** The calls that reached the fake cloud, by method, in order. */
  reached: string[];
  close(): Promise<void>;
}

/** Starts the fake cloud with `seed` and puts the relay in the page's fetch; `close` takes both away. */
export async function startCloudRelay(seed: FakeCloudSeed): Promise<CloudRelay> {
  const fake = new FakeCloud();
  fake.seed(seed);
  const cloud: RunningFakeCloud = await startFakeCloudServer(fake);
  const relay: CloudRelay = {
    fake,
    cut: false,
    reached: [],
    close: async () => {
      vi.unstubAllGlobals();
      await cloud.close();
    },
  };
  const send = globalThis.fetch;
  vi.stubGlobal("fetch", (input: string | URL | Request, init?: RequestInit) => {
    const url = new URL(input instanceof Request ? input.url : String(input));
    if (relay.cut) return Promise.reject(new TypeError("Load failed"));
    relay.reached.push(url.pathname.split("/").pop() ?? "");
    return send(cloud.url + url.pathname + url.search, init);
  });
  return relay;
}

/** The pages' retry policy on timers the test fires: `fire` runs the next try planned and not dropped. */
export function manualRetryPolicy() {
  const planned: { ms: number; run: () => void; state: "waiting" | "ran" | "dropped" }[] = [];
  const policy = createLoadRetryPolicy({
    setTimeout: (run, ms) => planned.push({ ms, run, state: "waiting" }) - 1,
    clearTimeout: (id) => {
      const entry = planned[id as number];
      if (entry.state === "waiting") entry.state = "dropped";
    },
  });
  return {
    policy,
    /** The tries planned and not run or dropped yet. */
    waiting: () => planned.filter((entry) => entry.state === "waiting").length,
    fire: () => {
      const next = planned.find((entry) => entry.state === "waiting");
      if (!next) throw new Error("no try is planned");
      next.state = "ran";
      next.run();
    },
  };
}
