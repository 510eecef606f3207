import { describe, expect, it } from "vitest";
import { create } from "@bufbuild/protobuf";
import { SyncRepoConfigSchema } from "../../gen/collectionsync/v1/collectionsync_pb";
import {
  branchNameProblem,
  cleanBasePath,
  parseRepoSyncConfig,
  repoSyncConfigState,
  repoSyncProblemLines,
  writeRepoSyncConfig,
} from "./repoConfig";

const id = "0F8E4B7C-1D2A-4E3B-9C5D-6A7B8C9D0E1F";

describe("parseRepoSyncConfig", () => {
  it("reads a valid file with every key", () => {
    const config = parseRepoSyncConfig(
      [
        "version: 1.0",
        "defaultBranch: release/2",
        "pullRequests: true",
        "layout: monorepo",
        "collections:",
        `  - { name: "  Billing  ", path: /collections/billing/, id: ${id}, environments: true }`,
        "  - { name: Users, path: collections/users }",
        "secrets: { policy: refuse, allowedVariables: [baseUrl, region, baseUrl] }",
        "review: { summary: false, status: true }",
      ].join("\n"),
    );
    expect(config.problems).toEqual([]);
    expect(config).toMatchObject({
      state: "valid",
      defaultBranch: "release/2",
      pullRequests: true,
      layout: "monorepo",
      collections: [
        { name: "Billing", path: "collections/billing", id: id.toLowerCase(), environments: true },
        { name: "Users", path: "collections/users", id: "", environments: false },
      ],
      secretsPolicy: "refuse",
      allowedVariables: ["baseUrl", "region"],
      reviewSummary: false,
      reviewStatus: true,
    });
  });

  it("takes the defaults for a minimal file and keeps an absent allow list absent", () => {
    const config = parseRepoSyncConfig("version: 1\n");
    expect(config).toMatchObject({ state: "valid", collections: [], secretsPolicy: "mask", reviewSummary: true, reviewStatus: false });
    expect(config.allowedVariables).toBeUndefined();
    expect(parseRepoSyncConfig("version: 1\nsecrets:\n  allowedVariables:\n").allowedVariables).toEqual([]);
  });

  it.each([
    ["version: 2", "version", "version 2 is not supported; this version of Ombrelan reads version 1"],
    ['version: "1"', "version", "must be the number 1"],
    ["version: 1.5", "version", "must be the number 1"],
    ["layout: single", "version", "is required; this version of Ombrelan reads version 1"],
    ["version: 1\nextra: 1\nbranch: x", "branch", "unknown key (known keys: version, defaultBranch, pullRequests, layout, collections, secrets, review)"],
    ["version: 1\ndefaultBranch: feature..x", "defaultBranch", 'invalid branch name "feature..x"'],
    ["version: 1\ndefaultBranch: 5", "defaultBranch", "must be a branch name"],
    ["version: 1\npullRequests: yes", "pullRequests", "must be true or false"],
    ["version: 1\nlayout: flat", "layout", "must be one of single, monorepo, custom"],
    ["version: 1\ncollections: {}", "collections", "must be a list"],
    ["version: 1\ncollections: [x]", "collections[0]", "must be a mapping with name and path"],
    ["version: 1\ncollections: [{name: a, folder: b}]", "collections[0].folder", "unknown key (known keys: name, path, id, environments)"],
    ["version: 1\ncollections: [{name: ' '}]", "collections[0].name", "is required: the collection's name"],
    [`version: 1\ncollections: [{name: ${"n".repeat(201)}}]`, "collections[0].name", "is longer than 200 characters"],
    ["version: 1\ncollections: [{name: a, path: 3}]", "collections[0].path", 'must be a folder of the repository, or "" for its root'],
    ["version: 1\ncollections: [{name: a, path: a//b}]", "collections[0].path", "path must be clean (no //, . or ..)"],
    ["version: 1\ncollections: [{name: a, path: x/.GIT}]", "collections[0].path", ".git is not allowed"],
    ["version: 1\ncollections: [{name: a, path: .ombrelan/x}]", "collections[0].path", ".ombrelan is kept for this file"],
    ["version: 1\ncollections: [{name: a, id: 12}]", "collections[0].id", "must be a collection id (a UUID); leave it out when you write the file by hand"],
    ["version: 1\ncollections: [{name: a, environments: 1}]", "collections[0].environments", "must be true or false"],
    ["version: 1\ncollections: [{name: a, path: api}, {name: b, path: api/v2}]", "collections[1].path", 'api/v2 and api ("a") are inside each other'],
    ["version: 1\ncollections: [{name: a, path: api}, {name: b, path: /api/}]", "collections[1].path", 'api is also the folder of "a"'],
    ["version: 1\ncollections: [{name: a, path: .}, {name: b, path: api}]", "collections[1].path", 'api and the repository root ("a") are inside each other'],
    ["version: 1\nlayout: single\ncollections: [{name: a, path: a}, {name: b, path: b}]", "layout", "single is one collection in the repository, but collections lists 2"],
    ["version: 1\nsecrets: [1]", "secrets", "must be a mapping with policy and allowedVariables"],
    ["version: 1\nsecrets: {policy: hide}", "secrets.policy", "must be mask or refuse"],
    ["version: 1\nsecrets: {allowedVariables: x}", "secrets.allowedVariables", "must be a list of environment variable names"],
    ["version: 1\nsecrets: {allowedVariables: [ok, 'a b', '{x}', '']}", "secrets.allowedVariables[1]", "must be a variable name without spaces or braces"],
    ["version: 1\nreview: true", "review", "must be a mapping with summary and status"],
    ["version: 1\nreview: {status: 1}", "review.status", "must be true or false"],
    ["- 1", "", "the file must be a mapping with a version key"],
    ["", "", "the file must be a mapping with a version key"],
  ])("%j gives the problem at %j", (text, path, message) => {
    const config = parseRepoSyncConfig(text);
    expect(config.state).toBe("invalid");
    expect(config.problems).toContainEqual({ path, message });
  });

  it("keeps what passed its checks in an invalid file and leaves out entries with problems", () => {
    const config = parseRepoSyncConfig(
      "version: 1\nlayout: custom\ncollections: [{name: a, path: a}, {name: b, path: a/b}, {name: c, path: '..'}, {name: d, path: d}]\nsecrets: {allowedVariables: [x, 'y z']}",
    );
    expect(config.state).toBe("invalid");
    expect(config.layout).toBe("custom");
    expect(config.collections.map((entry) => entry.name)).toEqual(["a", "d"]);
    expect(config.allowedVariables).toEqual(["x"]);
    expect(parseRepoSyncConfig("version: 1\ncollections: [" + "{name: a}, ".repeat(201) + "]").problems).toEqual([
      { path: "collections", message: "lists more than 200 collections" },
    ]);
  });

  it("stops at the size limit and at broken YAML", () => {
    const filler = (bytes: number) => `version: 1\n#${"x".repeat(bytes - 13)}\n`;
    expect(filler(65536)).toHaveLength(65536);
    expect(parseRepoSyncConfig(filler(65536)).state).toBe("valid");
    expect(parseRepoSyncConfig(filler(65537)).problems).toEqual([{ path: "", message: "the file is larger than 64 KB" }]);
    const broken = parseRepoSyncConfig("version: [1\n");
    expect(broken.problems).toHaveLength(1);
    expect(broken.problems[0].message).toMatch(/^not valid YAML: [^\n]+$/);
  });

  it("gives problem lines with and without a path", () => {
    expect(repoSyncProblemLines(parseRepoSyncConfig("- x"))).toEqual(["the file must be a mapping with a version key"]);
    expect(repoSyncProblemLines(parseRepoSyncConfig("version: 3"))).toEqual([
      "version: version 3 is not supported; this version of Ombrelan reads version 1",
    ]);
  });
});

