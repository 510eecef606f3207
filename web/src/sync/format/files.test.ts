import { beforeEach, describe, expect, it } from "vitest";

import {
  collectionSyncFiles,
  collectionSyncFilesOf,
  readRemoteFiles,
  readRemoteSnapshot,
  readSyncFiles,
  SyncRemoteInvalidError,
  syncFileChanges,
  writeSyncFiles,
  writtenSyncSnapshot,
} from "./files";
import { SyncPlanMemo } from "./planMemo";
import { syncSlug } from "./slug";
import { toSyncSnapshot } from "./snapshot";
import type { SyncRequest, SyncSnapshot } from "./types";
import { deepFreeze, syncValuesEqual } from "./values";
import { environment, folder, request, seededRandom, snapshot } from "../testing/testSnapshots";

// One link's memo, kept from test to test as a link keeps it from plan to plan.
const memo = new SyncPlanMemo();

describe("syncSlug", () => {
  it.each([
    ["Привіт, світ!", "request", "r1", "pryvit-svit"],
    ["Café au lait", "request", "r1", "cafe-au-lait"],
    ["  --Get  USER--  ", "request", "r1", "get-user"],
    ["你好世界", "request", "AB-12cd-34ef-5678", "request-ab12cd34"],
    ["!!!", "folder", "---", "folder-item"],
    // One id and one name, another kind (a memo keeps slugs by id): the kind still names it.
    ["!!!", "request", "---", "request-item"],
    [`${"a".repeat(79)} b`, "request", "r1", "a".repeat(79)],
  ] as const)("%j", (name, kind, id, slug) => {
    expect(syncSlug(name, kind, id)).toBe(slug);
    expect(memo.files.slug(name, kind, id)).toBe(slug);
  });
});

const full = snapshot({
  collection: {
    id: "c1",
    name: "Shop API",
    description: "Orders\nand carts",
    settings: { auth: { mode: "bearer", bearerToken: "s3cret" }, variables: [] },
  },
  folders: [folder("f1", { name: "Users", order: 2, settings: { auth: { basicPassword: "{{ pw }}" } } })],
  requests: [
    request("r1", {
      name: "Get user",
      folderId: "f1",
      order: 1,
      body: '{"id": 1}\n',
      settings: { http: { auth: { bearerToken: "tok" }, headers: [{ value: "1", key: "X-A" }] }, b: { "10": 1, "2": 2 } },
    }),
  ],
  environments: [
    environment("e1", {
      name: "Local",
      isDefault: true,
      variables: [
        { key: "host", value: "", secret: false },
        { key: "token", value: "hidden", secret: true },
      ],
    }),
  ],
});

describe("writeSyncFiles", () => {
  it("writes one file per item with keys in order, sorted settings and credentials as variables", () => {
    const { files, warnings } = writeSyncFiles(full);
    expect(files).toEqual({
      "environments/local.env.yaml": [
        "format: ombrelan.sync/1",
        // YAML 1.1 as this library has it would take e1 for a number.
        'id: "e1"',
        "name: Local",
        "default: true",
        "variables:",
        "  - key: host",
        '    value: ""',
        "  - key: token",
        "    secret: true",
        "",
      ].join("\n"),
      "ombrelan.yaml": [
        "format: ombrelan.sync/1",
        "id: c1",
        "name: Shop API",
        "description: |-",
        "  Orders",
        "  and carts",
        "settings:",
        "  auth:",
        '    bearerToken: "{{collection_bearerToken}}"',
        "    mode: bearer",
        "  variables: []",
        "",
      ].join("\n"),
      "users/_folder.yaml": [
        "format: ombrelan.sync/1",
        "id: f1",
        "name: Users",
        "order: 2",
        "settings:",
        "  auth:",
        '    basicPassword: "{{ pw }}"',
        "",
      ].join("\n"),
      "users/get-user.request.yaml": [
        "format: ombrelan.sync/1",
        "id: r1",
        "name: Get user",
        "protocol: HTTP",
        "method: GET",
        "url: https://example.test/r1",
        "order: 1",
        "body: |",
        '  {"id": 1}',
        "settings:",
        "  b:",
        '    "10": 1',
        '    "2": 2',
        "  http:",
        "    auth:",
        '      bearerToken: "{{get_user_bearerToken}}"',
        "    headers:",
        "      - key: X-A",
        '        value: "1"',
        "",
      ].join("\n"),
    });
    expect(Object.keys(files)).toEqual([
      "environments/local.env.yaml",
      "ombrelan.yaml",
      "users/_folder.yaml",
      "users/get-user.request.yaml",
    ]);
    expect(warnings).toEqual([
      { kind: "secret-redacted", entity: "collection", id: "c1", name: "Shop API", field: "auth.bearerToken", variable: "collection_bearerToken" },
      { kind: "secret-redacted", entity: "request", id: "r1", name: "Get user", field: "http.auth.bearerToken", variable: "get_user_bearerToken" },
    ]);
    expect(full.collection.settings).toEqual({ auth: { mode: "bearer", bearerToken: "s3cret" }, variables: [] });
  });

  it("names items uniquely per folder in their order and keeps a minimal request minimal", () => {
    const { files } = writeSyncFiles(
      snapshot({
        folders: [folder("f2", { name: "Environments" }), folder("f1", { name: ".ombrelan" })],
        requests: [
          request("b", { name: "Get user", order: 1 }),
          request("a", { name: "Get user", order: 1 }),
          request("z", { name: "Get user", order: 0 }),
          request("m", { name: "", method: "", url: "", order: 0 }),
        ],
      }),
    );
    expect(Object.keys(files)).toEqual([
      "environments-2/_folder.yaml",
      "get-user-2.request.yaml",
      "get-user-3.request.yaml",
      "get-user.request.yaml",
      "ombrelan.yaml",
      "ombrelan/_folder.yaml",
      "request-m.request.yaml",
    ]);
    expect(files["get-user.request.yaml"]).toContain("id: z\n");
    expect(files["get-user-2.request.yaml"]).toContain("id: a\n");
    expect(files["request-m.request.yaml"]).toBe("format: ombrelan.sync/1\nid: m\nprotocol: HTTP\norder: 0\n");
    expect(readSyncFiles(files).snapshot.requests.find((r) => r.id === "m")?.name).toBe("request-m");
  });

  it("writes no folder beyond 65 levels; the requests in it go to the top", () => {
    const folders = Array.from({ length: 66 }, (_, i) => folder(`f${i + 1}`, { name: "d", parentId: i ? `f${i}` : "" }));
    const { files } = writeSyncFiles(snapshot({ folders, requests: [request("deep", { name: "Deep", folderId: "f66" })] }));
    expect(Object.keys(files).filter((path) => path.endsWith("_folder.yaml"))).toHaveLength(65);
    expect(files["deep.request.yaml"]).toContain("id: deep");
  });
});

