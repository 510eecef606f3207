// @vitest-environment node
// Switching the linked branch against the fake cloud, with the dialog's engine: edits kept across the
// switch merge with the branch, discarded ones give way to it.
import { createRouterTransport } from "@connectrpc/connect";
import { describe, expect, it } from "vitest";
import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { createCollectionSyncClient } from "../service/syncService";
import { createSyncDialogEngine } from "./dialogEngine";

describe("switching the linked branch", () => {
  async function linkedShop() {
    const fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    const client = createCollectionSyncClient(transport);
    const collectionApi = collectionApiOf(createOmbrelanClient(transport));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      requests: [{ id: "r1", collectionId: "c1", name: "List orders", method: "GET", url: "https://shop.test/orders" }],
    });
    const repo = fake.collectionSync.seedRepository({ provider: "github", owner: "acme", name: "api" }, { "README.md": "hi" });
    await client.createSyncLink({ collectionId: "c1", provider: "github", repoOwner: "acme", repoName: "api", branch: "main", basePath: "shop" });
    const engine = createSyncDialogEngine({ client, collectionApi });
    const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };
    const target = async () => ({ link: (await client.getSyncLink({ collectionId: "c1" })).link!, scope });
    const first = await engine.plan(await target(), {});
    await engine.push(await target(), first.plan, "First push");

    // A teammate renames the request on a feature branch; here a new request is not pushed yet.
    await client.createSyncBranch({ collectionId: "c1", name: "feature", switchTo: false, unsyncedChanges: 0 });
    const head = await client.readRemoteFiles({ collectionId: "c1", branch: "feature" });
    const file = head.files.find((entry) => entry.path.endsWith(".request.yaml"))!;
    fake.collectionSync.commit(repo, "feature", {
      upserts: { [`shop/${file.path}`]: file.content.replace("name: List orders", "name: All orders") },
      deletes: [],
      message: "Rename",
      author: "Bo",
    });
    await collectionApi.saveRequest({ request: { id: "r2", organizationId: "o1", collectionId: "c1", name: "Create order", protocol: 1 } });
    const names = async () => (await collectionApi.listRequests({ collectionId: "c1" })).requests.map((r) => r.name).sort();
    return { fake, repo, client, engine, target, names, collectionApi };
  }

  it.each([
    // [what, discard, requests afterwards, incoming of the switch, outgoing afterwards]
    ["keeps the edits, merged with the branch", false, ["All orders", "Create order"], 1, 1],
    ["discards the edits for the branch's state", true, ["All orders"], 2, 0],
  ])("%s", async (_name, discard, expected, incoming, outgoing) => {
    const { fake, client, engine, target, names } = await linkedShop();
    const before = (await target()).link.baseRevision;
    const { link } = await client.switchSyncLinkBranch({ collectionId: "c1", branch: "feature", unsyncedChanges: 1, discard });
    expect(link).toMatchObject({ branch: "feature", baseRevision: discard ? "" : before, behind: true });
    expect(await engine.bringToBranch({ link: link!, scope: (await target()).scope }, discard)).toEqual({ outcome: "switched", incoming });
    expect(await names()).toEqual(expected);
    const after = await engine.plan(await target(), {});
    expect([after.view.incoming.length, after.view.outgoing.length, after.view.conflicts.length]).toEqual([0, outgoing, 0]);
    const kinds = fake.collectionSync.history.get("c1")!.map((event) => event.kind);
    expect(kinds.slice(0, 2)).toEqual(["pull", "branch-switched"]);
  });

  it("to a branch without the collection and back keeps every item and leaves nothing to push", async () => {
    const { fake, repo, client, engine, target, collectionApi } = await linkedShop();
    await collectionApi.deleteRequest({ id: "r2" });
    fake.collectionSync.commit(repo, "docs", { upserts: { "README.md": "docs only" }, deletes: [], message: "Docs" });
    const state = async () => {
      const { requests } = await collectionApi.listRequests({ collectionId: "c1" });
      return requests.map((request) => [request.id, request.name, request.url]);
    };
    const before = await state();

    for (const discard of [false, true]) {
      const { link } = await client.switchSyncLinkBranch({ collectionId: "c1", branch: "docs", unsyncedChanges: 0, discard });
      expect(await engine.bringToBranch({ link: link!, scope: (await target()).scope }, discard)).toEqual({ outcome: "empty", incoming: 0 });
      expect(await state()).toEqual(before);
      const onDocs = await engine.plan(await target(), {});
      expect([onDocs.view.remoteEmpty, onDocs.view.incoming.length, onDocs.view.conflicts.length]).toEqual([true, 0, 0]);

      const back = await client.switchSyncLinkBranch({ collectionId: "c1", branch: "main", unsyncedChanges: 0, discard: false });
      expect(await engine.bringToBranch({ link: back.link!, scope: (await target()).scope }, false)).toEqual({ outcome: "switched", incoming: 0 });
      const onMain = await engine.plan(await target(), {});
      expect([onMain.view.incoming, onMain.view.outgoing, onMain.view.upserts, onMain.view.deletes]).toEqual([[], [], 0, 0]);
      expect(await state()).toEqual(before);
    }
  });
});
