import { describe, expect, it } from "vitest";

import { mergeRecordThreeWay, mergeSnapshots } from "./merge";
import { diffSnapshots, settingsFromJson, settingsToJson, toSyncSnapshot } from "../format/snapshot";
import { environment, folder, request, snapshot } from "../testing/testSnapshots";
import { mergeText } from "./textMerge";
import type { SyncRequest, SyncSnapshot } from "../format/types";
import { SyncPlanMemo } from "../format/planMemo";
import { deepFreeze } from "../format/values";

const withRequests = (...requests: SyncRequest[]): SyncSnapshot => snapshot({ requests });

describe("mergeText", () => {
  it.each([
    ["one side changed", "a\nb\n", "a\nB\n", "a\nb\n", "a\nB\n"],
    ["first and last line edited apart", "1\n2\n3\n4\n", "ONE\n2\n3\n4\n", "1\n2\n3\nFOUR\n", "ONE\n2\n3\nFOUR\n"],
    ["the same line added at the same place", "a\nc\n", "a\nb\nc\n", "a\nb\nc\nd\n", "a\nb\nc\nd\n"],
    ["lines added at both ends", "m\n", "top\nm\n", "m\nend", "top\nm\nend"],
    ["a base that is missing", "", "x\n", "x\ny\n", undefined],
  ])("%s", (_case, base, ours, theirs, merged) => {
    expect(mergeText(base, ours, theirs)).toBe(merged);
  });

  it("fails on the same line changed differently and on texts too long to align", () => {
    expect(mergeText("a\nb\n", "a\nX\n", "a\nY\n")).toBeUndefined();
    const base = "line\n".repeat(2001);
    expect(mergeText(base, `${base}ours\n`, `theirs\n${base}`)).toBeUndefined();
    const smaller = "line\n".repeat(1999);
    expect(mergeText(smaller, `${smaller}ours\n`, `theirs\n${smaller}`)).toBe(`theirs\n${smaller}ours\n`);
  });
});