describe("readSyncFiles", () => {
  it("reads back what was written, apart from redacted credentials", () => {
    const plain = snapshot({ ...full, collection: { ...full.collection, settings: {} } });
    plain.requests = [{ ...full.requests[0], settings: { http: { headers: [] } } }];
    const { snapshot: read, warnings } = readSyncFiles(writeSyncFiles(plain).files);
    expect(warnings).toEqual([]);
    expect(read).toEqual({
      ...plain,
      environments: [{ ...plain.environments[0], variables: [{ key: "host", value: "", secret: false }, { key: "token", secret: true }] }],
    });
  });

  it("reads back texts that YAML would otherwise take for other values or syntax", () => {
    const texts = ["true", "123", "null", "~", "0x10", "1e3", "12:30", "yes", "#x", "- a", "a: b", "a #b", "*star", "!bang",
      "{a}", "[b]", "'q'", '"dq"', "  lead\n  two\n", "line\r\nnext", "tab\there", "trail  \nx", "\n\nfirst", "ends\n\n\n",
      "\u2028sep", "x\u0000y", "€ ünï 😀", " ", ""];
    const requests = texts.map((text, i) =>
      request(`r${String(i).padStart(2, "0")}`, { name: `n${String(i).padStart(2, "0")}`, url: text, body: text, docs: text, settings: { [text || "k"]: text } }),
    );
    const { snapshot: read, warnings } = readSyncFiles(writeSyncFiles(snapshot({ requests })).files);
    expect(warnings).toEqual([]);
    expect(read.requests).toEqual(requests);
  });

  it("makes folders from directories, generates missing ids and warns about what it cannot use", () => {
    let next = 0;
    const { snapshot: read, warnings } = readSyncFiles(
      {
        "ombrelan.yaml": "format: ombrelan.sync/1\nname: 7\n",
        "a/b/x.request.yaml": "id: ' rx '\nprotocol: REQUEST_PROTOCOL_GRPC\norder: '2.5'\nmethod: true\n",
        "a/b/_folder.yaml": "name: Bee\norder: 3\n",
        "a/_folder.yaml": "- not a mapping\n",
        "broken.request.yaml": "a: [1\n",
        "notes.md": "# notes",
        ".ombrelan/sync.yaml": "x: 1",
        "environments/_folder.yaml": "id: q",
      },
      { generateId: (path) => `id${++next}:${path}` },
    );
    expect(read.collection).toEqual({ id: "id1:ombrelan.yaml", name: "7", description: "", settings: {} });
    expect(read.folders).toEqual([
      { id: "id2:a/_folder.yaml", name: "a", parentId: "", order: 0, settings: {} },
      { id: "id3:a/b/_folder.yaml", name: "Bee", parentId: "id2:a/_folder.yaml", order: 3, settings: {} },
    ]);
    expect(read.requests).toMatchObject([{ id: "rx", name: "x", folderId: "id3:a/b/_folder.yaml", protocol: "gRPC", order: 2.5, method: "true" }]);
    expect(warnings.map((w) => [w.kind, "path" in w ? w.path : ""])).toEqual([
      ["id-generated", "ombrelan.yaml"],
      ["invalid-file", "a/_folder.yaml"],
      ["id-generated", "a/_folder.yaml"],
      ["id-generated", "a/b/_folder.yaml"],
      ["invalid-file", "broken.request.yaml"],
      ["unknown-file", "environments/_folder.yaml"],
      ["unknown-file", "notes.md"],
    ]);
  });

  it("gives a file that repeats an id already read for its kind an id of its own", () => {
    const { snapshot: read, warnings } = readSyncFiles(
      {
        "ombrelan.yaml": "id: c1\n",
        "a/_folder.yaml": "id: f1\n",
        "a/x.request.yaml": "id: r1\nurl: /x\n",
        "b/_folder.yaml": "id: f1\n",
        "b/x.request.yaml": "id: r1\nurl: /copy\n",
        "y.request.yaml": "id: f1\n",
        "environments/dev.env.yaml": "id: e1\n",
        "environments/dev-2.env.yaml": "id: e1\n",
      },
      { generateId: (path) => `new:${path}` },
    );
    expect(read.folders.map((f) => f.id)).toEqual(["f1", "new:b/_folder.yaml"]);
    expect(read.requests.map((r) => [r.id, r.folderId, r.url])).toEqual([
      ["r1", "f1", "/x"],
      ["new:b/x.request.yaml", "new:b/_folder.yaml", "/copy"],
      ["f1", "", ""],
    ]);
    expect(read.environments.map((e) => e.id)).toEqual(["e1", "new:environments/dev.env.yaml"]);
    expect(warnings).toEqual([
      { kind: "id-generated", path: "b/_folder.yaml", id: "new:b/_folder.yaml" },
      { kind: "id-generated", path: "b/x.request.yaml", id: "new:b/x.request.yaml" },
      { kind: "id-generated", path: "environments/dev.env.yaml", id: "new:environments/dev.env.yaml" },
    ]);
  });
});

