// @vitest-environment node
// Reading a repository for opening, against the fake cloud.
import { createRouterTransport } from "@connectrpc/connect";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { writeSyncFiles } from "../format/files";
import { openRepoCollections, readRepoForOpen, type RepoOpenContext } from "./repoOpenFlow";
import type { RepoOpenResult } from "./repoOpen";
import { request, snapshot } from "../testing/testSnapshots";
import { createCollectionSyncClient } from "../service/syncService";

const repo = { provider: "github" as const, owner: "acme", name: "api", server: "" };
const shopId = "6f1c2b9a-0d3e-4a5b-8c7d-112233445566";

describe("reading a repository for opening", () => {
  let fake: FakeCloud;
  let context: RepoOpenContext;

  beforeEach(() => {
    fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    context = {
      client: createCollectionSyncClient(transport),
      store: collectionApiOf(createOmbrelanClient(transport)),
      organizationId: "o1",
      workspaceId: "w1",
    };
    fake.seed({
      collections: [
        { id: shopId, organizationId: "o1", workspaceId: "w1", name: "Shop" },
        { id: "c2", organizationId: "o1", workspaceId: "w1", name: "Billing", description: "Our invoices" },
      ],
    });
  });

  const seedConfig = (text: string | undefined, branch = "main") =>
    fake.collectionSync.seedRepository({ ...repo, branch }, text === undefined ? {} : { ".ombrelan/sync.yaml": text });

  it("matches the entries, notes existing links and takes the branch the file was read from", async () => {
    seedConfig(
      `version: 1\ncollections:\n  - {name: Renamed, path: shop, id: ${shopId}}\n  - {name: billing, path: billing}\n  - {name: Users, path: users}\n`,
      "trunk",
    );
    await context.client.createSyncLink({ collectionId: "c2", provider: "github", repoOwner: "acme", repoName: "api", branch: "trunk", basePath: "billing" });
    const plan = await readRepoForOpen(context, { repo });
    expect(plan.branch).toBe("trunk");
    expect(plan.items.map((i) => [i.entry.name, i.action, i.collectionId])).toEqual([
      ["Renamed", "link", shopId],
      ["billing", "linked", "c2"],
      ["Users", "create", ""],
    ]);
  });

  it.each([
    [undefined, 'acme/api has no .ombrelan/sync.yaml. Link a collection to it in the app and choose "Write sync.yaml", or add the file by hand.', false],
    ["version: 3\ncollections: []\n", ".ombrelan/sync.yaml of acme/api has errors.", true],
    ["version: 1\ncollections: []\n", ".ombrelan/sync.yaml of acme/api lists no collections.", false],
  ])("refuses a repository whose settings file is %j", async (text, message, withProblems) => {
    seedConfig(text);
    const error = await readRepoForOpen(context, { repo }).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "SyncOpenConfigError", message });
    expect((error as { problems: string[] }).problems.length > 0).toBe(withProblems);
  });

  it("creates, links and fills collections one by one, and takes back a collection whose link failed", async () => {
    const shopFiles = writeSyncFiles(
      snapshot({ collection: { id: "c9", name: "Orders", description: "Orders of the shop", settings: {} }, requests: [request("r1", { name: "List" })] }),
    ).files;
    const billingFiles = writeSyncFiles(
      snapshot({ collection: { id: "c2", name: "Billing", description: "Invoices", settings: {} }, requests: [request("r2", { name: "Pay" })] }),
    ).files;
    const files: Record<string, string> = {
      ".ombrelan/sync.yaml":
        "version: 1\npullRequests: true\ncollections:\n  - {name: Orders, path: orders, environments: true}\n  - {name: Billing, path: billing}\n  - {name: Empty, path: empty}\n  - {name: Broken, path: broken}\n",
    };
    for (const [path, content] of Object.entries(shopFiles)) files[`orders/${path}`] = content;
    for (const [path, content] of Object.entries(billingFiles)) files[`billing/${path}`] = content;
    fake.collectionSync.seedRepository({ ...repo, branch: "main" }, files);

    const plan = await readRepoForOpen(context, { repo });
    expect(plan.items.map((i) => i.action)).toEqual(["create", "link", "create", "create"]);
    const linkCalls = () => fake.calls.filter((c) => c.method === "CreateSyncLink").length;
    const progress: RepoOpenResult[] = [];
    const results = await openRepoCollections(context, plan, {
      onProgress: (result) => {
        progress.push(result);
        // The last item's link fails.
        if (progress.length === 3) fake.fail("CreateSyncLink", { code: 14, message: "Provider unreachable", times: 1 });
      },
    });
    expect(progress).toEqual(results);
    expect(linkCalls()).toBe(4);
    expect(results.map((r) => [r.name, r.outcome, r.created, r.changes, r.error])).toEqual([
      ["Orders", "pulled", true, 2, ""],
      ["Billing", "pulled", false, 2, ""],
      ["Empty", "linked", true, 0, ""],
      ["Broken", "failed", false, 0, "Provider unreachable"],
    ]);
    expect(results[0].notes).toEqual([
      "The file syncs environments for this collection; choose the environment groups in Git sync to turn that on here.",
      "The file asks for pushes via pull request; a workspace admin turns that on in Git sync.",
    ]);
    expect(results[2].notes).toContain("The folder has no collection yet: push to fill it.");
    const names = (await context.store.listCollections({ organizationId: "o1", workspaceId: "w1" })).collections.map((c) => c.name);
    expect(names.sort()).toEqual(["Billing", "Empty", "Orders", "Shop"]);
  });

  it("leaves an existing collection that conflicts with the repository unchanged", async () => {
    fake.seed({ requests: [{ id: "r2", organizationId: "o1", collectionId: "c2", name: "Pay now", protocol: 1 }] });
    const files: Record<string, string> = { ".ombrelan/sync.yaml": "version: 1\ncollections:\n  - {name: Billing, path: billing}\n" };
    const repoFiles = writeSyncFiles(
      snapshot({ collection: { id: "c2", name: "Billing", description: "", settings: {} }, requests: [request("r2", { name: "Pay later" })] }),
    ).files;
    for (const [path, content] of Object.entries(repoFiles)) files[`billing/${path}`] = content;
    fake.collectionSync.seedRepository({ ...repo, branch: "main" }, files);
    const [result] = await openRepoCollections(context, await readRepoForOpen(context, { repo }));
    expect(result).toMatchObject({ outcome: "conflicts", changes: 0 });
    expect(result.conflicts).toBeGreaterThan(0);
    const requests = await context.store.listRequests({ collectionId: "c2" });
    expect(requests.requests.map((r) => r.name)).toEqual(["Pay now"]);
  });
});