describe("repoSyncConfigState", () => {
  it("converts the server's message", () => {
    expect(repoSyncConfigState(undefined)).toBeUndefined();
    expect(repoSyncConfigState(create(SyncRepoConfigSchema, {}))).toBeUndefined();
    expect(repoSyncConfigState(create(SyncRepoConfigSchema, { state: "unreadable" }))).toMatchObject({
      state: "missing",
      reviewSummary: true,
      reviewStatus: false,
    });
    const invalid = repoSyncConfigState(
      create(SyncRepoConfigSchema, { state: "invalid", reviewSummary: false, reviewStatus: true, secretsPolicy: "refuse", allowedVariables: ["a"] }),
    );
    expect(invalid).toMatchObject({ state: "invalid", reviewSummary: true, reviewStatus: false, secretsPolicy: "refuse" });
    expect(invalid?.allowedVariables).toBeUndefined();
    const valid = repoSyncConfigState(
      create(SyncRepoConfigSchema, { state: "valid", reviewSummary: false, reviewStatus: true, hasAllowedVariables: true, branch: "main" }),
    );
    expect(valid).toMatchObject({ state: "valid", reviewSummary: false, reviewStatus: true, allowedVariables: [], branch: "main" });
  });
});

describe("cleanBasePath and branchNameProblem", () => {
  it.each([
    [" /api/v1/ ", "api/v1", ""],
    ["/", "", ""],
    ["a\\b", "a\\b", "backslashes and NUL are not allowed"],
    ["a/./b", "a/./b", "path must be clean (no //, . or ..)"],
    ["a/../b", "a/../b", "path must be clean (no //, . or ..)"],
    ["x/.Git/y", "x/.Git/y", ".git is not allowed"],
    ["a".repeat(513), "a".repeat(513), "base path is too long"],
  ])("cleanBasePath(%j)", (text, path, problem) => {
    expect(cleanBasePath(text)).toEqual({ path, problem });
  });

  it.each(["", "/a", "a/", "a.lock", "a..b", "a//b", "a@{b", "a b", "a~b", "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b", "a\0b", "a".repeat(256)])(
    "refuses the branch name %j",
    (name) => expect(branchNameProblem(name)).toBe(`invalid branch name "${name}"`),
  );

  it("accepts ordinary branch names", () => {
    expect(branchNameProblem("feature/sync-2")).toBe("");
  });
});

