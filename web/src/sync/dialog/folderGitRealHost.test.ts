// @vitest-environment node
// A linked folder that is a Git work tree, its branches switched with git itself, synced through the real
// host and the sync dialog's engine: a branch without the collection takes nothing from the app, and a
// branch that holds it brings its changes, deletions included.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRouterTransport } from "@connectrpc/connect";
import { afterEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { createSyncDialogEngine } from "./dialogEngine";
import { loadCollectionState } from "../engine/localSide";
import { createCollectionSyncClient } from "../service/syncService";
import { folderSyncIoFor, type HostInvoke } from "../folder/folderIo";
import { createLocalLink } from "../folder/folderLinks";

const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };

describe.skipIf(!hostAvailable)("a linked folder whose branch is switched with git", { timeout: 120_000 }, () => {
  let root = "";
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  const git = (...args: string[]) =>
    execFileSync("git", ["-c", "user.name=Ann", "-c", "user.email=ann@example.test", ...args], {
      cwd: root,
      env: { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    }).toString();

  // The collection "Shop" linked to the folder "shop" of a new work tree, pushed and committed on main.
  async function linkedAndCommitted() {
    root = mkdtempSync(join(tmpdir(), "ombrelan-git-"));
    const fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    const client = createCollectionSyncClient(transport);
    const collectionApi = collectionApiOf(createOmbrelanClient(transport));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop", settingsJson: JSON.stringify({ variables: [] }) }],
      folders: [
        {
          id: "f1",
          organizationId: "o1",
          collectionId: "c1",
          name: "Orders",
          settingsJson: JSON.stringify({ auth: { type: "bearer", bearerToken: "{{token}}" } }),
        },
      ],
      requests: [
        { id: "r1", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1, folderId: "f1", url: "https://shop.test/orders" },
        { id: "r2", organizationId: "o1", collectionId: "c1", name: "Ping", protocol: 1, url: "https://shop.test/ping" },
      ],
    });
    const io = folderSyncIoFor(root, invokeHostCommand as HostInvoke);
    await createLocalLink({ client }, io, { folder: root, deviceName: "test" }, {
      collectionId: "c1",
      collectionName: "Shop",
      basePath: "shop",
      autoPush: false,
    });
    const engine = createSyncDialogEngine({ client, collectionApi });
    const target = async () => ({ link: (await client.getSyncLink({ collectionId: "c1" })).link!, scope, io });
    const first = await engine.plan(await target(), {});
    await engine.push(await target(), first.plan, "First push");
    git("init", "-q", "-b", "main");
    git("add", "-A");
    git("commit", "-q", "-m", "Shop collection");
    const app = async () => {
      const { collection, folders, requests } = await loadCollectionState(collectionApi, scope);
      return { collection, folders, requests };
    };
    return { engine, target, app, collectionApi };
  }

  it("keeps every item on a branch without the collection, finds nothing to sync back on main, and takes a branch's deletions", async () => {
    const { engine, target, app } = await linkedAndCommitted();
    const synced = await app();

    git("switch", "-q", "-c", "docs");
    git("rm", "-r", "-q", "shop");
    git("commit", "-q", "-m", "Docs only");
    const onDocs = await engine.plan(await target(), {});
    expect(onDocs.view.remoteEmpty).toBe(true);
    expect([onDocs.view.incoming, onDocs.view.conflicts]).toEqual([[], []]);
    await engine.pull(await target(), onDocs.plan);
    expect(await app()).toEqual(synced);

    git("switch", "-q", "main");
    const onMain = await engine.plan(await target(), {});
    expect([onMain.view.incoming, onMain.view.outgoing, onMain.view.upserts, onMain.view.deletes]).toEqual([[], [], 0, 0]);
    expect(await app()).toEqual(synced);

    git("switch", "-q", "-c", "trim");
    git("rm", "-q", "shop/ping.request.yaml");
    git("commit", "-q", "-m", "No ping");
    const onTrim = await engine.plan(await target(), {});
    expect(onTrim.view.incoming).toEqual([{ entity: "request", id: "r2", name: "Ping", change: "deleted" }]);
    await engine.pull(await target(), onTrim.plan);
    expect((await app()).requests.map((request) => request.id)).toEqual(["r1"]);
  });

  it("keeps every item, id and setting on a branch where a folder stands in place of a collection file, and pushes around it", async () => {
    const { engine, target, app, collectionApi } = await linkedAndCommitted();
    git("switch", "-q", "-c", "odd");
    git("rm", "-q", "shop/orders/_folder.yaml", "shop/ping.request.yaml");
    for (const path of ["shop/orders/_folder.yaml", "shop/ping.request.yaml"]) {
      mkdirSync(join(root, path));
      writeFileSync(join(root, path, "README.md"), "notes\n");
    }
    git("add", "-A");
    git("commit", "-q", "-m", "Folders in the files' places");

    const onOdd = await engine.plan(await target(), {});
    expect([onOdd.view.incoming, onOdd.view.outgoing, onOdd.view.conflicts, onOdd.view.upserts, onOdd.view.deletes]).toEqual([[], [], [], 0, 0]);
    expect(onOdd.view.warnings.flatMap((w) => (w.kind === "unreadable-file" ? [w.path] : []))).toEqual([
      "orders/_folder.yaml",
      "ping.request.yaml",
    ]);
    await collectionApi.saveRequest({
      request: { id: "r1", organizationId: "o1", collectionId: "c1", name: "List", protocol: 1, folderId: "f1", url: "https://shop.test/orders?all=1" },
    });
    const before = await app();
    const edited = await engine.plan(await target(), {});
    expect([edited.view.incoming, edited.view.upserts, edited.view.deletes]).toEqual([[], 1, 0]);
    await engine.push(await target(), edited.plan, "List all");
    expect(git("status", "--porcelain")).toBe(" M shop/orders/list.request.yaml\n");
    expect(await app()).toEqual(before);
    expect(before.requests.find((request) => request.id === "r1")?.url).toBe("https://shop.test/orders?all=1");
  });
});
