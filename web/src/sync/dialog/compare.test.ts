import { expect, test } from "vitest";
import { writeSyncFiles } from "../format/files";
import { request, snapshot } from "../testing/testSnapshots";
import type { SyncSnapshot } from "../format/types";
import { compareRevisions } from "./compare";

const filesOf = (value: SyncSnapshot) => ({
  files: Object.entries(writeSyncFiles(value).files).map(([path, content]) => ({ path, content })),
});
const none = { files: [{ path: "README.md", content: "not a collection" }] };

test("changes and the fields both branches set differently", () => {
  const base = snapshot({ requests: [request("r1", { url: "/main" }), request("r2")] });
  const head = snapshot({ requests: [request("r1", { url: "/feature" }), request("r3")] });
  const result = compareRevisions({ collectionId: "c1", base: filesOf(base), head: filesOf(head), environments: false });
  expect(result.baseEmpty || result.headEmpty).toBe(false);
  expect(result.changes.map((change) => `${change.change} ${change.id}`).sort()).toEqual([
    "added r3",
    "deleted r2",
    "modified r1",
  ]);
  expect(result.differences.map((difference) => [difference.id, difference.field, difference.ours, difference.theirs])).toEqual([
    ["r1", "url", "/main", "/feature"],
  ]);
});

test("an empty side stands for the other's collection record alone", () => {
  const head = snapshot({ requests: [request("r1")] });
  const result = compareRevisions({ collectionId: "c1", base: none, head: filesOf(head), environments: false });
  expect(result).toMatchObject({ baseEmpty: true, headEmpty: false, differences: [] });
  expect(result.changes.map((change) => `${change.change} ${change.entity}`)).toEqual(["added request"]);
  expect(compareRevisions({ collectionId: "c1", base: none, head: none, environments: false })).toEqual({
    changes: [],
    differences: [],
    baseEmpty: true,
    headEmpty: true,
  });
});
