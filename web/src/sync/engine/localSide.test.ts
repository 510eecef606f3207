// @vitest-environment node
// The app's side of a sync against the fake cloud server: loading a collection, writing merged results.
import { createRouterTransport } from "@connectrpc/connect";
import { beforeEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient, type CollectionApi } from "../../api/clients";
import { loadCollectionState, syncStoreFor } from "./localSide";
import { toSyncSnapshot } from "../format/snapshot";

const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };

describe("the app's side of a sync", () => {
  let fake: FakeCloud;
  let api: CollectionApi;

  beforeEach(() => {
    fake = new FakeCloud();
    api = collectionApiOf(createOmbrelanClient(createRouterTransport(fake.routes)));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop", settingsJson: '{"a":1}' }],
      folders: [{ id: "f1", organizationId: "o1", collectionId: "c1", name: "Users", sortOrder: 2 }],
      requests: [{ id: "r1", organizationId: "o1", collectionId: "c1", folderId: "f1", name: "Get", protocol: 3 }],
      environmentGroups: [
        { id: "g1", organizationId: "o1", workspaceId: "w1", name: "One" },
        { id: "g2", organizationId: "o1", workspaceId: "w1", name: "Two" },
      ],
      environments: [
        { id: "e2", organizationId: "o1", workspaceId: "w1", groupId: "g2", name: "Prod", variables: [{ key: "k", value: "v", isSecret: true }] },
        { id: "e1", organizationId: "o1", workspaceId: "w1", groupId: "g1", name: "Dev", isDefault: true },
      ],
    });
  });

  it("loads the collection with the environments of the given groups in their order", async () => {
    const state = await loadCollectionState(api, scope, ["g2", "g1"]);
    expect(state.environments).toEqual([
      { id: "e2", name: "Prod", isDefault: false, groupId: "g2", variables: [{ key: "k", value: "v", isSecret: true }] },
      { id: "e1", name: "Dev", isDefault: true, groupId: "g1", variables: [] },
    ]);
    const snapshot = toSyncSnapshot(state);
    expect(snapshot.collection).toEqual({ id: "c1", name: "Shop", description: "", settings: { a: 1 } });
    expect(snapshot.folders).toEqual([{ id: "f1", name: "Users", parentId: "", order: 2, settings: {} }]);
    expect(snapshot.requests[0]).toMatchObject({ id: "r1", folderId: "f1", protocol: "gRPC" });
    expect((await loadCollectionState(api, scope)).environments).toEqual([]);
    await expect(loadCollectionState(api, { ...scope, collectionId: "gone" })).rejects.toThrow("The collection no longer exists.");
  });

  it("writes merged items into the scope's collection", async () => {
    const state = await loadCollectionState(api, scope, ["g1"]);
    const store = syncStoreFor(api, scope, { groupIds: ["g1"], local: state.environments ?? [] });
    await store.updateCollection({ name: "Shop 2", description: "d", settingsJson: "" });
    await store.createFolder({ id: "f2", name: "New", parentId: "f1", sortOrder: 2.6 });
    await store.saveRequest({
      id: "r2", name: "Post", folderId: "f2", protocol: "GraphQL", method: "POST", url: "u", body: "", docsMarkdown: "", settingsJson: "", sortOrder: 1,
    });
    await store.saveEnvironment!({ id: "e3", name: "Stage", isDefault: false, isNew: true, variables: [{ key: "a", value: "b", isSecret: false }] });
    await store.deleteEnvironment!("e2"); // not loaded from a synced group: left alone
    await store.deleteEnvironment!("e1");
    await store.deleteRequest("r1");

    expect(fake.collections.get("c1")).toMatchObject({ name: "Shop 2", description: "d", workspaceId: "w1" });
    expect(fake.folders.get("f2")).toMatchObject({ parentId: "f1", sortOrder: 3, collectionId: "c1" });
    expect(fake.requests.get("r2")).toMatchObject({ protocol: 2, collectionId: "c1", organizationId: "o1" });
    expect(fake.environments.get("e3")).toMatchObject({ groupId: "g1", workspaceId: "w1", variables: [{ environmentId: "e3", key: "a", value: "b" }] });
    expect([...fake.environments.keys()].sort()).toEqual(["e2", "e3"]);
    expect(fake.requests.has("r1")).toBe(false);

    await expect(
      syncStoreFor(api, scope).saveEnvironment!({ id: "e9", name: "X", isDefault: false, isNew: true, variables: [] }),
    ).rejects.toThrow("This link does not sync environments.");
  });
});
