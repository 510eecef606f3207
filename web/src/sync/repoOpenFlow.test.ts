// @vitest-environment node
// Reading a repository for opening, against the fake cloud.
import { createRouterTransport } from "@connectrpc/connect";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient } from "../api/clients";
import { readRepoForOpen, type RepoOpenContext } from "./repoOpenFlow";
import { createCollectionSyncClient } from "./syncService";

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
        { id: "c2", organizationId: "o1", workspaceId: "w1", name: "Billing" },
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
});