describe("texts read back in another process", () => {
  // Short texts of blanks, tabs, CR, line feeds, Unicode and YAML syntax, from a fixed seed.
  const pieces = [" ", "  ", "\t", "\n", "\r", "\r\n", "a", "Z", "0", "-", ":", "#", "'", '"', "\\", "|", ">", "{", "[", "&", "*",
    "!", "%", "@", "?", ",", "~", "é", "ß", "€", "😀", "\u00a0", "\u2028", "\u2029", "\u0085", "\u007f", "\u0090", "\ufeff", "\ufffe",
    "\u0000", "\u001b", "y", "1", "_", "."];
  const random = seededRandom(0x5eed);
  const text = () => Array.from({ length: 1 + Math.floor(random() * 6) }, () => pieces[Math.floor(random() * pieces.length)]).join("");
  const settings = () => ({ [text()]: text(), list: [{ [text()]: text() }, text()], deep: { a: { b: text() } } });

  it("gives every field of every file back identical", async () => {
    for (let round = 0; round < 40; round += 1) {
      const requests = Array.from({ length: 25 }, (_, i) =>
        request(`r${i}`, { name: text(), method: text(), url: text(), body: text(), docs: text(), order: i, folderId: "f1", settings: settings() }),
      );
      const original = snapshot({
        collection: { id: "c1", name: text(), description: text(), settings: settings() },
        folders: [folder("f1", { name: text(), order: 1, settings: settings() })],
        requests,
        environments: [
          environment("e1", {
            name: text(),
            variables: Array.from({ length: 10 }, () => ({ key: text(), value: text(), secret: false })),
          }),
        ],
      });
      const { files } = writeSyncFiles(original, memo);
      // And their copies with CRLF line ends, as a checkout that converts them leaves them.
      const crlf = Object.fromEntries(Object.entries(files).map(([path, content]) => [path, content.replace(/\n/g, "\r\n")]));
      for (const copy of [files, crlf]) {
        // A reader that has seen none of the writer's texts parses every file, as another device does.
        const back = readSyncFiles(copy);
        expect(back.warnings).toEqual([]);
        // Requests are read in the order of their files' paths.
        const byId = (a: { id: string }, b: { id: string }) => Number(a.id.slice(1)) - Number(b.id.slice(1));
        expect({ ...back.snapshot, requests: back.snapshot.requests.sort(byId) }).toEqual(original);
      }
    }
  });
});

describe("writtenSyncSnapshot", () => {
  // The app's side of a plan is taken from the writer's mappings; it must be what the files carry.
  it("gives what reading the written files gives, without writing them", () => {
    const texts = ["true", "123", "~", "- a", "a: b", "'q'", "line\r\nnext", "trail  \nx", "ends\n\n\n", "\u2028sep",
      "x\u0000y", "€ 😀", "\ud800lone", " ", ""];
    const requests = [
      ...texts.map((text, i) =>
        request(`r${String(i).padStart(2, "0")}`, { name: text, url: text, body: text, docs: text, order: i, settings: { [text || "k"]: text } }),
      ),
      request("same-a", { name: "Get user", order: -0 }),
      request("same-b", { name: "Get user", order: Number.NaN }),
      request(" spaced ", { name: "Odd id", order: Infinity }),
      request("secret", {
        name: "Login",
        settings: JSON.parse('{"http":{"auth":{"bearerToken":"abc","basicPassword":"{{pw}}"}},"__proto__":{"x":1},"nested":{"a":[1,{"b":null}]}}'),
      }),
      request("nowhere", { folderId: "missing" }),
      request("deep", { folderId: "f66" }),
    ];
    const folders = [
      ...Array.from({ length: 66 }, (_, i) => folder(`f${i + 1}`, { name: i % 2 ? "" : "Level", parentId: i ? `f${i}` : "" })),
      folder("loop-a", { parentId: "loop-b" }),
      folder("loop-b", { parentId: "loop-a" }),
      folder("env", { name: "Environments", settings: { auth: { apiKeyValue: "k" } } }),
    ];
    const environments = [
      environment("e1", { name: "", isDefault: true, variables: [{ key: "a", value: "1", secret: false }, { key: "s", value: "x", secret: true }, { key: "", value: "", secret: false }] }),
      environment("e2", { name: "", variables: [{ key: "b", secret: false }] }),
    ];
    const collection = { id: "c1", name: "", description: "multi\nline", settings: { auth: { bearerToken: "t" } } };
    const full = snapshot({ collection, folders, requests, environments });

    const written = writeSyncFiles(full);
    const derived = writtenSyncSnapshot(full, { memo });
    expect(derived.snapshot).toEqual(readSyncFiles(written.files).snapshot);
    expect(derived.warnings).toEqual(written.warnings);
    // And again, from what the first call left in the memo.
    expect(writtenSyncSnapshot(full, { memo }).snapshot).toEqual(derived.snapshot);
  });
});

