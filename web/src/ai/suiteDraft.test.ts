import { describe, expect, it } from "vitest";
import { createAssertion, type Assertion } from "../model/assertions";
import type { RunRequestResult, SuiteDraft, SuiteTree } from "../model/suiteModel";
import { applySuiteChange, changeCheckToAssertion, describeSuiteChange, suiteToModelInput, type AiSuiteChange } from "./suiteDraft";

const check = (fields: Partial<Assertion>) => createAssertion(fields);
const settings = (value: object) => JSON.stringify(value);

const tree: SuiteTree = {
  collections: [
    {
      id: "c1",
      name: "Bank",
      settingsJson: settings({ assertions: [check({ source: "status" }), check({ source: "size", enabled: false })] }),
    },
  ],
  folders: [
    { id: "f1", name: "Accounts", collectionId: "c1", settingsJson: settings({ assertions: [check({ source: "duration" })] }) },
    { id: "f2", name: "Balances", collectionId: "c1", parentId: "f1" },
  ],
  requests: [
    {
      id: "login",
      name: "Log in",
      method: "post",
      url: "https://bank.test/login",
      collectionId: "c1",
      settingsJson: settings({ http: { assertions: [check({ source: "header" }), check({ source: "body", enabled: false })] } }),
    },
    { id: "balance", name: "Balance", method: "", url: "https://bank.test/balance", collectionId: "c1", folderId: "f2" },
    { id: "audit", name: "Audit", method: "GET", url: "https://bank.test/audit", collectionId: "c1", folderId: "f1", protocol: 3 },
  ],
  flows: [{ id: "fl1", name: "Nightly" }],
};

const draft: SuiteDraft = {
  name: "Smoke",
  settings: { environment: "staging", packages: [{ id: "p1", name: "Balances", role: "cleanup", assertions: [check({ source: "json", path: "$.amount" })] }] },
  items: [
    { id: "i-m1", kind: "request", collectionId: "c1", requestId: "balance", overrides: { packageId: "p1", assertions: [check({ expected: "201" })] } },
    { id: "i-flow", kind: "flow", flowId: "fl1", overrides: { captures: [{ variable: "orderId", source: "json", path: "$.id" }] } },
    { id: "i-gone", kind: "request", requestId: "deleted" },
    { id: "i-folder", kind: "folder", collectionId: "c1", folderId: "f1", overrides: { assertions: [check({ source: "body", expected: "ok" })], skip: ["balance"] } },
    {
      id: "i-login",
      kind: "request",
      collectionId: "c1",
      requestId: "login",
      overrides: {
        role: "setup",
        assertions: [check({ source: "json", path: "$.token" })],
        captures: [
          { variable: "token", source: "json", path: "$.token" },
          { variable: "user", source: "header", path: "X-User" },
        ],
      },
    },
  ],
};

const inherited = ["Status code equals 200 (saved on the request)", "Response time is less than 1000 ms (saved on the request)"];

