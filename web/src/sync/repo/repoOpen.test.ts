// @vitest-environment node
import { Code, ConnectError } from "@connectrpc/connect";
import { describe, expect, it } from "vitest";

import {
  matchRepoCollections,
  matchSummary,
  openErrorText,
  openOutcomeText,
  SyncOpenConfigError,
  type RepoOpenEntry,
  type RepoOpenResult,
} from "./repoOpen";

const entry = (name: string, extra: Partial<RepoOpenEntry> = {}): RepoOpenEntry => ({
  name,
  path: `collections/${name.toLowerCase()}`,
  id: "",
  environments: false,
  ...extra,
});

describe("matching a file's entries with the workspace's collections", () => {
  const shopId = "6f1c2b9a-0d3e-4a5b-8c7d-112233445566";

  it("matches by id, then by the only collection of that name, each collection once", () => {
    const items = matchRepoCollections(
      {
        collections: [
          entry("Renamed", { id: shopId }),
          entry("shop "), // the id-matched collection is taken already
          entry(" Billing"),
          entry("Users"),
          entry("Nowhere"),
          entry("Other", { id: "00000000-0000-4000-8000-000000000000" }),
        ],
      },
      [
        { id: shopId, name: "Shop" },
        { id: "b", name: "billing", linked: true },
        { id: "u1", name: "Users" },
        { id: "u2", name: " users" },
        { id: "o", name: "OTHER" },
      ],
    );
    expect(items.map((i) => [i.entry.name, i.action, i.collectionId])).toEqual([
      ["Renamed", "link", shopId],
      ["shop ", "create", ""],
      [" Billing", "linked", "b"],
      ["Users", "create", ""], // two collections of that name: none is chosen
      ["Nowhere", "create", ""],
      ["Other", "link", "o"], // an unknown id falls back to the name
    ]);
    expect(matchSummary(items)).toBe("2 to link, 3 new, 1 already linked");
    expect(matchSummary([])).toBe("no collections");
  });
});

describe("texts of an opening", () => {
  const result = (extra: Partial<RepoOpenResult>): RepoOpenResult => ({
    name: "Shop",
    path: "collections/shop",
    collectionId: "c1",
    outcome: "skipped",
    created: false,
    changes: 0,
    conflicts: 0,
    notes: [],
    error: "",
    ...extra,
  });

  it.each([
    [{ outcome: "pulled", changes: 1 }, "Shop: linked to /collections/shop and pulled (1 change)"],
    [{ outcome: "pulled", created: true, changes: 3, path: "" }, "Shop: created, linked to the repository root and pulled (3 changes)"],
    [{ outcome: "linked", created: true }, "Shop: created and linked to /collections/shop"],
    [{ outcome: "linked" }, "Shop: linked to /collections/shop"],
    [{ outcome: "conflicts", conflicts: 2 }, "Shop: linked to /collections/shop; 2 conflicts with the repository to settle in Git sync"],
    [{ outcome: "skipped" }, "Shop: already linked, left as it is"],
    [{ outcome: "failed", error: "" }, "Shop: failed: unknown error"],
    [{ outcome: "failed", error: "No access" }, "Shop: failed: No access"],
  ] as const)("%o", (extra, text) => {
    expect(openOutcomeText(result(extra))).toBe(text);
  });

  it("tells why a repository could not be read", () => {
    expect(openErrorText(new SyncOpenConfigError("acme/api lists nothing.", ["a: b"]))).toBe("acme/api lists nothing.");
    expect(openErrorText(new ConnectError("Repository not found", Code.NotFound))).toBe("Repository not found");
    expect(openErrorText(undefined)).toBe("The repository could not be read.");
  });
});