describe("files written again", () => {
  // The sync compares values as the app's records (JSON) hold them; the writer writes alike only values no
  // reader tells apart, whatever the memo wrote before: a zero's sign is neither compared nor written, while
  // null, NaN and the infinities are one value to the sync (JSON writes them all as null) and each written as
  // itself, so that a file keeps its own.
  it.each([
    ["-0 and 0", -0, 0, true, true],
    ["NaN and NaN", Number.NaN, Number.NaN, true, true],
    ["settings holding -0 and 0 deep down", { a: [{ b: -0 }] }, { a: [{ b: 0 }] }, true, true],
    ["NaN and Infinity", Number.NaN, Infinity, true, false],
    ["null and -Infinity", null, -Infinity, true, false],
    ["settings holding null and Infinity deep down", { a: [{ b: null }] }, { a: [{ b: Infinity }] }, true, false],
    ["a number and its text", 1, "1", false, false],
    ["a marked text and a number", "\u0000-0", -0, false, false],
    ["an empty list and an empty mapping", [], {}, false, false],
    ["null and its text", null, "null", false, false],
  ])("compares and writes %s", (_name, a, b, same, written) => {
    const state = (value: unknown) =>
      snapshot({ requests: [request("r1", { order: typeof value === "number" && Number.isFinite(value) ? value : 0, settings: { v: value } })] });
    const text = (value: unknown, kept?: SyncPlanMemo) => writeSyncFiles(state(value), kept).files["request-r1.request.yaml"];
    expect(syncValuesEqual(state(a), state(b))).toBe(same);
    expect(text(a) === text(b)).toBe(written);
    const kept = new SyncPlanMemo();
    for (const [first, then] of [[a, b], [b, a]]) {
      text(first, kept);
      expect(text(then, kept)).toBe(text(then));
    }
  });
});

