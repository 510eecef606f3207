// @vitest-environment node
// What the host's folder listing cannot read (a file over its size limit, folders below its depth limit,
// a folder's own file it cannot read, a file turned into a link) is never taken as deleted or moved, and a
// push never writes such a file; a settings file with errors is never rewritten. All through the real host
// on a real folder.
import { execFileSync } from "node:child_process";
import { lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { createRouterTransport } from "@connectrpc/connect";
import { afterEach, describe, expect, it } from "vitest";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { writeSyncFiles } from "../format/files";
import { folderSyncIoFor, type HostInvoke } from "./folderIo";
import { createLocalLink, writeFolderSyncConfig } from "./folderLinks";
import { folderRemote } from "./folderRemote";
import { computeFolderRevision, writeLocalSyncState } from "./folderState";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import { planFolderSync, pullPlan, pushPlan } from "../engine/plan";
import { toSyncSnapshot } from "../format/snapshot";
import { createCollectionSyncClient } from "../service/syncService";

const scope = { organizationId: "o1", workspaceId: "w1", collectionId: "c1" };
const bigBody = "x".repeat(1_100_000);
// f1 holds f2 ... holds f34, which holds the request "Deep".
const deepFolders = Array.from({ length: 34 }, (_, i) => ({
  id: `f${i + 1}`,
  organizationId: "o1",
  collectionId: "c1",
  name: `L${i + 1}`,
  parentId: i === 0 ? "" : `f${i}`,
}));

// Every file below a folder with its bytes, to show nothing was touched.
function tree(dir: string): Record<string, string> {
  const files: Record<string, string> = {};
  const walk = (at: string) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      const info = lstatSync(path);
      if (info.isDirectory()) walk(path);
      else if (info.isSymbolicLink()) files[relative(dir, path)] = `-> ${readlinkSync(path)}`;
      else if (info.isFile()) files[relative(dir, path)] = readFileSync(path, "utf8");
      else files[relative(dir, path)] = "(not a file)";
    }
  };
  walk(dir);
  return files;
}