describe("the suite as the model reads it", () => {
  it("lists the steps by role with their requests, checks, saves and last results", () => {
    const results = new Map<string, RunRequestResult>([
      [
        "login",
        {
          requestId: "login",
          status: "failed",
          statusCode: 500,
          error: { message: "boom" },
          tests: [
            { name: "ok", passed: true },
            { name: "Status code equals 200", passed: false, expected: "200", actual: "500" },
          ],
          response: { body: "x".repeat(2000) },
        },
      ],
      ["audit", { requestId: "audit", status: "passed", statusCode: 200, tests: [], response: { body: "" } }],
    ]);
    const expected = {
      name: "Smoke",
      environment: "staging",
      steps: [
        {
          id: "i-login",
          kind: "request",
          title: "Log in",
          role: "setup",
          requests: [
            {
              id: "login",
              name: "Log in",
              method: "POST",
              url: "https://bank.test/login",
              checks: ["Header Content-Type contains json (saved on the request)", "Status code equals 200 (saved on the request)", "JSON $.token exists (this suite)"],
              saves: ["{{token}} from $.token", "{{user}} from X-User"],
              lastRun: {
                status: "failed",
                statusCode: 500,
                error: "boom",
                failed: [{ name: "Status code equals 200", expected: "200", actual: "500" }],
                body: "x".repeat(1500),
              },
            },
          ],
        },
        { id: "i-flow", kind: "flow", title: "Nightly", role: "test", requests: [], saves: ["orderId"] },
        { id: "i-gone", kind: "request", title: "Missing request", role: "test", requests: [] },
        {
          id: "i-folder",
          kind: "folder package",
          title: "Accounts",
          role: "test",
          requests: [
            {
              id: "audit",
              name: "Audit",
              method: "gRPC",
              url: "https://bank.test/audit",
              checks: [...inherited, "Body contains ok (this suite)"],
              saves: [],
              lastRun: { status: "passed", statusCode: 200, failed: [] },
            },
          ],
        },
        {
          id: "pkg:p1",
          kind: "manual package",
          title: "Balances",
          role: "cleanup",
          requests: [
            {
              id: "balance",
              name: "Balance",
              method: "GET",
              url: "https://bank.test/balance",
              checks: [...inherited, "Status code equals 201 (this suite)", "JSON $.amount exists (this suite)"],
              saves: [],
            },
          ],
        },
      ],
    };
    expect(suiteToModelInput(draft, tree, results)).toBe(JSON.stringify(expected));
  });

  it("leaves out every body once the text passes 30,000 characters", () => {
    const result: RunRequestResult = { requestId: "login", status: "passed", response: { body: "b".repeat(1500) } };
    const withUrl = (length: number) => {
      const named = { ...tree, requests: tree.requests.map((r) => (r.id === "login" ? { ...r, url: "n".repeat(length) } : r)) };
      return suiteToModelInput(draft, named, new Map([["login", result]]));
    };
    const pad = 30000 - withUrl(0).length;
    expect(withUrl(pad)).toHaveLength(30000);
    expect(withUrl(pad)).toContain('"body"');
    expect(withUrl(pad + 1)).not.toContain('"body"');
  });
});