describe("items written again", () => {
  const textOf = (files: Record<string, string>, path: string) => files[path];
  // The link's memo of each case: what it wrote before is kept there.
  let kept = new SyncPlanMemo();
  const write = (state: SyncSnapshot) => writeSyncFiles(state, kept);

  // Each member a file is made of, changed after the item was written once.
  const changed = (name: string, before: SyncSnapshot, after: SyncSnapshot): [string, () => SyncSnapshot] => [
    `an item whose ${name} changed`,
    () => {
      write(before);
      return after;
    },
  ];
  const f1 = folder("f1", { settings: { a: 1 } });
  const e1 = environment("e1", { variables: [{ key: "k", value: "v", secret: false }] });
  const memberChanges = [
    ...Object.entries({
      name: "REQUEST R1",
      protocol: "gRPC",
      method: "POST",
      url: "https://b.test/",
      order: 1,
      body: "b",
      docs: "d",
      settings: { a: 2 },
    }).map(([key, value]) =>
      changed(`request ${key}`, snapshot({ requests: [request("r1")] }), snapshot({ requests: [request("r1", { [key]: value })] })),
    ),
    ...Object.entries({ name: "FOLDER F1", order: 2, settings: { a: 2 } }).map(([key, value]) =>
      changed(`folder ${key}`, snapshot({ folders: [f1] }), snapshot({ folders: [{ ...f1, [key]: value }] })),
    ),
    ...Object.entries({ name: "Other", description: "d", settings: { a: 2 } }).map(([key, value]) =>
      changed(`collection ${key}`, snapshot(), snapshot({ collection: { ...snapshot().collection, [key]: value } })),
    ),
    ...Object.entries({ name: "ENV E1", isDefault: true, variables: [{ key: "k", value: "w", secret: false }] }).map(
      ([key, value]) =>
        changed(`environment ${key}`, snapshot({ environments: [e1] }), snapshot({ environments: [{ ...e1, [key]: value }] })),
    ),
  ];

  // The writer remembers items by id; what it gives must follow each item's own content and kind.
  it.each([
    [
      "an item changed in place after it was written",
      () => {
        const item = request("r1", { settings: { v: 1 } });
        write(snapshot({ requests: [item] }));
        (item.settings as { v: number }).v = 2;
        return snapshot({ requests: [item] });
      },
    ],
    [
      "a folder and a request with one id",
      () => snapshot({ folders: [folder("x", { name: "X" })], requests: [request("x", { folderId: "x", name: "X" })] }),
    ],
    [
      "more versions of one id than are kept",
      () => {
        for (let v = 0; v < 6; v++) write(snapshot({ requests: [request("r1", { url: `https://a.test/${v}` })] }));
        return snapshot({ requests: [request("r1", { url: "https://a.test/0" })] });
      },
    ],
    [
      "a settings member without a value and a list holding none",
      () => snapshot({ requests: [request("r1", { settings: { a: undefined, list: [undefined, null] } })] }),
    ],
    ["a date where plain data belongs", () => snapshot({ requests: [request("r1", { settings: { at: new Date(0) } })] })],
    ...memberChanges,
    [
      "settings holding the same members in another order",
      () => {
        write(snapshot({ requests: [request("r1", { settings: { b: { y: 1, x: 2 }, a: "{{t}}" } })] }));
        return snapshot({ requests: [request("r1", { settings: { a: "{{t}}", b: { x: 2, y: 1 } } })] });
      },
    ],
    [
      "an item holding members no file is made of",
      () => {
        write(snapshot({ requests: [{ ...request("r1", { url: "https://a.test/" }), extra: 1 } as SyncRequest] }));
        return snapshot({ requests: [{ ...request("r1", { url: "https://a.test/" }), extra: 2 } as SyncRequest] });
      },
    ],
    [
      "the app's records read again, one settings text changed and one shared by two requests",
      () => {
        const records = (settingsJson: string) => ({
          collection: { id: "c1", name: "C" },
          folders: [],
          requests: [
            { id: "r1", name: "R1", settingsJson },
            { id: "r2", name: "R2", settingsJson: '{"http":{"timeoutMs":5}}' },
            { id: "r3", name: "R3", settingsJson: '{"http":{"timeoutMs":5}}' },
          ],
        });
        write(toSyncSnapshot(records('{"http":{"timeoutMs":5}}'), kept));
        return toSyncSnapshot(records('{"http":{"timeoutMs":6}}'), kept);
      },
    ],
    // Each item's place is remembered by id: it must follow renames, moves and names taken or freed.
    ...(
      [
        [
          "a request moved to another folder",
          { requests: [request("r1", { folderId: "f1" })] },
          { requests: [request("r1", { folderId: "f2" })] },
        ],
        [
          "a folder renamed, with its requests",
          { folders: [folder("f1", { name: "Old" })] },
          { folders: [folder("f1", { name: "New" })] },
        ],
        ["a folder moved into another", { folders: [folder("f1")] }, { folders: [folder("f1", { parentId: "f2" })] }],
        [
          "a request whose name another takes first",
          { requests: [request("r1", { name: "Get", order: 1 })] },
          { requests: [request("r0", { name: "Get", order: 0 }), request("r1", { name: "Get", order: 1 })] },
        ],
        [
          "a request whose name is free again",
          { requests: [request("r0", { name: "Get", order: 0 }), request("r1", { name: "Get", order: 1 })] },
          { requests: [request("r1", { name: "Get", order: 1 })] },
        ],
      ] as [string, Partial<SyncSnapshot>, Partial<SyncSnapshot>][]
    ).map(([name, before, after]): [string, () => SyncSnapshot] => {
      const folders = [folder("f1", { name: "One" }), folder("f2", { name: "Two" })];
      // Both folders are there unless the case gives one of its own; "r2" stays in folder f1 all along.
      const inFolders = (part: Partial<SyncSnapshot>) => {
        const own = part.folders ?? [];
        return snapshot({ ...part, folders: [...own, ...folders.filter((f) => !own.some((o) => o.id === f.id))] });
      };
      const r2 = request("r2", { name: "Get", folderId: "f1" });
      return [
        name,
        () => {
          write(inFolders(before));
          return inFolders({ ...after, requests: [...(after.requests ?? []), r2] });
        },
      ];
    }),
    [
      "a frozen request with a secret, written again where another took its name first",
      () => {
        const item = request("r1", { name: "Get", order: 1, settings: { http: { auth: { bearerToken: "one" } } } });
        deepFreeze(item);
        write(snapshot({ requests: [item] }));
        return snapshot({ requests: [request("r0", { name: "Get", order: 0 }), item] });
      },
    ],
    [
      "a request with a secret in settings, written again with another",
      () => {
        write(snapshot({ requests: [request("r1", { settings: { http: { auth: { bearerToken: "one" } } } })] }));
        return snapshot({ requests: [request("r1", { settings: { http: { auth: { bearerToken: "two" } } } })] });
      },
    ],
    // The files made for the same frozen folders and requests are made once: what else changed must show.
    ...(
      [
        ["the collection renamed in place", (state) => void (state.collection.name = "Renamed")],
        ["an environment's variable changed in place", (state) => void (state.environments[0].variables[0].value = "w")],
        [
          "a request in the same list replaced by a changed one",
          (state) => void (state.requests[1] = Object.freeze({ ...state.requests[1], url: "https://changed.test/" })),
        ],
        [
          "a folder in the same list replaced by a renamed one",
          (state) => void (state.folders[0] = Object.freeze({ ...state.folders[0], name: "Renamed" })),
        ],
        ["the warnings of the last write changed by its caller", (state) => void (write(state).warnings.length = 0)],
      ] as [string, (state: SyncSnapshot) => void][]
    ).map(([name, change]): [string, () => SyncSnapshot] => [
      `the same frozen folders and requests, ${name}`,
      () => {
        const state = snapshot({
          folders: [folder("f1", { settings: { auth: { type: "bearer", bearerToken: "one" } } })],
          requests: [request("r1", { folderId: "f1" }), request("r2")],
          environments: [e1],
        });
        for (const item of [...state.folders, ...state.requests]) deepFreeze(item);
        write(state);
        change(state);
        return state;
      },
    ]),
  ])("writes %s as a fresh writer does", (_name, make) => {
    kept = new SyncPlanMemo();
    const state = make();
    const written = write(state);
    const fresh = writeSyncFiles(state);
    expect(written).toEqual(fresh);
    for (const path of Object.keys(fresh.files)) expect(textOf(written.files, path)).toBe(textOf(fresh.files, path));
  });
});