describe.skipIf(!hostAvailable)("what the folder listing cannot read", { timeout: 120_000 }, () => {
  let root = "";
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  function setUp() {
    root = mkdtempSync(join(tmpdir(), "ombrelan-limits-"));
    const fake = new FakeCloud();
    const transport = createRouterTransport(fake.routes);
    const client = createCollectionSyncClient(transport);
    const store = collectionApiOf(createOmbrelanClient(transport));
    fake.seed({
      collections: [{ id: "c1", organizationId: "o1", workspaceId: "w1", name: "Shop" }],
      folders: deepFolders,
      requests: [
        { id: "r1", organizationId: "o1", collectionId: "c1", name: "Get", protocol: 1 },
        { id: "big", organizationId: "o1", collectionId: "c1", name: "Upload", protocol: 1, method: "POST", body: bigBody },
        { id: "deep", organizationId: "o1", collectionId: "c1", name: "Deep", protocol: 1, folderId: "f34" },
      ],
    });
    const io = folderSyncIoFor(root, invokeHostCommand as HostInvoke);
    return { fake, client, store, io };
  }

  it("keeps a 1.1 MB request and a 34-level folder through the next plan and pull, and refuses to push such files", async () => {
    const { fake, client, store, io } = setUp();
    const made = await createLocalLink({ client }, io, { folder: root, deviceName: "test" }, {
      collectionId: "c1",
      collectionName: "Shop",
      basePath: "shop",
      autoPush: false,
    });
    const remote = folderRemote(io, client, made.link);

    // The first push would write files the listing cannot give back: it fails before writing anything.
    const first = await planFolderSync({ local: await loadCollectionState(store, scope), baseRevision: "", remote });
    const before = tree(root);
    const refused = pushPlan(first, syncStoreFor(store, scope), remote, "first");
    await expect(refused).rejects.toThrow(/^This push would write files that cannot be read back: /);
    await expect(refused).rejects.toThrow(
      'request "Upload" (upload.request.yaml) would be 1,100,',
    );
    await expect(refused).rejects.toThrow("and files are read only up to 1,048,576 bytes");
    await expect(refused).rejects.toThrow(/folder "L33" \(l1\/.*\/l33\/_folder\.yaml\) would lie 33 folders deep, and files are read only 32 folders deep/);
    expect(tree(root)).toEqual(before);

    // Such files written all the same (by an earlier version, another tool or by hand), as if pushed.
    const files = writeSyncFiles(toSyncSnapshot(await loadCollectionState(store, scope))).files;
    for (const [path, content] of Object.entries(files)) await io.write(`shop/${path}`, content);
    const pushed = computeFolderRevision(files);
    await writeLocalSyncState(io, "c1", { revision: pushed, files });
    const written = tree(join(root, "shop"));
    expect(Object.keys(written)).toContain("upload.request.yaml");
    expect(Object.keys(written).some((path) => path.endsWith("/l34/deep.request.yaml"))).toBe(true);

    let baseRevision = pushed;
    for (let round = 0; round < 2; round += 1) {
      const plan = await planFolderSync({ local: await loadCollectionState(store, scope), baseRevision, remote });
      expect(plan.conflicts).toEqual([]);
      expect(plan.incoming).toEqual([]);
      expect(plan.outgoing).toEqual([]);
      expect(plan.upserts).toEqual([]);
      expect(plan.deletes).toEqual([]);
      const notes = plan.warnings.flatMap((warning) => (warning.kind === "unreadable-file" ? [warning.message] : []));
      expect(notes).toEqual([
        expect.stringMatching(/^Folder "L33", folder "L34", request "Deep" \(l1\/.*\/l33\) cannot be read from the folder: the folder lies more than 32 folders deep\./),
        'Request "Upload" (upload.request.yaml) cannot be read from the folder: the file is larger than 1,048,576 bytes. It is left as it is, in the app and in the folder.',
      ]);
      await pullPlan(plan, syncStoreFor(store, scope), remote);
      const app = await loadCollectionState(store, scope);
      expect(app.requests.map((request) => request.id).sort()).toEqual(["big", "deep", "r1"]);
      expect(app.requests.find((request) => request.id === "big")?.body).toBe(bigBody);
      expect(app.folders).toHaveLength(34);
      expect(tree(join(root, "shop"))).toEqual(written);
      baseRevision = fake.collectionSync.links.get("c1")!.baseRevision;
    }
  });

  // The folder "Orders" (its settings inherited by the requests in it) and a subfolder, pushed to the folder.
  async function linkedOrders() {
    const { fake, client, store, io } = setUp();
    fake.seed({
      collections: [{ id: "c2", organizationId: "o1", workspaceId: "w1", name: "Orders" }],
      folders: [
        {
          id: "fo",
          organizationId: "o1",
          collectionId: "c2",
          name: "Orders",
          settingsJson: JSON.stringify({ auth: { type: "bearer", bearerToken: "{{token}}" } }),
        },
        { id: "fa", organizationId: "o1", collectionId: "c2", name: "Archive", parentId: "fo" },
      ],
      requests: [
        { id: "r1", organizationId: "o1", collectionId: "c2", name: "List", protocol: 1, folderId: "fo" },
        { id: "r2", organizationId: "o1", collectionId: "c2", name: "Create", protocol: 1, method: "POST", folderId: "fo" },
        { id: "r3", organizationId: "o1", collectionId: "c2", name: "Old", protocol: 1, folderId: "fa" },
      ],
    });
    const made = await createLocalLink({ client }, io, { folder: root, deviceName: "test" }, {
      collectionId: "c2",
      collectionName: "Orders",
      basePath: "",
      autoPush: false,
    });
    const remote = folderRemote(io, client, made.link);
    const orders = { ...scope, collectionId: "c2" };
    const first = await planFolderSync({ local: await loadCollectionState(store, orders), baseRevision: "", remote });
    await pushPlan(first, syncStoreFor(store, orders), remote, "first");
    return { fake, store, remote, orders };
  }

  const dir = () => join(root, "orders");
  it.each([
    ["is not UTF-8", "orders/_folder.yaml", () => writeFileSync(join(dir(), "_folder.yaml"), Buffer.from([0x6e, 0x3a, 0xff, 0x0a])), "the file is not readable UTF-8 text"],
    ["is over 1 MiB", "orders/_folder.yaml", () => writeFileSync(join(dir(), "_folder.yaml"), `name: Orders\n#${"x".repeat(1_048_576)}\n`), "the file is larger than 1,048,576 bytes"],
    [
      "cannot be read",
      "orders/_folder.yaml",
      () => {
        unlinkSync(join(dir(), "_folder.yaml"));
        execFileSync("mkfifo", [join(dir(), "_folder.yaml")]);
      },
      "the file is not readable UTF-8 text",
    ],
    [
      "is a link",
      "orders/create.request.yaml",
      () => {
        writeFileSync(join(root, "elsewhere.yaml"), readFileSync(join(dir(), "create.request.yaml")));
        unlinkSync(join(dir(), "create.request.yaml"));
        symlinkSync(join(root, "elsewhere.yaml"), join(dir(), "create.request.yaml"));
      },
      "it is a link, and links are not followed",
    ],
  ])("keeps every folder, id and place when a file of the folder %s", async (_name, damaged, damage, why) => {
    const { fake, store, remote, orders } = await linkedOrders();
    const appBefore = await loadCollectionState(store, orders);
    damage();
    // The state file of the last sync is rewritten by every sync; everything else stays as it is.
    const collectionTree = () => Object.fromEntries(Object.entries(tree(root)).filter(([path]) => !path.startsWith(".ombrelan/local/")));
    const folderBefore = collectionTree();
    const item = damaged.endsWith("_folder.yaml") ? 'Folder "Orders"' : 'Request "Create"';

    for (let round = 0; round < 2; round += 1) {
      const baseRevision = fake.collectionSync.links.get("c2")!.baseRevision;
      const plan = await planFolderSync({ local: await loadCollectionState(store, orders), baseRevision, remote });
      expect([plan.incoming, plan.outgoing, plan.conflicts, plan.upserts, plan.deletes]).toEqual([[], [], [], [], []]);
      expect(plan.warnings.flatMap((warning) => (warning.kind === "unreadable-file" ? [warning.message] : []))).toEqual([
        `${item} (${damaged}) cannot be read from the folder: ${why}. It is left as it is, in the app and in the folder.`,
      ]);
      await pushPlan(plan, syncStoreFor(store, orders), remote, "nothing to write");
    }
    const appAfter = await loadCollectionState(store, orders);
    expect(appAfter.folders).toEqual(appBefore.folders);
    expect(appAfter.requests).toEqual(appBefore.requests);
    expect(collectionTree()).toEqual(folderBefore);
  });

  // A folder made where a collection file was (by hand, or by a tool that took the name for a folder),
  // with a stray file in it: nothing in it is read, and a push writes around it.
  it.each([
    ["orders/_folder.yaml", 'Folder "Orders"'],
    ["ombrelan.yaml", 'Collection "Orders"'],
    ["orders/create.request.yaml", 'Request "Create"'],
  ])("keeps every item, id and setting when %s is a folder, and pushes around it", async (path, item) => {
    const { fake, store, remote, orders } = await linkedOrders();
    const file = join(root, path);
    const content = readFileSync(file, "utf8");
    unlinkSync(file);
    mkdirSync(file);
    writeFileSync(join(file, "stray.request.yaml"), "name: Stray\n");
    const request = { id: "r1", organizationId: "o1", collectionId: "c2", name: "List", protocol: 1, folderId: "fo" };
    await store.saveRequest({ request: { ...request, url: "https://shop.test/orders?all=1" } });
    const appBefore = await loadCollectionState(store, orders);

    const warning = `${item} (${path}) cannot be read from the folder: it is a folder, not a file. It is left as it is, in the app and in the folder.`;
    const plan = async () =>
      planFolderSync({ local: await loadCollectionState(store, orders), baseRevision: fake.collectionSync.links.get("c2")!.baseRevision, remote });
    const first = await plan();
    expect([first.incoming, first.conflicts, first.deletes]).toEqual([[], [], []]);
    expect(first.outgoing).toEqual([{ entity: "request", id: "r1", name: "List", change: "modified" }]);
    expect(first.upserts.map((upsert) => upsert.path)).toEqual(["orders/list.request.yaml"]);
    expect(first.warnings.flatMap((w) => (w.kind === "unreadable-file" ? [w.message] : []))).toEqual([warning]);
    await pushPlan(first, syncStoreFor(store, orders), remote, "List all");

    expect(readFileSync(join(root, "orders", "list.request.yaml"), "utf8")).toContain("url: https://shop.test/orders?all=1");
    expect(lstatSync(file).isDirectory()).toBe(true);
    expect(readdirSync(file)).toEqual(["stray.request.yaml"]);
    expect(await loadCollectionState(store, orders)).toEqual(appBefore);
    const second = await plan();
    expect([second.incoming, second.outgoing, second.conflicts, second.upserts, second.deletes]).toEqual([[], [], [], [], []]);

    // Put back as a file, it is read again as it was.
    rmSync(file, { recursive: true });
    writeFileSync(file, content);
    const third = await plan();
    expect([third.incoming, third.conflicts, third.upserts, third.deletes]).toEqual([[], [], [], []]);
    expect(third.warnings.filter((w) => w.kind === "unreadable-file")).toEqual([]);
  });

  const collectionFile = () => join(root, "ombrelan.yaml");
  it.each([
    ["is missing", () => unlinkSync(collectionFile()), "missing, but 5 collection files exist"],
    ["is not UTF-8", () => writeFileSync(collectionFile(), Buffer.from([0x6e, 0x3a, 0xff, 0x0a])), "the file is not readable UTF-8 text; 5 other collection files exist"],
    ["is over 1 MiB", () => writeFileSync(collectionFile(), `name: Orders\n#${"x".repeat(1_048_576)}\n`), "the file is larger than 1,048,576 bytes; 5 other collection files exist"],
    [
      "is a link",
      () => {
        writeFileSync(join(root, "elsewhere.yaml"), readFileSync(collectionFile()));
        unlinkSync(collectionFile());
        symlinkSync(join(root, "elsewhere.yaml"), collectionFile());
      },
      "it is a link, and links are not followed; 5 other collection files exist",
    ],
  ])("stops when the collection file %s, saying why, and writes nothing", async (_name, damage, why) => {
    const { fake, store, remote, orders } = await linkedOrders();
    damage();
    const before = tree(root);
    const baseRevision = fake.collectionSync.links.get("c2")!.baseRevision;
    await expect(planFolderSync({ local: await loadCollectionState(store, orders), baseRevision, remote })).rejects.toThrow(
      `The folder has files Ombrelan cannot read: ombrelan.yaml (${why})`,
    );
    expect(tree(root)).toEqual(before);
  });

  it("leaves a settings file with errors byte for byte as it is and says why", async () => {
    const { client, io } = setUp();
    const text = "# ours\nversion: 2\ncollections:\n  - name: Shop\n    path: shop\n";
    mkdirSync(join(root, ".ombrelan"));
    writeFileSync(join(root, ".ombrelan", "sync.yaml"), text);
    const reason =
      ".ombrelan/sync.yaml has errors, so it is left as it is; fix them first: version: version 2 is not supported; this version of Ombrelan reads version 1";
    const made = await createLocalLink({ client }, io, { folder: root, deviceName: "test" }, {
      collectionId: "c1",
      collectionName: "Shop",
      basePath: "shop",
      autoPush: false,
    });
    expect(made.note).toBe(reason);
    await expect(writeFolderSyncConfig(io, { name: "Shop", path: "shop", id: "", environments: false })).rejects.toThrow(reason);
    expect(readFileSync(join(root, ".ombrelan", "sync.yaml"), "utf8")).toBe(text);
  });
});
