// Cached sync answers of the web UI (query keys beginning "collectionsync").

import type { QueryClient } from "@tanstack/react-query";

/**
 * Marks the sync health and the collection's link, history and plan (and every key below them) as stale,
 * so that open views fetch them again; resolves when all four are done.
 */
export async function invalidateSyncQueries(queryClient: QueryClient, collectionId: string): Promise<void> {
  await Promise.all(
    [
      ["collectionsync", "health"],
      ["collectionsync", "link", collectionId],
      ["collectionsync", "history", collectionId],
      ["collectionsync", "plan", collectionId],
    ].map((queryKey) => queryClient.invalidateQueries({ queryKey })),
  );
}
