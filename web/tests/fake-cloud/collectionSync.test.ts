// @vitest-environment node
import { Code, createRouterTransport } from "@connectrpc/connect";
import { describe, expect, it } from "vitest";
import { createCollectionSyncClient } from "../../src/sync/service/syncService";
import { FakeCloud } from "./fakeCloud";

describe("fake collection sync service", () => {
  it("keeps links in their workspace with health and history from pushes and pulls", async () => {
    const fake = new FakeCloud();
    const client = createCollectionSyncClient(createRouterTransport(fake.routes));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      repositories: [{ provider: "github", owner: "acme", name: "api", files: { ".ombrelan/sync.yaml": "version: 7\n" } }],
    });
    const { link } = await client.createSyncLink({ collectionId: "c1", provider: "github", repoOwner: "acme", repoName: "api", branch: "main" });
    expect(link).toMatchObject({ organizationId: "o1", workspaceId: "w1", branch: "main" });

    const head = await client.readRemoteFiles({ collectionId: "c1" });
    expect(head.config).toMatchObject({ state: "invalid", problems: [{ path: "version" }] });
    const { revision } = await client.commitRemoteFiles({ collectionId: "c1", parentRevision: head.revision, upserts: [{ path: "a", content: "b" }], message: "push" });
    await client.markSynced({ collectionId: "c1", revision, pulled: true, changes: 2 });
    await expect(client.commitRemoteFiles({ collectionId: "c1", parentRevision: head.revision, message: "late" })).rejects.toMatchObject({ code: Code.Aborted });

    const health = await client.listSyncHealth({ organizationId: "o1", workspaceId: "w1" });
    expect(health.links).toMatchObject([{ collectionName: "Shop", link: { baseRevision: revision } }]);
    expect(health.links[0].lastPushAt).not.toBe("");
    const history = await client.listSyncHistory({ collectionId: "c1", limit: 1 });
    expect(history.events.map((event) => event.kind)).toEqual(["pull"]);
    const older = await client.listSyncHistory({ collectionId: "c1", before: history.nextBefore });
    expect(older.events.map((event) => event.kind)).toEqual(["push"]);
    expect((await client.listRemoteCommits({ collectionId: "c1" })).commits.map((commit) => commit.message)).toEqual(["push", "Initial commit"]);
    await expect(client.getSyncLink({ collectionId: "nope" })).rejects.toMatchObject({ code: Code.NotFound });

    // A met conflict is the history kind "conflict", and the health answer dates it.
    await client.reportSyncConflicts({ collectionId: "c1", revision, conflicts: 2, automatic: false });
    expect((await client.listSyncHistory({ collectionId: "c1", limit: 1 })).events[0]).toMatchObject({ kind: "conflict", changes: 2 });
    const conflicted = await client.listSyncHealth({ organizationId: "o1", workspaceId: "w1" });
    expect(conflicted.links[0]).toMatchObject({ openConflicts: 2 });
    expect(conflicted.links[0].conflictsAt).not.toBe("");
  });
});
