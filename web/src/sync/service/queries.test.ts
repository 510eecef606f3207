import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";

import { invalidateSyncQueries } from "./queries";

describe("invalidateSyncQueries", () => {
  it("marks the health and the collection's own sync answers stale, and nothing else", async () => {
    const client = new QueryClient();
    const keys = [
      ["collectionsync", "health", "o1", "w1"],
      ["collectionsync", "link", "c1"],
      ["collectionsync", "history", "c1", "page", 2],
      ["collectionsync", "plan", "c1"],
      ["collectionsync", "plan", "c2"],
      ["collectionsync", "local-folder", "l1"],
      ["ombrelan", "collections", "o1"],
    ];
    for (const key of keys) client.setQueryData(key, 1);
    await invalidateSyncQueries(client, "c1");
    expect(keys.map((key) => client.getQueryState(key)?.isInvalidated)).toEqual([true, true, true, true, false, false, false]);
  });
});
