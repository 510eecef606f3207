import { QueryClient } from "@tanstack/react-query";
import { Code, ConnectError } from "@connectrpc/connect";

export const QUERY_STALE_MS = 30_000;
export const QUERY_GC_MS = 5 * 60_000;

/** One retry, except for an answer that says the session is not valid. */
export function retryOnce(failureCount: number, error: unknown): boolean {
  if (error instanceof ConnectError && error.code === Code.Unauthenticated) return false;
  return failureCount < 1;
}

/** The server-state cache of the web UI, with its defaults for every query. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: QUERY_STALE_MS,
        gcTime: QUERY_GC_MS,
        retry: retryOnce,
        refetchOnWindowFocus: false,
      },
    },
  });
}