describe("file sets read again", () => {
  const base = snapshot({ collection: { id: "linked", name: "L", description: "", settings: {} } });
  // The link's memo: each test starts with a new one; the reads without one are a fresh reader's.
  let kept = new SyncPlanMemo();
  beforeEach(() => {
    kept = new SyncPlanMemo();
  });

  // The app's side and a remote holding its files read the same mappings; a read is reused only when it
  // made no id, so each side still makes its own for items without one.
  it.each([
    ["items with ids", snapshot({ folders: [folder("f1")], requests: [request("r1", { folderId: "f1" }), request("r2")] })],
    ["a request without an id", snapshot({ requests: [request("r1"), request("", { name: "No id" })] })],
    ["two requests with one id", snapshot({ requests: [request("r1", { name: "A" }), request("r1", { name: "B" })] })],
    [
      "environments",
      snapshot({ environments: [environment("e1", { variables: [{ key: "a", value: "1", secret: false }] })] }),
    ],
  ])("gives %s as a fresh reader does, each read with lists of its own", (_name, state) => {
    const ours = writtenSyncSnapshot(state, { withTexts: true, memo: kept });
    const { files } = writeSyncFiles(state, kept);
    const first = readRemoteSnapshot(files, base, true, kept);
    // Folders and requests are shared between reads, frozen: a change to one fails where it is made.
    const [firstRequest] = first.requests;
    if (firstRequest) {
      expect(() => {
        firstRequest.name = "Changed";
      }).toThrow(TypeError);
    }
    first.requests.push(request("added"));
    first.folders.length = 0;
    if (first.environments[0]) first.environments[0].variables.length = 0;
    first.collection.name = "Changed";
    const again = readRemoteSnapshot(files, base, true, kept);
    expect(again).toEqual(readRemoteSnapshot(files, base, true));
    // Ids the reads made: random on the app's side, from the path on the remote's.
    const made = (read: { requests: { id: string }[] }) => read.requests.map((item) => item.id).filter((id) => id.length > 10);
    const unmade = (read: SyncSnapshot) => ({
      ...read,
      requests: read.requests.map((item) => (item.id.length > 10 ? { ...item, id: "made" } : item)),
    });
    expect(unmade(writtenSyncSnapshot(state, { memo: kept }).snapshot)).toEqual(unmade(writtenSyncSnapshot(state).snapshot));
    expect(made(again).every((id) => /^[0-9a-f]{8}-[0-9a-f]{4}-5/.test(id))).toBe(true);
    expect(made(ours.snapshot).every((id) => /^[0-9a-f]{8}-[0-9a-f]{4}-7/.test(id))).toBe(true);
    expect(made(again)).toHaveLength(made(ours.snapshot).length);
  });

  it("gives the app's side and a remote in step with it the very same items, but for one changed since", () => {
    const state = snapshot({
      folders: [folder("shared-f")],
      requests: [request("shared-1", { folderId: "shared-f" }), request("shared-2")],
    });
    const remote = readRemoteSnapshot(writeSyncFiles(state, kept).files, base, true, kept);
    const changed = { ...state, requests: [state.requests[0], { ...state.requests[1], url: "https://changed.test/" }] };
    const ours = writtenSyncSnapshot(changed, { withTexts: true, memo: kept }).snapshot;
    const byId = (read: SyncSnapshot, id: string) => read.requests.find((item) => item.id === id);
    expect(ours.folders[0]).toBe(remote.folders[0]);
    expect(byId(ours, "shared-1")).toBe(byId(remote, "shared-1"));
    expect(byId(ours, "shared-2")).not.toBe(byId(remote, "shared-2"));
    expect(byId(ours, "shared-2")?.url).toBe("https://changed.test/");
    expect(byId(remote, "shared-2")?.url).toBe(state.requests[1].url);
  });

  // Each read of a linked place gives new copies of its texts, and a path may hold another text than at the
  // last read. Every read in turn gives what a fresh reader gives for that set.
  const state = snapshot({ folders: [folder("f1")], requests: [request("r1", { folderId: "f1" }), request("r2")] });
  const { files } = writeSyncFiles(state);
  const each = (change: (text: string, path: string) => string) =>
    Object.fromEntries(Object.entries(files).map(([path, text]) => [path, change(text, path)]));
  const copies = each((text) => ` ${text}`.slice(1));
  const crlf = each((text) => text.replace(/\n/g, "\r\n"));
  const edited = each((text) => `# Checked.\n${text}`);
  // The same length as before: only the text tells them apart.
  const r2 = "request-r2.request.yaml";
  const renamed = { ...files, [r2]: files[r2].replace("Request r2", "Request x2") };
  const moved = Object.fromEntries(Object.entries(files).map(([path, text]) => [path.replace("r2", "moved"), text]));
  it.each([
    ["new copies of the same texts", [files, copies, copies]],
    ["another text at a path, then the first again", [files, renamed, files, renamed]],
    ["a text read before at another path", [files, moved, files]],
    ["the same texts listed in another order", [files, Object.fromEntries(Object.entries(files).reverse()), files]],
    ["CRLF copies, the texts as written, CRLF copies again", [crlf, files, crlf]],
    ["texts edited by hand, then as written, then edited again", [edited, files, edited]],
  ])("reads %s as a fresh reader does", (_name, sets) => {
    // The items, and the file each was read from.
    const read = (set: Record<string, string>, memo?: SyncPlanMemo) => {
      const { snapshot, sources } = readRemoteFiles(set, base, false, undefined, memo);
      return { snapshot, sources: [...sources] };
    };
    const reads = sets.map((set) => read(set, kept));
    for (const [i, set] of sets.entries()) expect(reads[i]).toEqual(read(set));
  });

  // A set read before with a few files holding other mappings: a request file whose id stayed is read again
  // alone; anything else reads the whole set. Each gives what a fresh reader gives.
  const r1 = Object.keys(files).find((path) => path.endsWith("request-r1.request.yaml")) as string;
  const folderFile = Object.keys(files).find((path) => path.endsWith("_folder.yaml")) as string;
  const edit = (set: Record<string, string>, path: string, change: (text: string) => string) => ({
    ...set,
    [path]: change(set[path]),
  });
  it.each([
    ["a request's url", true, edit(files, r2, (text) => text.replace("example.test/r2", "changed.test/r2"))],
    ["a request's name, taken away", true, edit(files, r2, (text) => text.replace(/^name: .*\n/m, ""))],
    [
      "two requests",
      true,
      edit(edit(files, r2, (text) => text.replace("GET", "POST")), r1, (text) => text.replace("GET", "PUT")),
    ],
    ["a request's id", false, edit(files, r2, (text) => text.replace("id: r2", "id: r9"))],
    ["a request's id, taken away", false, edit(files, r2, (text) => text.replace(/^id: .*\n/m, ""))],
    ["a request's id, now the other's", false, edit(files, r2, (text) => text.replace("id: r2", "id: r1"))],
    ["a request file, now a list", false, edit(files, r2, () => "- a\n")],
    ["a folder's name", false, edit(files, folderFile, (text) => text.replace("Folder f1", "Renamed"))],
    ["the collection's name", false, edit(files, "ombrelan.yaml", (text) => text.replace(/^name: .*$/m, "name: Other"))],
  ])("reads a set again with %s changed as a fresh reader does (alone: %s)", (_name, alone, changed) => {
    const outcome = (set: Record<string, string>, memo?: SyncPlanMemo) => {
      try {
        const { snapshot, sources } = readRemoteFiles(set, base, false, undefined, memo);
        return { snapshot, sources: [...sources] };
      } catch (error) {
        return { error: String(error) };
      }
    };
    const first = readRemoteFiles(files, base, false, undefined, kept).snapshot;
    const again = outcome(changed, kept);
    expect(again).toEqual(outcome(changed));
    // Read again alone, the requests whose files did not change are the very items read before.
    if (alone && again.snapshot && again.sources) {
      const sourceOf = new Map(again.sources);
      const kept = again.snapshot.requests.filter((item) => {
        const path = sourceOf.get(`request:${item.id}`) ?? "";
        return changed[path] === files[path];
      });
      expect(kept.every((item) => first.requests.includes(item))).toBe(true);
    }
  });

  it("reads a set again with a folder changed whose id is a request's too as a fresh reader does", () => {
    const shared = writeSyncFiles(snapshot({ folders: [folder("x", { name: "X" })], requests: [request("x", { folderId: "x" })] }));
    const folderPath = Object.keys(shared.files).find((path) => path.endsWith("_folder.yaml")) as string;
    readRemoteSnapshot(shared.files, base, false, kept);
    const changed = edit(shared.files, folderPath, (text) => text.replace("name: X", "name: Y"));
    const again = readRemoteSnapshot(changed, base, false, kept);
    expect(again).toEqual(readRemoteSnapshot(changed, base, false));
  });

  it("reads a set again when one file holds another mapping or cannot be read", () => {
    const state = snapshot({ requests: [request("r1"), request("r2")] });
    const { files } = writeSyncFiles(state, kept);
    readRemoteSnapshot(files, base, false, kept);
    const changed = { ...files, "request-r2.request.yaml": files["request-r2.request.yaml"].replace("Request r2", "Renamed") };
    expect(readRemoteSnapshot(changed, base, false, kept).requests.map((item) => item.name)).toEqual(["Request r1", "Renamed"]);
    const broken = { ...files, "request-r2.request.yaml": "a: [1\n" };
    expect(() => readRemoteSnapshot(broken, base, false, kept)).toThrow(SyncRemoteInvalidError);
    expect(() => readRemoteSnapshot(broken, base, false, kept)).toThrow(SyncRemoteInvalidError);
  });

  it("reads a set changed in place since", () => {
    const { files } = writeSyncFiles(snapshot({ requests: [request("r1"), request("r2")] }), kept);
    readRemoteSnapshot(files, base, false, kept);
    files["request-r2.request.yaml"] = files["request-r2.request.yaml"].replace("Request r2", "Renamed");
    expect(readRemoteSnapshot(files, base, false, kept).requests.map((item) => item.name)).toEqual(["Request r1", "Renamed"]);
  });
});

