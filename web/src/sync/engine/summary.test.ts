import { describe, expect, it } from "vitest";
import {
  changeSummary,
  credentialHeaders,
  messageWithSummary,
  settingsLabels,
  summaryLine,
  summaryMarkdown,
  summaryText,
  type ChangeSummary,
  type ChangeSummaryEntry,
} from "./summary";
import { environment, folder, request, snapshot } from "../testing/testSnapshots";

const api = folder("f1", { name: "API" });
const users = folder("f2", { name: "Users", parentId: "f1" });
const bearer = (value: string) => ({ http: { headers: [{ key: "Authorization", value }, { key: "Accept", value: "*/*" }] } });

describe("changeSummary", () => {
  it("describes added, changed and removed items with their place", () => {
    const from = snapshot({
      folders: [api, users],
      requests: [
        request("r1", { folderId: "f2" }),
        request("r2", { order: 1 }),
        request("r3", { folderId: "f1", body: "a" }),
        request("r4", { name: "Old", folderId: "f2", protocol: "gRPC" }),
      ],
    });
    const to = snapshot({
      folders: [api, users],
      requests: [
        request("r1", { folderId: "" }),
        request("r2", { order: 5 }),
        request("r3", { folderId: "f2", body: "b", method: "POST", docs: "d", url: "u" }),
        request("r5", { name: "New", folderId: "f2", method: "DELETE" }),
      ],
    });
    const { entries } = changeSummary(from, to);
    expect(entries).toEqual<ChangeSummaryEntry[]>([
      { entity: "request", id: "r1", name: "Request r1", change: "modified", method: "GET", where: "", details: ["moved to the top of the collection"], credentials: [] },
      {
        entity: "request",
        id: "r3",
        name: "Request r3",
        change: "modified",
        method: "POST",
        where: "API / Users",
        details: ['moved to "API / Users"', "method GET → POST", "URL", "body", "documentation"],
        credentials: [],
      },
      { entity: "request", id: "r5", name: "New", change: "added", method: "DELETE", where: "API / Users", details: [], credentials: [] },
      { entity: "request", id: "r4", name: "Old", change: "deleted", method: "gRPC", where: "API / Users", details: [], credentials: [] },
    ]);
  });

  it("describes the collection only when it was not empty before", () => {
    const to = snapshot({ collection: { id: "c1", name: "Shop", description: "d", settings: {} }, requests: [request("r1")] });
    expect(changeSummary(snapshot(), to).entries.map((entry) => entry.entity)).toEqual(["request"]);
    const from = snapshot({ requests: [request("r1")] });
    expect(changeSummary(from, to).entries[0]).toMatchObject({
      entity: "collection",
      change: "modified",
      details: ['renamed from "Shop API"', "description"],
    });
  });

  it("describes environments by their variables and marks literal credentials", () => {
    const keys = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => ({ key: `${prefix}${i}`, value: "v", secret: false }));
    const from = environment("e1", {
      name: "Dev",
      variables: [{ key: "host", value: "a", secret: false }, { key: "pin", value: "1", secret: false }, { key: "gone", value: "", secret: false }, { key: "hidden", secret: true }],
    });
    const to = environment("e1", {
      name: "Dev",
      isDefault: true,
      variables: [
        { key: "host", value: "b", secret: false },
        { key: "pin", secret: true },
        { key: "hidden", value: "x", secret: false },
        { key: "api_key", value: "abc", secret: false },
        { key: "token", value: "{{vault_token}}", secret: false },
        ...keys("k", 13),
      ],
    });
    const [entry] = changeSummary(snapshot({ environments: [from] }), snapshot({ environments: [to] })).entries;
    expect(entry.details).toEqual([
      "now the default",
      "variables added: api_key, token, k0, k1, k2, k3, k4, k5, k6, k7, k8, k9 and 3 more",
      "variables removed: gone",
      "values changed: host",
      "now secret: pin",
      "no longer secret: hidden",
    ]);
    expect(entry.credentials).toEqual(["variable api_key"]);
  });

  it("gives no entry for a change of order alone", () => {
    const from = snapshot({ folders: [api], environments: [environment("e1", { variables: [{ key: "a", value: "1", secret: false }, { key: "b", value: "2", secret: false }] })] });
    const to = snapshot({ folders: [{ ...api, order: 9 }], environments: [environment("e1", { variables: [{ key: "b", value: "2", secret: false }, { key: "a", value: "1", secret: false }] })] });
    expect(changeSummary(from, to).entries).toEqual([]);
  });
});

