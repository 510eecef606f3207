// @vitest-environment node
import { createRouterTransport } from "@connectrpc/connect";
import { describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import { defaultCommitMessage, planFolderSync, pullPlan, pushPlan } from "../engine/plan";
import { createCollectionSyncClient } from "../service/syncService";
import { cloudRemote, createRepositoryLink } from "./cloudRemote";

describe("a repository link end to end", () => {
  it("pushes the app's collection and pulls a teammate's change into the app's records", async () => {
    const fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    const api = collectionApiOf(createOmbrelanClient(transport));
    const sync = createCollectionSyncClient(transport);
    const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      requests: [{ id: "r1", organizationId: "o1", collectionId: "c1", name: "List", method: "GET", url: "https://shop/items" }],
    });
    const repo = fake.collectionSync.seedRepository({ provider: "gitlab", owner: "team", name: "apis" }, { "README.md": "apis" });
    await createRepositoryLink(sync, { ...scope, provider: "gitlab", repoOwner: "team", repoName: "apis", branch: "main", basePath: "shop", writeConfig: false });
    const remote = cloudRemote(sync, "c1");

    const plan = await planFolderSync({ local: await loadCollectionState(api, scope), baseRevision: "", remote });
    const { revision } = await pushPlan(plan, syncStoreFor(api, scope), remote, defaultCommitMessage(plan));
    expect(fake.collectionSync.links.get("c1")?.baseRevision).toBe(revision);

    const head = repo.commits.get(repo.branches.get("main")!)!;
    const file = head.files.get("shop/list.request.yaml")!;
    fake.collectionSync.commit(repo, "main", { upserts: { "shop/list.request.yaml": file.replace("https://shop/items", "https://shop/v2/items") }, deletes: [], message: "v2" });

    const next = await planFolderSync({ local: await loadCollectionState(api, scope), baseRevision: revision, remote });
    expect(next.incoming).toMatchObject([{ id: "r1", change: "modified" }]);
    await pullPlan(next, syncStoreFor(api, scope), remote);
    expect(fake.requests.get("r1")?.url).toBe("https://shop/v2/items");
    expect(fake.collectionSync.links.get("c1")?.baseRevision).toBe(repo.branches.get("main"));
  });
});