describe("mergeSnapshots", () => {
  const base = withRequests(request("r1", { name: "Get user", body: "1\n2\n3\n" }));

  it("keeps changes of different fields and lines from both sides", () => {
    const ours = withRequests(request("r1", { name: "Get a user", body: "one\n2\n3\n" }));
    const theirs = withRequests(request("r1", { name: "Get user", url: "https://api.test/u", body: "1\n2\nthree\n" }));
    const result = mergeSnapshots(base, ours, theirs);
    expect(result.conflicts).toEqual([]);
    expect(result.merged.requests).toEqual([
      request("r1", { name: "Get a user", url: "https://api.test/u", body: "one\n2\nthree\n" }),
    ]);
    expect(result.changedLocally).toBe(true);
    expect(result.changedRemotely).toBe(true);
  });

  it("reports a field both sides changed, keeps ours until resolved, and applies a resolution", () => {
    const ours = withRequests(request("r1", { name: "Get user", body: "1\n2\n3\n", url: "https://ours.test" }));
    const theirs = withRequests(request("r1", { name: "Get user", body: "1\n2\n3\n", url: "https://theirs.test" }));
    const result = mergeSnapshots(base, ours, theirs);
    expect(result.conflicts).toEqual([
      {
        key: 'request:r1:["url"]',
        entity: "request",
        id: "r1",
        name: "Get user",
        type: "field",
        field: "url",
        base: "https://example.test/r1",
        ours: "https://ours.test",
        theirs: "https://theirs.test",
      },
    ]);
    expect(result.merged.requests[0].url).toBe("https://ours.test");
    expect(result.changedLocally).toBe(false);

    const resolved = mergeSnapshots(base, ours, theirs, { 'request:r1:["url"]': "theirs" });
    expect(resolved.conflicts).toEqual([]);
    expect(resolved.merged.requests[0].url).toBe("https://theirs.test");
    const own = mergeSnapshots(base, ours, theirs, { 'request:r1:["url"]': { value: "https://mine.test" } });
    expect(own.merged.requests[0].url).toBe("https://mine.test");
  });

  it("treats a list as one value and descends into nested settings", () => {
    const headers = (values: string[]) => ({ http: { headers: values.map((value) => ({ key: "X", value })), timeoutMs: 5 } });
    const b = withRequests(request("r1", { settings: headers(["a", "b"]) }));
    const o = withRequests(request("r1", { settings: headers(["A", "b"]) }));
    const t = withRequests(request("r1", { settings: { ...headers(["a", "B"]), http: { ...headers(["a", "B"]).http, timeoutMs: 9 } } }));
    const result = mergeSnapshots(b, o, t);
    expect(result.conflicts.map((conflict) => [conflict.key, conflict.field])).toEqual([
      ['request:r1:["settings","http","headers"]', "settings.http.headers"],
    ]);
    expect(result.merged.requests[0].settings).toEqual({ http: { headers: headers(["A", "b"]).http.headers, timeoutMs: 9 } });
  });

  it("lets a deletion win over an unchanged item and reports one over a changed item", () => {
    const deleted = withRequests();
    expect(mergeSnapshots(base, base, deleted).merged.requests).toEqual([]);

    const changed = withRequests(request("r1", { name: "Get user", body: "1\n2\n3\n", method: "POST" }));
    const result = mergeSnapshots(base, changed, deleted);
    expect(result.conflicts).toMatchObject([
      { key: "request:r1:*", type: "delete-modify", field: "", deletedBy: "theirs", name: "Get user" },
    ]);
    expect(result.conflicts[0].theirs).toBeUndefined();
    expect(result.merged.requests).toEqual(changed.requests);
    expect(mergeSnapshots(base, changed, deleted, { "request:r1:*": "theirs" }).merged.requests).toEqual([]);
    const oursDeleted = mergeSnapshots(base, deleted, changed);
    expect(oursDeleted.conflicts[0].deletedBy).toBe("ours");
  });

  it("merges an item added on both sides, and one added alike only once", () => {
    const added = request("r2", { name: "New" });
    const result = mergeSnapshots(base, withRequests(base.requests[0], added), withRequests(base.requests[0], added));
    expect(result).toMatchObject({ conflicts: [], changedLocally: false, changedRemotely: false });
    expect(result.merged.requests.map((r) => r.id)).toEqual(["r1", "r2"]);

    const other = mergeSnapshots(base, withRequests(added), withRequests(request("r2", { name: "Other" })));
    expect(other.conflicts.map((conflict) => conflict.key)).toEqual(['request:r2:["name"]']);
  });

  it("brings back a folder one side deleted while the other put a request in it", () => {
    const tree = snapshot({ folders: [folder("top"), folder("f1", { parentId: "top" })] });
    const ours = snapshot({ folders: [folder("top")] });
    const theirs = snapshot({
      folders: tree.folders,
      requests: [request("r9", { folderId: "f1" })],
    });
    const result = mergeSnapshots(tree, ours, theirs);
    expect(result.merged.folders.map((f) => [f.id, f.parentId])).toEqual([
      ["top", ""],
      ["f1", "top"],
    ]);
    expect(result.merged.requests[0].folderId).toBe("f1");
  });

  it("moves requests and folders whose parent is gone everywhere, and breaks parent cycles, to the top", () => {
    const b = snapshot({ folders: [folder("a"), folder("b")] });
    const ours = snapshot({ folders: [folder("a", { parentId: "b" }), folder("b")] });
    const theirs = snapshot({
      folders: [folder("a"), folder("b", { parentId: "a" }), folder("c", { parentId: "gone" })],
      requests: [request("r", { folderId: "nowhere" })],
    });
    const merged = mergeSnapshots(b, ours, theirs).merged;
    const parents = Object.fromEntries(merged.folders.map((f) => [f.id, f.parentId]));
    expect(parents.c).toBe("");
    expect(parents.a === "" || parents.b === "").toBe(true);
    expect(merged.requests[0].folderId).toBe("");
  });

  // Sides whose items are shared with other snapshots: the repair moves copies and leaves the rest as it is.
  it.each([
    [
      "a parent gone everywhere",
      { folders: [folder("a"), folder("c")] },
      { folders: [folder("a"), folder("c", { parentId: "gone" })] },
      { folders: [folder("a"), folder("c", { parentId: "gone" })] },
      ["c"],
    ],
    [
      "a parent cycle",
      { folders: [folder("a"), folder("b")] },
      { folders: [folder("a", { parentId: "b" }), folder("b")] },
      { folders: [folder("a"), folder("b", { parentId: "a" })] },
      ["a"],
    ],
    [
      "a folder brought back on a chain that never reaches the top",
      { folders: [folder("x", { parentId: "y" }), folder("y", { parentId: "z" }), folder("r")] },
      { folders: [folder("r")] },
      { folders: [folder("x", { parentId: "y" }), folder("r"), folder("s", { parentId: "x" })] },
      ["s", "x"],
    ],
  ] as [string, Partial<SyncSnapshot>, Partial<SyncSnapshot>, Partial<SyncSnapshot>, string[]][])(
    "repairs %s on frozen sides as on sides of its own",
    (_name, baseParts, ourParts, theirParts, moved) => {
      const sides = () => [snapshot(baseParts), snapshot(ourParts), snapshot(theirParts)];
      const [b, o, t] = sides();
      const frozen = sides();
      for (const side of frozen) for (const item of [...side.folders, ...side.requests]) deepFreeze(item);
      const before = structuredClone(frozen);
      const merged = mergeSnapshots(frozen[0], frozen[1], frozen[2]).merged;
      expect(merged).toEqual(mergeSnapshots(b, o, t).merged);
      expect(frozen).toEqual(before);
      // Only the folders that moved are new items.
      const sideItems = new Set(frozen.flatMap((side) => side.folders));
      expect(merged.folders.filter((item) => !sideItems.has(item)).map((item) => item.id)).toEqual(moved);
    },
  );

  it("keeps a reordering of environment variables and a new value from the other side", () => {
    const vars = (a: string, b: string) => [
      { key: a, value: a, secret: false },
      { key: b, value: b, secret: false },
    ];
    const b = snapshot({ environments: [environment("e1", { variables: vars("host", "port") })] });
    const ours = snapshot({ environments: [environment("e1", { variables: vars("port", "host") })] });
    const theirs = snapshot({
      environments: [environment("e1", { variables: [{ key: "host", value: "h2", secret: false }, vars("x", "port")[1]] })],
    });
    const result = mergeSnapshots(b, ours, theirs);
    expect(result.conflicts).toEqual([]);
    expect(result.merged.environments[0].variables).toEqual([
      { key: "port", value: "port", secret: false },
      { key: "host", value: "h2", secret: false },
    ]);
  });

  it("takes a resolution for a member named __proto__ as an ordinary member", () => {
    const b = { id: "x", name: "n", settings: {} };
    const o = { id: "x", name: "n", settings: JSON.parse('{"__proto__": {"a": 1}}') };
    const t = { id: "x", name: "m", settings: {} };
    const { merged } = mergeRecordThreeWay("folder", b, o, t);
    expect(Object.keys(merged.settings as object)).toEqual(["__proto__"]);
    expect(({} as Record<string, unknown>).a).toBeUndefined();
  });
});