describe("settingsLabels", () => {
  it.each([
    [{ auth: { mode: "basic" } }, { auth: { mode: "bearer", token: "x" } }, ["auth (basic → bearer)"]],
    [{ http: { auth: { bearerToken: "a" } } }, { http: { auth: { bearerToken: "b" } } }, ["auth"]],
    [{ scripts: { preRequest: "a" } }, { scripts: { preRequest: "b" } }, ["pre-request script"]],
    [{ http: { headers: [1] } }, { http: { headers: [2] } }, ["headers"]],
    [{ http: { params: [1] } }, { http: { query: [2] } }, ["query parameters"]],
    [{ http: { timeoutMs: 1, follow_redirects: true } }, { http: { timeoutMs: 2 } }, ["timeout-ms (http settings)"]],
    [{ baseUrl: "a" }, { baseUrl: "b" }, ["base-url settings"]],
    [{ a: null, b: [], c: "" }, { d: {} }, []],
    [{ a: { b: { c: { d: { e: { f: { g: 1 } } } } } } }, { a: { b: { c: { d: { e: { f: { g: 2 } } } } } } }, ["f (a settings)"]],
  ])("%j → %j", (before, after, labels) => {
    expect(settingsLabels(before, after)).toEqual(labels);
  });

  it("lists eight labels and counts the rest", () => {
    const groups = Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`group${i}`, i]));
    const labels = settingsLabels({}, groups);
    expect(labels).toHaveLength(9);
    expect(labels[8]).toBe("1 more settings");
  });
});

describe("credentialHeaders", () => {
  it("names headers with typed credentials only", () => {
    expect(credentialHeaders(request("r", { settings: bearer("Bearer abc") }))).toEqual(["Authorization"]);
    expect(credentialHeaders(request("r", { settings: bearer("Bearer {{token}}") }))).toEqual([]);
    expect(credentialHeaders(request("r", { settings: { http: { headers: [{ key: "X-Api-Key", value: "k" }, { key: "Cookie", value: " " }, "x"] } } }))).toEqual(["X-Api-Key"]);
    expect(credentialHeaders(request("r", { settings: { http: { headers: {} } } }))).toEqual([]);
  });
});

describe("summary texts", () => {
  const summaryWith = (entries: Partial<ChangeSummaryEntry>[]): ChangeSummary => ({
    collection: "Shop *API*",
    entries: entries.map((entry, i) => ({
      entity: "request",
      id: `r${i}`,
      name: `Request ${i}`,
      change: "added",
      method: "GET",
      where: "",
      details: [],
      credentials: [],
      ...entry,
    })),
  });

  it("gives the line and an empty summary", () => {
    const empty = summaryWith([]);
    expect(summaryLine(empty)).toBe("no changes to the collection");
    expect(summaryMarkdown(empty)).toBe("### Change summary\n\n**Shop \\*API\\***: no changes to the collection.");
    expect(
      summaryLine(
        summaryWith([
          {},
          {},
          { change: "modified", credentials: ["Authorization header"] },
          { entity: "folder", change: "deleted" },
          { entity: "collection", change: "modified" },
        ]),
      ),
    ).toBe("2 requests added, 1 changed; 1 folder removed; collection settings changed; credentials present");
  });

  it("writes Markdown entries with headings, escapes and the credentials note", () => {
    const text = summaryMarkdown(
      summaryWith([
        { name: "Get <user>", where: "API / Users", details: ["body", "URL"], change: "modified", credentials: ["Authorization header"], method: "G`ET" },
        { entity: "folder", name: "a_b @team", method: "" },
      ]),
    );
    expect(text.split("\n")).toEqual([
      "### Change summary",
      "",
      "**Shop \\*API\\***: 1 request changed; 1 folder added; credentials present.",
      "",
      "**Credentials present:** one object holds a typed value where a credential goes. It will be readable in the repository; use a {{variable}} or a secret variable.",
      "",
      "**Requests**",
      "",
      "- changed `G'ET` **Get \\<user\\>** (in API / Users): body, URL — **credentials present** (Authorization header)",
      "",
      "**Folders**",
      "",
      "- added **a\\_b @\u200bteam**",
    ]);
  });

  it("fits whole entries under the limit and counts the rest", () => {
    const many = summaryWith(Array.from({ length: 60 }, () => ({ details: ["body"] })));
    const text = summaryText(many);
    expect(text.length).toBeLessThanOrEqual(1200);
    const listed = text.split("\n").filter((line) => line.startsWith("- added request GET"));
    expect(listed.length).toBeGreaterThan(5);
    expect(text.endsWith(`\n\n…and ${60 - listed.length} more changes; the sync history in Ombrelan lists them all.`)).toBe(true);
    expect(summaryText(summaryWith([{ name: "  a \n  b  " }]))).toBe('Change summary: 1 request added\n- added request GET "a b"');
    const long = summaryText(summaryWith([{ name: "x".repeat(200) }]));
    expect(long).toContain(`"${"x".repeat(119)}…"`);
  });

  it("replaces an earlier summary at the end of a commit message", () => {
    const summary = summaryWith([{}]);
    const once = messageWithSummary("Update Shop  \n", summary);
    expect(once).toBe('Update Shop\n\nChange summary: 1 request added\n- added request GET "Request 0"');
    expect(messageWithSummary(once, summaryWith([{}, {}]))).toBe(
      'Update Shop\n\nChange summary: 2 requests added\n- added request GET "Request 0"\n- added request GET "Request 1"',
    );
  });
});