describe("syncFileChanges", () => {
  // What writing a snapshot over a set of files changes, told from the files writeSyncFiles gives.
  const state = snapshot({ folders: [folder("f1")], requests: [request("r1", { folderId: "f1" }), request("r2")] });
  const { files } = writeSyncFiles(state);
  const expected = (current: Record<string, string>, kept: (path: string) => boolean) => ({
    upserts: Object.keys(files)
      .filter((path) => current[path] !== files[path] && !kept(path))
      .map((path) => ({ path, content: files[path] })),
    deletes: Object.keys(current)
      .filter((path) => !Object.hasOwn(files, path))
      .sort(),
  });
  const none = () => false;
  it.each([
    ["an empty place", {}, none],
    ["the same files", { ...files }, none],
    ["one file changed", { ...files, "request-r2.request.yaml": "id: r2\n" }, none],
    ["files the snapshot has none for", { ...files, "z.request.yaml": "", "a/_folder.yaml": "" }, none],
    ["files kept as they are", { "request-r2.request.yaml": "id: r2\n" }, (path: string) => path.startsWith("request-r2.")],
  ])("over %s gives what the written files give", (_name, current, kept) => {
    const items: string[] = [];
    const changes = syncFileChanges(state, current, (path, item) => {
      items.push(`${path} ${item.entity} ${item.id}`);
      return kept(path);
    });
    expect(changes).toEqual(expected(current, kept));
    const item = /^(ombrelan\.yaml collection c1|folder-f1\/.+ (folder f1|request r1)|request-r2\S* request r2)$/;
    for (const line of items) expect(line).toMatch(item);
  });

  // A plan in step with its place asks again for the same frozen items' files over the very same set.
  it("gives the changes asked for again as a fresh writer does, in lists of their own", () => {
    const kept = new SyncPlanMemo();
    const frozen = structuredClone(state);
    for (const item of [...frozen.folders, ...frozen.requests]) deepFreeze(item);
    const current = Object.freeze({ ...files, "request-r2.request.yaml": "id: r2\n", "z.request.yaml": "" });
    const fresh = syncFileChanges(frozen, current);
    expect(syncFileChanges(frozen, current, () => true, kept)).toEqual({ upserts: [], deletes: fresh.deletes });
    for (let i = 0; i < 3; i++) {
      const changes = syncFileChanges(frozen, current, undefined, kept);
      expect(changes).toEqual(fresh);
      changes.upserts[0].content = "changed";
      changes.upserts.push({ path: "x", content: "" });
      changes.deletes.length = 0;
    }
    expect(syncFileChanges(frozen, current, () => true, kept)).toEqual({ upserts: [], deletes: fresh.deletes });
    // A set that is not frozen may change in place.
    const open: Record<string, string> = { ...current };
    syncFileChanges(frozen, open, undefined, kept);
    delete open["z.request.yaml"];
    expect(syncFileChanges(frozen, open, undefined, kept)).toEqual(expected(open, none));
  });
});