describe("writeRepoSyncConfig", () => {
  const entry = { name: "Billing", path: "collections/billing", id, environments: false };

  it("starts a new file with the header", () => {
    expect(writeRepoSyncConfig(undefined, { ...entry, environments: true })).toBe(
      "# Ombrelan sync settings of this folder (docs: git-sync/repo-config.md).\n" +
        "# Collections are synced with the folders listed here. Written by Ombrelan; safe to edit by hand.\n" +
        "version: 1\nlayout: monorepo\ncollections:\n" +
        `  - name: Billing\n    path: collections/billing\n    id: ${id}\n    environments: true\n`,
    );
    expect(writeRepoSyncConfig("  \n", { name: "A", path: "", id: "not-a-uuid", environments: false })).toContain(
      'layout: single\ncollections:\n  - name: A\n    path: ""\n',
    );
  });

  it("appends, replaces by path or id, and keeps comments and other keys", () => {
    const text = "# team settings\nversion: 1\nreview:\n  status: true # ask for statuses\ncollections:\n  - name: Old\n    path: /collections/billing/\n  - name: Users\n    path: users\n";
    const replaced = writeRepoSyncConfig(text, entry)!;
    expect(replaced).toContain("# team settings");
    expect(replaced).toContain("status: true # ask for statuses");
    expect(replaced).toContain(`  - name: Billing\n    path: collections/billing\n    id: ${id}\n  - name: Users`);
    expect(writeRepoSyncConfig(replaced, entry)).toBeUndefined();
    const moved = writeRepoSyncConfig(replaced, { ...entry, path: "billing" })!;
    expect(moved).toContain("path: billing\n");
    expect(moved).not.toContain("path: collections/billing");
    expect(writeRepoSyncConfig("version: 1\n", entry)).toContain("collections:\n  - name: Billing");
    expect(writeRepoSyncConfig(text, { name: "New", path: "new", id: "", environments: false })).toMatch(/path: users\n {2}- name: New\n {4}path: new\n$/);
  });

  it("fails on a file it cannot edit", () => {
    expect(() => writeRepoSyncConfig("version: [", entry)).toThrow(".ombrelan/sync.yaml cannot be read; fix or remove it first.");
    expect(() => writeRepoSyncConfig("- a", entry)).toThrow(".ombrelan/sync.yaml cannot be read; fix or remove it first.");
    expect(() => writeRepoSyncConfig("version: 1\ncollections: {}", entry)).toThrow(".ombrelan/sync.yaml: collections must be a list.");
  });

  // The reader takes such a file as the user's and refuses pushes while it has errors: it is never rewritten.
  it.each([
    ["another version", "version: 2\ncollections: []\n", "version: version 2 is not supported; this version of Ombrelan reads version 1"],
    ["an unknown key", "version: 1\nbranch: main\n", "branch: unknown key (known keys: version, defaultBranch, pullRequests, layout, collections, secrets, review)"],
    ["a bad layout", "version: 1\nlayout: flat\n", "layout: must be one of single, monorepo, custom"],
    ["an empty collections key", "version: 1\ncollections:\n", "collections: must be a list"],
    ["an unclean path", "version: 1\ncollections:\n  - name: A\n    path: a//b\n", "collections[0].path: path must be clean (no //, . or ..)"],
  ])("refuses to rewrite a file with %s", (_name, text, problem) => {
    expect(() => writeRepoSyncConfig(text, entry)).toThrow(
      `.ombrelan/sync.yaml has errors, so it is left as it is; fix them first: ${problem}`,
    );
  });

  it("refuses an entry that would give the file errors", () => {
    const single = "version: 1\nlayout: single\ncollections:\n  - name: Shop\n    path: \"\"\n";
    expect(() => writeRepoSyncConfig(single, entry)).toThrow(
      ".ombrelan/sync.yaml would have errors with this collection's entry, so it is left as it is: " +
        'collections[1].path: collections/billing and the repository root ("Shop") are inside each other; ' +
        "layout: single is one collection in the repository, but collections lists 2",
    );
    expect(() => writeRepoSyncConfig(undefined, { ...entry, name: " " })).toThrow("collections[0].name: is required");
  });
});
