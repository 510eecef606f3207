// The dialog with the real engine against the fake cloud server: link, push, then the same state
// read back as up to date; and a teammate's commit pulled.

import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createRouterTransport } from "@connectrpc/connect";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { createRepositoryLink } from "../repo/cloudRemote";
import { createCollectionSyncClient } from "../service/syncService";
import { createSyncDialogServices } from "./dialogServicesFactory";
import { GitSyncButton } from "./GitSyncButton";
import { SyncDialogServicesContext } from "./dialogServices";

afterEach(() => {
  cleanup();
  window.history.replaceState(null, "", "/");
});

test("push to an empty repository folder, then pull a teammate's change", async () => {
  const fake = new FakeCloud();
  const transport = createRouterTransport(fake.routes);
  const client = createCollectionSyncClient(transport);
  const collectionApi = collectionApiOf(createOmbrelanClient(transport));
  fake.seed({
    collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
    requests: [{ id: "r1", collectionId: "c1", name: "List orders", method: "GET", url: "https://shop.test/orders" }],
  });
  fake.collectionSync.seedRepository({ provider: "github", owner: "acme", name: "api" }, { "README.md": "hi" });
  await client.connectToken({ provider: "github", token: "t0ken", serverUrl: "", username: "" });
  await createRepositoryLink(client, {
    collectionId: "c1",
    provider: "github",
    repoOwner: "acme",
    repoName: "api",
    branch: "main",
    basePath: "shop",
    writeConfig: false,
  });

  const services = createSyncDialogServices({
    client,
    collectionApi,
    openExternalUrl: () => {},
    LinkChooser: () => null,
  });
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  let changed = 0;
  window.history.replaceState(null, "", "/w1/collections/c1?sync=1");
  render(
    <QueryClientProvider client={queryClient}>
      <SyncDialogServicesContext.Provider value={services}>
        <GitSyncButton collectionId="c1" collectionName="Shop" organizationId="o1" workspaceId="w1" onChanged={() => (changed += 1)} />
      </SyncDialogServicesContext.Provider>
    </QueryClientProvider>,
  );

  await screen.findByText("The folder has no collection yet. The first push creates the files.");
  expect(screen.getByText("GitHub · acme/api")).toBeTruthy();
  expect(screen.getByText("List orders")).toBeTruthy();
  const message = screen.getByLabelText("Commit message") as HTMLInputElement;
  expect(message.value).toBe("Update Shop from Ombrelan (1 added)");
  fireEvent.click(screen.getByRole("button", { name: "Push" }));
  await screen.findByText("Pushed. The repository now has your changes.");
  expect(changed).toBe(1);
  const files = await client.readRemoteFiles({ collectionId: "c1", revision: "", knownBlobShas: [], branch: "" });
  expect(files.files.map((file) => file.path).sort()).toEqual(["list-orders.request.yaml", "ombrelan.yaml"]);

  // A teammate renames the request in the repository.
  const request = files.files.find((file) => file.path === "list-orders.request.yaml")!;
  const repo = fake.collectionSync.seedRepository({ provider: "github", owner: "acme", name: "api" });
  fake.collectionSync.commit(repo, "main", {
    upserts: { [`shop/${request.path}`]: request.content.replace("name: List orders", "name: All orders") },
    deletes: [],
    message: "Rename the order list\nsecond line",
    author: "Bo",
  });
  fireEvent.click(screen.getByRole("button", { name: "Check" }));
  await screen.findByText("Incoming from the repository");
  expect(screen.getByText(/^Last commit by Bo, .*: Rename the order list$/)).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Pull" }));
  // The renamed request's file takes its new name with the next push; the pull itself is done.
  await screen.findByText("File layout only (2 files).");
  const requests = await collectionApi.listRequests({ collectionId: "c1" });
  expect(requests.requests.map((item) => item.name)).toEqual(["All orders"]);
  await waitFor(() => expect((screen.getByRole("button", { name: "Pull" }) as HTMLButtonElement).disabled).toBe(true));
});
