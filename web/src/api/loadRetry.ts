// How a page loads again what it could not load from the cloud: by itself, further and further apart,
// while the failure may pass (the cloud not reached, busy or failing for now), and at once when the
// user asks. The policy is made by the application's root with its query client and handed to the
// pages in context; what a failed load has tried so far lives with the page that shows the failure and
// goes with it.

import { createContext, useContext, useEffect, useRef, useState } from "react";
import type { UseQueryResult } from "@tanstack/react-query";
import { Code, ConnectError } from "@connectrpc/connect";

export interface LoadRetryPolicy {
  /** Whether a load that failed so tries again by itself. */
  passes(error: unknown): boolean;
  /** How long to wait before the `attempt`th try by itself (from 1). */
  delayMs(attempt: number): number;
  /** Runs `retry` once `ms` have passed; gives the call that cancels it. */
  schedule(ms: number, retry: () => void): () => void;
}

/** The waits before the first tries by itself; every later one waits as long as the last. */
export const LOAD_RETRY_DELAYS_MS: readonly number[] = [2_000, 4_000, 8_000, 16_000, 30_000];

/**
 * Failures that may pass: the cloud not reached (the client reports the web engine's failure as
 * Unknown), or the server busy, out of time or failing for now. The others (signed out, no right, not
 * there, a request it refuses) stay as they are until something changes: those are tried again only
 * when the user asks.
 */
const PASSING_CODES: ReadonlySet<Code> = new Set([
  Code.Unknown,
  Code.Unavailable,
  Code.DeadlineExceeded,
  Code.ResourceExhausted,
  Code.Aborted,
  Code.Internal,
]);

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const pageTimers: Timers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof globalThis.setTimeout>),
};

/** The policy of the web UI's pages: the waits above, on the page's timers (or those given). */
export function createLoadRetryPolicy(timers: Timers = pageTimers, delays: readonly number[] = LOAD_RETRY_DELAYS_MS): LoadRetryPolicy {
  return {
    passes: (error) => error instanceof ConnectError && PASSING_CODES.has(error.code),
    delayMs: (attempt) => delays[Math.min(Math.max(attempt, 1), delays.length) - 1],
    schedule(ms, retry) {
      const id = timers.setTimeout(retry, ms);
      return () => timers.clearTimeout(id);
    },
  };
}

/** The pages' policy; without one a failed load is tried again only when the user asks. */
export const LoadRetryContext = createContext<LoadRetryPolicy | null>(null);

/** A page's load of what it shows: one query or several that it needs together. */
export interface PageLoad {
  /**
   * Why it could not be loaded: the first failure of its queries, kept while they are fetched again
   * (a query that failed is pending again while it tries), until all of them are loaded; else null.
   */
  error: unknown;
  /** A query is on its way (a first load, or a try again), or waits for the network to fetch. */
  fetching: boolean;
  /** A try by itself is planned or on its way: the page loads again once the cloud answers. */
  automatic: boolean;
  /** Fetches again, now, the queries that failed; a try planned for later is dropped for it. */
  tryAgain: () => void;
}

/**
 * The load of a page's queries, tried again by itself while the page is shown and the failure may
 * pass, as the policy in context says: each try waits longer than the one before, none is planned
 * while one is on its way, and none outlives the page (it is left, or everything loaded). A try the
 * user asks for counts for nothing: the next one by itself waits as long as it would have.
 */
export function usePageLoad(...queries: readonly UseQueryResult<unknown>[]): PageLoad {
  const policy = useContext(LoadRetryContext);
  const failed = queries.filter((query) => query.isError);
  const current = failed.length > 0 ? failed[0].error : null;
  const fetching = queries.some((query) => query.isFetching || query.isPaused);
  // The failure shown until everything is loaded (or nothing is fetched any more), and the tries by
  // itself made since it first failed.
  const [shown, setShown] = useState<{ error: unknown; attempt: number } | null>(null);
  if (current !== null && current !== shown?.error) setShown({ error: current, attempt: shown?.attempt ?? 0 });
  else if (current === null && !fetching && shown !== null) setShown(null);
  const error = current ?? (fetching ? (shown?.error ?? null) : null);
  const automatic = policy !== null && error !== null && policy.passes(error);
  // Fetches again what failed (each query once, a fetch on its way not started again).
  const refetch = useRef<() => void>(() => {});
  useEffect(() => {
    refetch.current = () => {
      for (const query of failed) void query.refetch({ cancelRefetch: false });
    };
  });
  const planned = automatic && current !== null && !fetching;
  const attempt = shown?.attempt ?? 0;
  // Each press of Try again drops the try planned before it.
  const [pressed, setPressed] = useState(0);
  useEffect(() => {
    if (!planned || !policy) return;
    return policy.schedule(policy.delayMs(attempt + 1), () => {
      setShown((last) => last && { ...last, attempt: last.attempt + 1 });
      refetch.current();
    });
  }, [planned, attempt, policy, pressed]);
  const tryAgain = () => {
    setPressed((count) => count + 1);
    refetch.current();
  };
  return { error, fetching, automatic, tryAgain };
}
