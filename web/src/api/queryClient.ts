import { QueryClient } from "@tanstack/react-query";
import { Code, type ConnectError } from "@connectrpc/connect";

export const QUERY_STALE_MS = 30_000;
export const QUERY_GC_MS = 5 * 60_000;

/**
 * Known by its name and code, as the client library's own `instanceof` knows one from another copy of
 * it: the query client is made before the first frame, and the error class would bring the message
 * library into the page's first script.
 */
function isConnectError(error: unknown): error is ConnectError {
  return error instanceof Error && error.name === "ConnectError" && typeof (error as { code?: unknown }).code === "number";
}

/** One retry, except for an answer that says the session is not valid. */
export function retryOnce(failureCount: number, error: unknown): boolean {
  if (isConnectError(error) && error.code === Code.Unauthenticated) return false;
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
