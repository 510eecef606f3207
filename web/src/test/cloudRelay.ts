// The page's way to the cloud in component tests: the web UI's own client, whose fetch goes to the fake
// cloud on loopback, or fails as the web engine fails a fetch that reached no server while the test has
// cut it ("Load failed", as WebKit says).
import { vi } from "vitest";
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

