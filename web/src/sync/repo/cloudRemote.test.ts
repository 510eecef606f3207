import { beforeEach, describe, expect, it } from "vitest";
import { Code, ConnectError, createRouterTransport } from "@connectrpc/connect";
import { QueryClient } from "@tanstack/react-query";
import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { blobSha } from "../../../tests/fake-cloud/collectionSync";
import { cloudRemote, createBucketLink, createRepositoryLink, readBranchHead } from "./cloudRemote";
import { createCollectionSyncClient, syncLinkQueryKey, type CollectionSyncClient } from "../service/syncService";

const place = { provider: "github", owner: "acme", name: "api" };

describe("cloudRemote", () => {
  let fake: FakeCloud;
  let client: CollectionSyncClient;

  beforeEach(async () => {
    fake = new FakeCloud();
    client = createCollectionSyncClient(createRouterTransport(fake.routes));
    fake.collectionSync.seedRepository(place, {
      "README.md": "hello",
      "apis/billing/ombrelan.yaml": "format: ombrelan.sync/1\nname: Billing\n",
      "apis/billing/get.request.yaml": "name: Get\n",
      ".ombrelan/sync.yaml": "version: 1\nsecrets: {policy: refuse}\n",
    });
    await createRepositoryLink(client, {
      collectionId: "c1",
      provider: "github",
      repoOwner: "acme",
      repoName: "api",
      branch: "main",
      basePath: "apis/billing",
      writeConfig: true,
      configState: "valid",
    });
  });

  it("reads the head under the base path with the settings file, leaving out known blobs", async () => {
    const remote = cloudRemote(client, "c1");
    const head = await remote.read("", [blobSha("name: Get\n")]);
    expect(head?.author).toBe("Seed");
    expect(head?.files).toEqual([
      { path: "ombrelan.yaml", blobSha: blobSha("format: ombrelan.sync/1\nname: Billing\n"), content: "format: ombrelan.sync/1\nname: Billing\n", omitted: false },
      { path: "get.request.yaml", blobSha: blobSha("name: Get\n"), content: "", omitted: true },
    ]);
    expect(head?.config).toMatchObject({ state: "valid", secretsPolicy: "refuse", branch: "main" });
  });

  it("gives nothing for a revision that is gone, and passes other failures on", async () => {
    const remote = cloudRemote(client, "c1");
    expect(await remote.read("0".repeat(40), [])).toBeUndefined();
    fake.fail("ReadRemoteFiles", { code: Code.NotFound, message: "The branch was not found." });
    await expect(remote.read("", [])).rejects.toThrow("The branch was not found.");
    fake.fail("ReadRemoteFiles", { code: Code.Unavailable });
    await expect(remote.read("abc", [])).rejects.toBeInstanceOf(ConnectError);
  });

  it("commits on top of the head, refuses a stale parent and marks the sync", async () => {
    const remote = cloudRemote(client, "c1");
    const head = (await remote.read("", []))!;
    const summary = { markdown: "### Change summary", line: "1 request added", postStatus: true };
    const answer = await remote.commit({
      parentRevision: head.revision,
      upserts: [{ path: "new.request.yaml", content: "name: New\n" }],
      deletes: ["get.request.yaml"],
      message: "Update Billing",
      summary,
    });
    expect(answer.pullRequest).toBeUndefined();
    const next = (await remote.read("", []))!;
    expect(next.revision).toBe(answer.revision);
    expect(next.files.map((file) => file.path)).toEqual(["ombrelan.yaml", "new.request.yaml"]);
    const sent = fake.calls.find((call) => call.method === "CommitRemoteFiles")!.request as { summary: unknown; viaPullRequest: boolean };
    expect(sent).toMatchObject({ summary, viaPullRequest: false });

    await expect(remote.commit({ parentRevision: head.revision, upserts: [], deletes: ["x"], message: "m" })).rejects.toMatchObject({
      code: Code.Aborted,
    });

    await remote.markSynced(answer.revision, { changes: 3, automatic: true });
    await remote.markSynced(answer.revision);
    const marks = fake.calls.filter((call) => call.method === "MarkSynced").map((call) => call.request);
    expect(marks).toMatchObject([
      { revision: answer.revision, pulled: true, changes: 3, automatic: true },
      { revision: answer.revision, pulled: false, changes: 0, automatic: false },
    ]);
    await remote.reportConflicts!(answer.revision, 2, true);
    expect(fake.collectionSync.conflicts.get("c1")).toEqual({ revision: answer.revision, count: 2, automatic: true });
  });

  it("gives the pull request of a push through a new branch", async () => {
    const remote = cloudRemote(client, "c1", { viaPullRequest: true });
    const head = (await remote.read("", []))!;
    const answer = await remote.commit({ parentRevision: head.revision, upserts: [{ path: "a.request.yaml", content: "x" }], deletes: [], message: "Update Billing\n\nbody" });
    expect(answer).toMatchObject({ revision: "", pullRequest: { title: "Update Billing", state: "open" } });
    expect(answer.pullRequest!.branch).not.toBe("main");
    expect(typeof answer.pullRequest!.number).toBe("number");
    const branch = await readBranchHead(client, "c1", answer.pullRequest!.branch);
    expect(branch.files.map((file) => file.path)).toContain("a.request.yaml");
    expect((await remote.read("", []))!.revision).toBe(head.revision);
  });
});

describe("making links", () => {
  it("puts the new link into the cache and never asks to rewrite an invalid settings file", async () => {
    const fake = new FakeCloud();
    const client = createCollectionSyncClient(createRouterTransport(fake.routes));
    fake.collectionSync.seedRepository(place);
    const cache = new QueryClient();
    const link = await createRepositoryLink(
      client,
      { collectionId: "c1", provider: "github", repoOwner: "acme", repoName: "api", branch: "main", basePath: "", writeConfig: true, configState: "invalid" },
      cache,
    );
    expect(cache.getQueryData(syncLinkQueryKey("c1"))).toBe(link);
    expect(fake.calls.at(-1)?.request).toMatchObject({ writeConfig: false });

    const { connection } = await client.createBucketConnection({ workspaceId: "w", name: "Store", bucket: "b", secretAccessKey: "s" });
    const bucketLink = await createBucketLink(client, { collectionId: "c2", bucketConnectionId: connection!.id, basePath: "  api  " }, cache);
    expect(bucketLink).toMatchObject({ provider: "s3", basePath: "api", repoName: "b" });
    expect(cache.getQueryData(syncLinkQueryKey("c2"))).toBe(bucketLink);
  });
});