describe("proposed changes", () => {
  it("turns an unknown check into a status check, keeping its path and value", () => {
    expect(changeCheckToAssertion({ source: "cookie", operator: "like", path: "sid", expected: "x" })).toMatchObject({
      source: "status",
      operator: "equals",
      path: "sid",
      expected: "x",
      enabled: true,
      label: "",
    });
  });

  it.each<[AiSuiteChange, string, string]>([
    [{ kind: "add_check", requestId: "login", check: { source: "status", operator: "equals", expected: "201" }, target: "request" }, "Check Log in: Status code equals 201", "Saved on the request in Collections"],
    [{ kind: "add_check", requestId: "nope" }, "Check a request: a check", "Only in this suite"],
    [{ kind: "save_variable", requestId: "login", variable: "t", from: "header", path: "X-T" }, "Save {{t}} from Log in", "Header X-T"],
    [{ kind: "save_variable", stepId: "i-flow", variable: "o", path: "$.o" }, "Save {{o}} from Nightly", "JSON $.o"],
    [{ kind: "set_role", stepId: "pkg:p1", role: "setup" }, "Make Balances a Setup step", ""],
    [{ kind: "set_role", stepId: "x", role: "test" }, "Make a step a normal test", ""],
    [{ kind: "add_request", requestId: "audit", role: "cleanup" }, "Add Audit as Clean up", "gRPC https://bank.test/audit"],
    [{ kind: "add_request", requestId: "nope", role: "test" }, "Add a request", ""],
    [{ kind: "rename" }, "Change", ""],
  ])("describes %j", (change, title, detail) => {
    expect(describeSuiteChange(change, tree, draft)).toEqual({ title, detail });
  });

  const item = (d: SuiteDraft, id: string) => d.items.find((i) => i.id === id)!;

  it("adds checks to the suite, or asks to save them on the request when the suite has no item for it", () => {
    const added = applySuiteChange(draft, { kind: "add_check", requestId: "login", check: { source: "status", expected: "204" } }, tree);
    expect(added.problem).toBeUndefined();
    expect(item(added.draft, "i-login").overrides!.assertions!.map((a) => [a.source, a.expected])).toEqual([
      ["json", ""],
      ["status", "204"],
    ]);
    // The same label again changes nothing.
    const again = applySuiteChange(added.draft, { kind: "add_check", requestId: "login", check: { source: "status", expected: "204" } }, tree);
    expect(again).toEqual({ draft: added.draft });

    const folderOnly = applySuiteChange(draft, { kind: "add_check", requestId: "audit", target: "suite", check: { source: "body" } }, tree);
    expect(folderOnly.draft).toBe(draft);
    expect(folderOnly.saveToRequest?.request.id).toBe("audit");
    expect(folderOnly.saveToRequest?.assertion.source).toBe("body");
    expect(applySuiteChange(draft, { kind: "add_check", requestId: "login", target: "request", check: {} }, tree).saveToRequest?.request.id).toBe("login");
    expect(applySuiteChange(draft, { kind: "add_check", requestId: "login" }, tree)).toEqual({ draft, problem: "The request is no longer in the suite." });
  });

  it("saves variables on the request's item or a flow item, replacing one of the same name", () => {
    const replaced = applySuiteChange(draft, { kind: "save_variable", requestId: "login", variable: "token", from: "header", path: "X-Token" }, tree);
    expect(item(replaced.draft, "i-login").overrides!.captures).toEqual([
      { variable: "user", source: "header", path: "X-User" },
      { variable: "token", source: "header", path: "X-Token" },
    ]);
    const member = applySuiteChange(draft, { kind: "save_variable", requestId: "balance", variable: "amount", path: "$.amount" }, tree);
    expect(item(member.draft, "i-m1").overrides!.captures).toEqual([{ variable: "amount", source: "json", path: "$.amount" }]);
    const flow = applySuiteChange(draft, { kind: "save_variable", stepId: "i-flow", variable: "x" }, tree);
    expect(item(flow.draft, "i-flow").overrides!.captures!.at(-1)).toEqual({ variable: "x", source: "json", path: "" });

    expect(applySuiteChange(draft, { kind: "save_variable", requestId: "audit", variable: "a" }, tree).problem).toBe(
      "This request is inside a folder, collection or rule package. Ungroup it to save variables from it.",
    );
    expect(applySuiteChange(draft, { kind: "save_variable", stepId: "i-login", variable: "a" }, tree).problem).toBe("The step is no longer in the suite.");
  });

  it("sets roles and adds request steps, keeping the items ordered by role", () => {
    const normal = applySuiteChange(draft, { kind: "set_role", stepId: "pkg:p1", role: "test" }, tree).draft;
    expect(normal.settings.packages![0]).not.toHaveProperty("role");
    expect(normal.items.map((i) => i.id)).toEqual(["i-login", "i-m1", "i-flow", "i-gone", "i-folder"]);
    expect(applySuiteChange(draft, { kind: "set_role", stepId: "gone" }, tree).problem).toBe("The step is no longer in the suite.");

    const setup = applySuiteChange(draft, { kind: "add_request", requestId: "login", role: "setup" }, tree).draft;
    expect(setup.items).toHaveLength(6);
    const fresh = setup.items.find((i) => !draft.items.includes(i))!;
    expect(fresh).toMatchObject({ kind: "request", requestId: "login", collectionId: "c1", overrides: { assertions: [], role: "setup" } });
    expect(setup.items.slice(0, 2).map((i) => i.overrides?.role)).toEqual(["setup", "setup"]);

    const test = applySuiteChange(draft, { kind: "add_request", requestId: "audit", role: "test" }, tree).draft;
    expect(test.items.at(-1)).toMatchObject({ requestId: "audit", folderId: "f1", overrides: { assertions: [] } });
    expect(test.items.at(-1)!.overrides).not.toHaveProperty("role");
    expect(applySuiteChange(draft, { kind: "add_request", requestId: "nope" }, tree).problem).toBe("The request no longer exists.");
    expect(applySuiteChange(draft, { kind: "delete_all" }, tree)).toEqual({ draft, problem: "Unknown change." });
  });
});
