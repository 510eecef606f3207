import { describe, expect, it } from "vitest";

import { SyncPlanMemo } from "./planMemo";
import { diffSnapshots, SnapshotIndex, toSyncSnapshot } from "./snapshot";
import type { CollectionState, FolderRecord, RequestRecord, SyncSnapshot } from "./types";
import { deepFreeze } from "./values";
import { folder, request, snapshot } from "../testing/testSnapshots";

describe("toSyncSnapshot", () => {
  const folderRecord: FolderRecord = { id: "f1", name: "Orders", parentId: "", sortOrder: 1, settingsJson: '{"a":1}' };
  const requestRecord: RequestRecord = {
    id: "r1",
    name: "Get",
    folderId: "f1",
    protocol: 1,
    method: "GET",
    url: "https://a.test/",
    body: "b",
    docsMarkdown: "d",
    sortOrder: 2,
    settingsJson: '{"http":{"timeoutMs":5}}',
  };
  // Records as the server gives them on each plan: new objects and texts with the same values.
  const records = (folderFields: Partial<FolderRecord> = {}, requestFields: Partial<RequestRecord> = {}): CollectionState =>
    JSON.parse(
      JSON.stringify({
        collection: { id: "c1", name: "C" },
        folders: [{ ...folderRecord, ...folderFields }, { id: "f2", name: "Other" }],
        requests: [{ ...requestRecord, ...requestFields }, { id: "r2", name: "Other" }],
      }),
    );

  // Each field an item is made of, changed on the server since the last snapshot.
  it.each([
    ...Object.entries({ name: "Renamed", parentId: "f2", sortOrder: 3, settingsJson: '{"a":2}' }).map(
      ([key, value]) => [`folder ${key}`, { [key]: value }, {}] as const,
    ),
    ...Object.entries({
      name: "Renamed",
      folderId: "f2",
      protocol: 2,
      method: "POST",
      url: "https://b.test/",
      body: "c",
      docsMarkdown: "e",
      sortOrder: 3,
      settingsJson: "",
    }).map(([key, value]) => [`request ${key}`, {}, { [key]: value }] as const),
  ])("gives an item of its own for a changed %s, the very same items for the others", (_name, folderFields, requestFields) => {
    const memo = new SyncPlanMemo();
    const first = toSyncSnapshot(records(), memo);
    const changed = records(folderFields, requestFields);
    const second = toSyncSnapshot(changed, memo);
    expect(second).toEqual(toSyncSnapshot(changed));
    expect([...second.folders, ...second.requests].map((item, i) => item === [...first.folders, ...first.requests][i])).toEqual([
      Object.keys(folderFields).length === 0,
      true,
      Object.keys(requestFields).length === 0,
      true,
    ]);
    expect(() => {
      second.requests[0].name = "Changed";
    }).toThrow(TypeError);
  });

  it("shares items with empty settings, whether the text is blank or an empty mapping", () => {
    const memo = new SyncPlanMemo();
    const first = toSyncSnapshot(records({ settingsJson: "" }, { settingsJson: "{}" }), memo);
    const second = toSyncSnapshot(records({ settingsJson: "{}" }, { settingsJson: "" }), memo);
    expect(second.folders[0]).toBe(first.folders[0]);
    expect(second.requests[0]).toBe(first.requests[0]);
  });
});

describe("diffSnapshots", () => {
  const before = snapshot({ folders: [folder("f1")], requests: [request("r1"), request("r2")] });
  const after = snapshot({ folders: [folder("f1")], requests: [request("r1", { url: "https://changed.test/" }), request("r3")] });
  const expected = [
    { entity: "request", id: "r1", name: "Request r1", change: "modified" },
    { entity: "request", id: "r3", name: "Request r3", change: "added" },
    { entity: "request", id: "r2", name: "Request r2", change: "deleted" },
  ];
  const copy = (from: SyncSnapshot): SyncSnapshot => structuredClone(from);
  const frozen = (from: SyncSnapshot): SyncSnapshot => {
    const made = copy(from);
    for (const item of [...made.folders, ...made.requests]) deepFreeze(item);
    return made;
  };

  // Lists of the very same frozen items are compared as lists seen before.
  it.each([
    ["new items each time", () => [copy(before), copy(after)]],
    [
      "the same frozen items each time, in new lists",
      (() => {
        const pair = [frozen(before), frozen(after)];
        return () => pair.map((side) => ({ ...side, folders: [...side.folders], requests: [...side.requests] }));
      })(),
    ],
  ])("gives the changes between %s", (_name, sides) => {
    const memo = new SyncPlanMemo();
    for (let i = 0; i < 2; i++) {
      const [from, to] = sides();
      expect(diffSnapshots(from, to, new SnapshotIndex(memo))).toEqual(expected);
      expect(diffSnapshots(to, to, new SnapshotIndex(memo))).toEqual([]);
    }
  });

  it("sees an item changed in place since the last comparison", () => {
    const memo = new SyncPlanMemo();
    const from = snapshot({ requests: [request("r1"), request("r2")] });
    const to = { ...copy(from), collection: from.collection };
    expect(diffSnapshots(from, to, new SnapshotIndex(memo))).toEqual([]);
    to.requests[1].id = "r9";
    expect(diffSnapshots(from, to, new SnapshotIndex(memo))).toEqual([
      { entity: "request", id: "r9", name: "Request r2", change: "added" },
      { entity: "request", id: "r2", name: "Request r2", change: "deleted" },
    ]);
  });
});