describe("readRemoteSnapshot", () => {
  const base = snapshot({ collection: { id: "linked", name: "L", description: "", settings: {} } });

  it("derives the same ids on every read and takes the collection id from the base", () => {
    const files = { "ombrelan.yaml": "name: Remote\n", "x.request.yaml": "name: X\n", "environments/dev.env.yaml": "name: Dev\n" };
    const first = readRemoteSnapshot(files, base, false);
    expect(readRemoteSnapshot(files, base, false)).toEqual(first);
    expect(first.collection.id).toBe("linked");
    expect(first.requests[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-/);
    expect(first.environments).toEqual([]);
    expect(readRemoteSnapshot(files, base, true).environments).toHaveLength(1);
  });

  it("fails naming the files it cannot read, a missing collection file included", () => {
    const attempt = () => readRemoteSnapshot({ "x.request.yaml": "a: [1\n" }, base, false);
    expect(attempt).toThrow(SyncRemoteInvalidError);
    try {
      attempt();
    } catch (error) {
      const invalid = error as SyncRemoteInvalidError;
      expect(invalid.name).toBe("SyncRemoteInvalidError");
      expect(invalid.files.map((file) => file.path)).toEqual(["ombrelan.yaml", "x.request.yaml"]);
      expect(invalid.message).toMatch(/^The repository has files Ombrelan cannot read: ombrelan\.yaml \(missing\), x\.request\.yaml \(/);
    }
  });
});

describe("collectionSyncFiles", () => {
  it.each([
    ["ombrelan.yaml", true, true],
    ["a/_folder.yaml", true, true],
    ["_folder.yaml", true, true],
    ["a/b.request.yaml", true, true],
    ["a/x_folder.yaml", false, false],
    ["a/ombrelan.yaml", false, false],
    ["README.md", false, false],
    ["environments/dev.env.yaml", false, true],
    ["environments/.env.yaml", false, true],
    ["environments/x/dev.env.yaml", false, false],
    ["environments/x.request.yaml", false, false],
    ["environments", false, false],
    ["environmentsx/a.request.yaml", true, true],
    [".ombrelan/sync.yaml", false, false],
    [".ombrelan/x.request.yaml", false, false],
    [".ombrelanx/a.request.yaml", true, true],
  ])("tells whether %s belongs (without environments: %s, with them: %s)", (path, without, withThem) => {
    expect(Object.hasOwn(collectionSyncFiles({ [path]: "" }, false), path)).toBe(without);
    expect(Object.hasOwn(collectionSyncFiles({ [path]: "" }, true), path)).toBe(withThem);
  });

  // A listing in step gives the very same set again; anything else listed, another set.
  const listing = [
    { path: "ombrelan.yaml", content: "id: c\n" },
    { path: "environments/dev.env.yaml", content: "id: e\n" },
    { path: "a.request.yaml", content: "id: r\n" },
  ];
  const listed = (last: Partial<(typeof listing)[number]> = {}) =>
    listing.map((file, i) => ({ ...file, ...(i === listing.length - 1 ? last : {}) }));
  it.each([
    ["the same listing again, in new objects", listed(), false, true],
    ["a file's content changed", listed({ content: "id: s\n" }), false, false],
    ["a file's path changed", listed({ path: "b.request.yaml" }), false, false],
    ["a file more", [...listed(), { path: "b.request.yaml", content: "" }], false, false],
    ["the same listing with environments", listed(), true, false],
  ])("takes the files of %s", (_name, next, withEnvironments, same) => {
    const kept = new SyncPlanMemo();
    const first = collectionSyncFilesOf(listing, false, kept);
    const again = collectionSyncFilesOf(next, withEnvironments, kept);
    expect(again === first).toBe(same);
    expect(Object.isFrozen(again)).toBe(true);
    const expected = Object.fromEntries(next.map((file) => [file.path, file.content]));
    expect(again).toEqual(collectionSyncFiles(expected, withEnvironments));
  });

  it("takes the files of a listing changed in place since", () => {
    const kept = new SyncPlanMemo();
    const own = listed();
    collectionSyncFilesOf(own, false, kept);
    own[2].content = "id: s\n";
    expect(collectionSyncFilesOf(own, false, kept)["a.request.yaml"]).toBe("id: s\n");
  });
});
