import { expect, test } from "vitest";
import { Code, ConnectError } from "@connectrpc/connect";
import { createQueryClient } from "./queryClient";

test("queries: fresh 30 s, kept 5 minutes, no refetch on focus, one retry unless unauthenticated", () => {
  const defaults = createQueryClient().getDefaultOptions().queries!;
  expect([defaults.staleTime, defaults.gcTime, defaults.refetchOnWindowFocus]).toEqual([30_000, 300_000, false]);
  const retry = defaults.retry as (count: number, error: unknown) => boolean;
  expect(retry(0, new ConnectError("down", Code.Unavailable))).toBe(true);
  expect(retry(1, new ConnectError("down", Code.Unavailable))).toBe(false);
  expect(retry(0, new ConnectError("who?", Code.Unauthenticated))).toBe(false);
  expect(retry(0, new Error("plain"))).toBe(true);
});