describe("diffSnapshots", () => {
  it("lists additions and modifications in the target's order, then deletions", () => {
    const from = snapshot({
      folders: [folder("f1")],
      requests: [request("r1"), request("r2"), request("r3")],
      environments: [environment("e1", { variables: [{ key: "a", value: "1", secret: false }] })],
    });
    const to = snapshot({
      folders: [folder("f1")],
      requests: [request("r4"), request("r2", { folderId: "f1" }), request("r1")],
      environments: [environment("e1", { variables: [{ key: "a", value: "1", secret: false }] })],
    });
    expect(diffSnapshots(from, from)).toEqual([]);
    expect(diffSnapshots(from, to)).toEqual([
      { entity: "request", id: "r4", name: "Request r4", change: "added" },
      { entity: "request", id: "r2", name: "Request r2", change: "modified" },
      { entity: "request", id: "r3", name: "Request r3", change: "deleted" },
    ]);
  });
});

describe("toSyncSnapshot", () => {
  it("fills missing members and reads settings texts", () => {
    expect(
      toSyncSnapshot({
        collection: { id: "c", name: "C", settingsJson: '{"auth":{"mode":"none"}}' },
        folders: [{ id: "f", name: "F" }],
        requests: [{ id: "r", name: "R", protocol: 3, sortOrder: 4, docsMarkdown: "# doc", settingsJson: "[1]" }],
        environments: [{ id: "e", name: "E", variables: [{ key: "k", isSecret: true }] }],
      }),
    ).toEqual({
      collection: { id: "c", name: "C", description: "", settings: { auth: { mode: "none" } } },
      folders: [{ id: "f", name: "F", parentId: "", order: 0, settings: {} }],
      requests: [request("r", { name: "R", protocol: "gRPC", method: "", url: "", order: 4, docs: "# doc" })],
      environments: [{ id: "e", name: "E", isDefault: false, variables: [{ key: "k", value: "", secret: true }] }],
    });
  });

  it.each([
    [undefined, {}],
    ["  ", {}],
    ["{broken", {}],
    ['"text"', {}],
    ['{"a":1}', { a: 1 }],
  ])("settingsFromJson(%j)", (text, settings) => {
    expect(settingsFromJson(text)).toEqual(settings);
  });

  it("gives one frozen mapping for a settings text read again with a memo", () => {
    const memo = new SyncPlanMemo();
    const first = settingsFromJson('{"headers":[{"key":"a"}]}', memo);
    expect(settingsFromJson('{"headers":[{"key":"a"}]}', memo)).toBe(first);
    expect(settingsFromJson('{"headers":[{"key":"a"}]}')).not.toBe(first);
    expect(() => {
      (first.headers as { key: string }[])[0].key = "b";
    }).toThrow(TypeError);
    expect(settingsFromJson('{"headers":[{"key":"b"}]}', memo)).toEqual({ headers: [{ key: "b" }] });
  });

  it("writes an empty settings mapping as no text", () => {
    expect(settingsToJson({})).toBe("");
    expect(settingsToJson({ a: [1] })).toBe('{"a":[1]}');
  });
});
