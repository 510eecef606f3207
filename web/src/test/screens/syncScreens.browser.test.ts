// @vitest-environment node
// The sync screens walked in Chromium as a user meets them: the sync button and its dialog with a
// folder of this computer (through the real host) and a repository of the fake cloud server over HTTP,
// the rail badge, and the Settings sync overview with Open from repo.
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createConnectTransport } from "@connectrpc/connect-node";
import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable } from "../../../tests/host/ombrelanCmd";
import { createCollectionSyncClient, type CollectionSyncClient } from "../../sync/service/syncService";
import { SCREENSHOT_DIR, shownText, startScreens, WAIT_MS, type ScreensHarness } from "./harness";

const scope = { organizationId: randomUUID(), workspaceId: randomUUID() };
const shop = { id: randomUUID(), name: "Shop" };
const orders = { id: randomUUID(), name: "Orders" };
const billing = { id: randomUUID(), name: "Billing" };
const watched = { id: randomUUID(), name: "Watched" };

let screens: ScreensHarness;
let client: CollectionSyncClient;
let root = "";

describe.skipIf(!hostAvailable)("the sync screens in Chromium", { timeout: 240_000 }, () => {
  beforeAll(async () => {
    screens = await startScreens(import.meta.filename, scope, { host: true });
    root = mkdtempSync(join(tmpdir(), "ombrelan-screens-folder-"));
    const { fake, cloud } = screens;
    fake.seed({
      collections: [shop, orders, billing, watched].map((c) => ({ ...c, ...scope })),
      requests: [
        { id: "r-list", organizationId: scope.organizationId, collectionId: shop.id, name: "List orders", method: "GET", url: "https://shop.test/orders", protocol: 1 },
        { id: "r-create", organizationId: scope.organizationId, collectionId: orders.id, name: "Create order", method: "POST", url: "https://shop.test/orders", protocol: 1 },
      ],
      repositories: [
        { provider: "github", owner: "acme", name: "api", files: { "README.md": "API\n" } },
        {
          provider: "github",
          owner: "acme",
          name: "shop",
          files: {
            ".ombrelan/sync.yaml": "version: 1\ndefaultBranch: main\ncollections:\n  - {name: Billing, path: billing}\n  - {name: Payments, path: payments}\n",
          },
        },
        { provider: "github", owner: "acme", name: "watched", files: { "README.md": "watched\n" } },
      ],
    });
    client = createCollectionSyncClient(
      createConnectTransport({
        baseUrl: cloud.url,
        httpVersion: "1.1",
        interceptors: [(next) => (request) => (request.header.set("Authorization", "Bearer screens-token"), next(request))],
      }),
    );
  }, 120_000);

  afterAll(async () => {
    await screens?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  const dialog = () => screens.page.getByRole("dialog", { name: "Sync with Git" });
  const button = (scopeOf: Locator, name: string) => scopeOf.getByRole("button", { name, exact: true });
  const badge = () => screens.page.locator(".rail-item-badge");
  const openDialog = async () => {
    await screens.page.locator(".sync-button").click();
    await dialog().waitFor();
  };
  const requestFile = () => join(root, "list-orders.request.yaml");
  const editFile = (from: RegExp, to: string) => writeFileSync(requestFile(), readFileSync(requestFile(), "utf8").replace(from, to));

  it("links a folder, pushes, reports and pulls an editor's change, settles a conflict and unlinks", async () => {
    const { page, step, fake } = screens;
    await step("open the collection", () => screens.open("collection", { collection: shop.id, name: shop.name }));

    await step("link a folder", async () => {
      await openDialog();
      await dialog().getByRole("tab", { name: "Folder" }).click();
      await dialog().getByLabel("Folder on this computer").fill(root);
      await button(dialog(), "Link folder").click();
      await dialog().getByRole("heading", { name: `Folder · ${root}` }).waitFor();
      await dialog().getByText("The folder has no collection yet. The first push creates the files.").waitFor();
    });

    await step("push", async () => {
      await button(dialog(), "Push").click();
      await dialog().getByText("Pushed. The folder now has your changes.").waitFor();
      expect(readFileSync(requestFile(), "utf8")).toContain("https://shop.test/orders");
      expect(existsSync(join(root, "ombrelan.yaml"))).toBe(true);
    });

    await step("an editor's change is reported", async () => {
      await page.getByRole("button", { name: "Close Git sync dialog" }).click();
      editFile(/https:\/\/shop\.test\/orders/, "https://shop.test/orders/all");
      // The folder loop sees the same new revision twice, reports it, and the button and the rail follow.
      await page.getByRole("status", { name: "Changes in the folder to pull" }).waitFor({ timeout: WAIT_MS });
      await badge().waitFor();
      expect(await badge().getAttribute("title")).toBe("Git sync: 1 collection has new commits to pull. See Settings, Sync.");
    });

    await step("pull", async () => {
      await openDialog();
      await dialog().getByRole("heading", { name: "Incoming from the folder" }).waitFor();
      await button(dialog(), "Pull").click();
      await dialog().getByText("Pulled. The collection now has the folder changes.").waitFor();
      await page.getByRole("list", { name: "Requests" }).getByText("List orders https://shop.test/orders/all").waitFor();
      // The pull marks the health stale: the badge goes without waiting for its five-minute refresh.
      await badge().waitFor({ state: "detached" });
    });

    await step("a conflict settled", async () => {
      fake.requests.get("r-list")!.url = "https://shop.test/app";
      editFile(/https:\/\/shop\.test\/orders\/all/, "https://shop.test/disk");
      await button(dialog(), "Check").click();
      const panel = dialog().getByRole("region", { name: "Conflicts" });
      await panel.getByRole("heading", { name: "1 conflict in 1 object" }).waitFor();
      const bulk = panel.locator(".sync-conflict-bulk").first();
      const controls = [button(bulk, "Keep all mine"), button(bulk, "Take all from the folder"), bulk.getByRole("status")];
      const boxes = await Promise.all(controls.map((control) => control.boundingBox()));
      for (let i = 1; i < boxes.length; i += 1) expect(boxes[i]!.x).toBeGreaterThan(boxes[i - 1]!.x + boxes[i - 1]!.width);
      expect(await controls[2].innerText()).toBe("0 of 1 chosen");
      await controls[0].click();
      expect(await controls[2].innerText()).toBe("1 of 1 chosen");
      await button(panel, "Apply choices").click();
      await dialog().getByText("Your conflict choices are included.").waitFor();
      await button(dialog(), "Push").click();
      await dialog().getByText("Pushed. The folder now has your changes.").waitFor();
      expect(readFileSync(requestFile(), "utf8")).toContain("https://shop.test/app");
    });

    await step("the history lists the sync", async () => {
      await button(dialog(), "Sync history").click();
      const history = dialog().getByRole("list", { name: "Sync history" });
      await history.getByText(/met 1 conflict/).waitFor();
      await history.getByText(/pulled 1 change/).first().waitFor();
    });

    await step("the folder goes missing and comes back", async () => {
      const away = `${root}-away`;
      renameSync(root, away);
      await button(dialog(), "Check").click();
      const missing = dialog().locator(".sync-folder-missing");
      await missing.getByText(`The linked folder is missing: the collection was expected in ${root}, but`).waitFor();
      await button(missing, "Choose the folder again").waitFor();
      // The folder loop finds it too, and the rail says so; nothing is written to the old place.
      await badge().waitFor({ timeout: WAIT_MS });
      expect(await badge().getAttribute("title")).toBe("Git sync: 1 linked collection needs attention. See Settings, Sync.");
      await page.screenshot({ path: join(SCREENSHOT_DIR, "sync-folder-missing.png") });
      expect(existsSync(root)).toBe(false);
      renameSync(away, root);
      await button(dialog(), "Check").click();
      await dialog().getByText("Up to date with the folder.").waitFor();
      await badge().waitFor({ state: "detached", timeout: WAIT_MS });
    });

    await step("unlink", async () => {
      await button(dialog(), "Unlink").click();
      const confirm = dialog().getByRole("group", { name: "Unlink" });
      await confirm.getByText("Stop syncing? The collection and the files in the folder both stay.").waitFor();
      await button(confirm, "Unlink").click();
      await dialog().getByText(/^Keep this collection as YAML files in a repository folder/).waitFor();
      expect(existsSync(requestFile())).toBe(true);
    });
  });

  it("connects a provider, links a repository, pushes, switches branch keeping an edit, lists the history and restores", async () => {
    const { page, step, fake } = screens;
    await step("open the collection", () => screens.open("collection", { collection: orders.id, name: orders.name }));

    await step("connect GitHub with a token", async () => {
      await openDialog();
      await dialog().getByRole("tab", { name: "GitHub" }).click();
      await dialog().getByLabel("Access token").fill("ghp-screens");
      await button(dialog(), "Connect with token").click();
      await dialog().getByText(/^Connected as fake-user on/).waitFor();
      await dialog().getByRole("tab", { name: "GitHub ✓" }).waitFor();
    });

    await step("link the repository", async () => {
      // A label around a list names it with the option shown too.
      await dialog().getByRole("combobox", { name: /^Repository/ }).selectOption({ label: "acme/api (public)" });
      await expect.poll(() => dialog().getByRole("combobox", { name: /^Branch/ }).inputValue(), { timeout: WAIT_MS }).toBe("main");
      await button(dialog(), "Link collection").click();
      await dialog().getByRole("heading", { name: "GitHub · acme/api" }).waitFor();
      await dialog().getByText("The folder has no collection yet. The first push creates the files.").waitFor();
      expect(await dialog().getByRole("alert").count()).toBe(0);
    });

    await step("push", async () => {
      await button(dialog(), "Push").click();
      await dialog().getByText("Pushed. The repository now has your changes.").waitFor();
    });

    await step("switch to a teammate's branch keeping an unpushed edit", async () => {
      // A teammate renames the request on a new branch; here a request is added and not pushed.
      const repo = fake.collectionSync.repositories.get("github/acme/api")!;
      const head = repo.commits.get(repo.branches.get("main")!)!;
      const path = [...head.files.keys()].find((file) => file.endsWith(".request.yaml"))!;
      repo.branches.set("feature", head.revision);
      fake.collectionSync.commit(repo, "feature", {
        upserts: { [path]: head.files.get(path)!.replace("name: Create order", "name: Place order") },
        deletes: [],
        message: "Rename the order request",
        author: "Bo",
      });
      fake.seed({ requests: [{ id: "r-cancel", organizationId: scope.organizationId, collectionId: orders.id, name: "Cancel order", method: "DELETE", protocol: 1 }] });
      await button(dialog(), "Check").click();
      await dialog().getByRole("region", { name: "Outgoing to the repository" }).getByText("Cancel order").waitFor();

      await button(dialog(), "Branches…").click();
      const feature = dialog().getByRole("list", { name: "Branches" }).getByRole("listitem").filter({ hasText: "feature" });
      await feature.getByText("feature branch").waitFor();
      await button(feature, "Switch").click();
      await dialog()
        .getByText(
          "This collection has 1 unsynced edit that was not pushed to main. Keep them and they come along to feature, where you can push them; discard them and the collection becomes exactly feature.",
        )
        .waitFor();
      await button(dialog(), "Keep my edits").click();
      await dialog().getByText(/^Branch feature · folder orders/).waitFor();
      const requests = page.getByRole("list", { name: "Requests" });
      await requests.getByText(/^Place order/).waitFor();
      await requests.getByText(/^Cancel order/).waitFor();
      await dialog().getByRole("region", { name: "Outgoing to the repository" }).getByText("Cancel order").waitFor();
      await button(dialog(), "Push").click();
      await dialog().getByText("Pushed. The repository now has your changes.").waitFor();
    });

    await step("switch to a branch without the collection and back: nothing is taken, nothing is left to push", async () => {
      const repo = fake.collectionSync.repositories.get("github/acme/api")!;
      fake.collectionSync.commit(repo, "docs", { upserts: { "README.md": "Docs\n" }, deletes: [], message: "Docs", author: "Bo" });
      const switchTo = async (branch: string) => {
        if ((await button(dialog(), "Hide branches").count()) === 0) await button(dialog(), "Branches…").click();
        // A search asks the server again, so a branch made a moment ago is listed.
        await dialog().getByRole("searchbox", { name: "Search branches" }).fill(branch);
        const item = dialog().getByRole("list", { name: "Branches" }).getByRole("listitem").filter({ hasText: branch });
        await button(item, "Switch").click();
      };
      await switchTo("docs");
      await dialog().getByText(/^Branch docs · folder orders/).waitFor();
      await dialog().getByText("The folder has no collection yet. The first push creates the files.").waitFor();
      const outgoing = dialog().getByRole("region", { name: "Outgoing to the repository" });
      await outgoing.getByText("Place order").waitFor();
      await outgoing.getByText("Cancel order").waitFor();
      expect(await dialog().getByRole("region", { name: "Incoming from the repository" }).count()).toBe(0);
      const requests = page.getByRole("list", { name: "Requests" });
      await requests.getByText(/^Place order/).waitFor();
      await requests.getByText(/^Cancel order/).waitFor();
      await switchTo("feature");
      await dialog().getByText("Switched to feature. The collection already matched that branch.").waitFor();
      await dialog().getByText(/^Branch feature · folder orders/).waitFor();
      await expect.poll(() => dialog().getByRole("region", { name: "Outgoing to the repository" }).count(), { timeout: WAIT_MS }).toBe(0);
      await requests.getByText(/^Cancel order/).waitFor();
    });

    await step("the history lists the switch and the pushes", async () => {
      await button(dialog(), "Sync history").click();
      const history = dialog().getByRole("list", { name: "Sync history" });
      await history.getByText(/switched the branch/).first().waitFor();
      expect(await history.getByText(/switched the branch/).count()).toBe(3);
      expect(await history.getByText(/ pushed \d+ files?/).count()).toBeGreaterThanOrEqual(2);
    });

    await step("restore the first pushed version", async () => {
      await button(dialog(), "Restore a version…").click();
      const version = dialog().getByRole("listitem").filter({ hasText: "Update Orders from Ombrelan (1 added)" });
      await button(version, "Preview").click();
      await dialog().getByRole("region", { name: "Restoring changes in this collection" }).getByText("Cancel order").waitFor();
      await button(dialog(), "Restore this version").click();
      await dialog().getByText(/^Restored\. The collection and the repository are at version [0-9a-f]{7} again\.$/).waitFor();
      const requests = page.getByRole("list", { name: "Requests" });
      await requests.getByText(/^Cancel order/).waitFor({ state: "detached" });
      await requests.getByText(/^Create order/).waitFor();
    });
  });

  it("shows the sync overview with its badge, checks a link and opens collections from a repository", async () => {
    const { page, step, fake } = screens;
    await step("a linked repository with new commits", async () => {
      await client.createSyncLink({ collectionId: watched.id, provider: "github", repoOwner: "acme", repoName: "watched", branch: "main" });
      const head = await client.readRemoteFiles({ collectionId: watched.id });
      await client.markSynced({ collectionId: watched.id, revision: head.revision });
      const repo = fake.collectionSync.repositories.get("github/acme/watched")!;
      fake.collectionSync.commit(repo, "main", { upserts: { "README.md": "changed\n" }, deletes: [], message: "Change", author: "Bo" });
      await client.checkSyncLinkNow({ collectionId: watched.id });
    });

    await step("the overview and the badge", async () => {
      await screens.open("settings");
      const card = page.getByRole("region", { name: "Sync overview" });
      await card.getByRole("heading", { name: "Sync overview" }).waitFor();
      const row = card.locator("[data-status]").filter({ has: page.getByText("Watched", { exact: true }) });
      await row.getByText("acme/watched (main)").waitFor();
      await row.getByRole("link", { name: "Review and pull" }).waitFor();
      expect(await badge().getAttribute("title")).toBe("Git sync: 1 collection has new commits to pull. See Settings, Sync.");
      await button(row, "Check now").click();
      await row.getByText("Checked: there are new commits to pull.").waitFor();
    });

    await step("open from repo", async () => {
      const card = page.getByRole("region", { name: "Sync overview" });
      await button(card, "Open from repo").click();
      const panel = card.getByRole("region", { name: "Open from repo" });
      await panel.getByLabel("Repository address").fill("https://github.com/acme/shop");
      await button(panel, "Read sync.yaml").click();
      await panel.getByText("acme/shop, branch main: 1 to link, 1 new").waitFor();
      await button(panel, "Link 2 collections").click();
      const results = panel.getByRole("status");
      await results.getByText(/^Billing: linked to \/billing/).waitFor();
      await results.getByText(/^Payments: created and linked to \/payments/).waitFor();
      const payments = card.locator("[data-status]").filter({ has: page.getByText("Payments", { exact: true }) });
      await payments.getByText("acme/shop (main) / payments").waitFor();
      expect(await payments.getAttribute("data-status")).toBe("never");
      expect(await shownText(page, ".sync-health-summary")).toMatch(/^1 collection has new commits to pull\. .*never synced/);
    });
  });
});
