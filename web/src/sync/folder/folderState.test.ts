// @vitest-environment node
// A linked folder's state, over an in-memory folder and over a real folder through the real host.
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

import { hostAvailable, invokeHostCommand } from "../../../tests/host/ombrelanCmd";
import { readSyncFiles, writeSyncFiles } from "../format/files";
import {
  folderSyncDeviceName,
  folderSyncIoFor,
  isAbsoluteFolderPath,
  localFolderLabel,
  type FolderSyncIo,
  type HostInvoke,
} from "./folderIo";
import {
  assertFolderOwnedHere,
  computeFolderRevision,
  folderRevisionOf,
  readCollectionFiles,
  readCollectionListing,
  readDeviceId,
  readLocalSyncState,
  SyncFolderElsewhereError,
  writeLocalSyncState,
} from "./folderState";
import { folder, request, snapshot } from "../testing/testSnapshots";

/** A folder in memory; `list` gives the files below `dir` in insertion order. */
function memoryFolder(initial: Record<string, string> = {}): FolderSyncIo & { files: Map<string, string> } {
  const files = new Map(Object.entries(initial));
  return {
    files,
    list: async (dir) => ({
      files: [...files]
        .filter(([path]) => dir === "" || path.startsWith(`${dir}/`))
        .map(([path, content]) => ({ path: dir === "" ? path : path.slice(dir.length + 1), content })),
      skipped: [],
    }),
    read: async (path) => files.get(path),
    write: async (path, content) => void files.set(path, content),
    remove: async (path) => void files.delete(path),
  };
}

describe("collection files and folder revision", () => {
  it("hashes the collection files in path order and ignores every other file", async () => {
    const io = memoryFolder({
      "api/b.request.yaml": "b",
      "api/ombrelan.yaml": "collection",
      "api/environments/dev.env.yaml": "env",
    });
    const revision = await folderRevisionOf(io, "api");
    expect(revision).toBe(
      createHash("sha256").update("b.request.yaml\0b\0environments/dev.env.yaml\0env\0ombrelan.yaml\0collection\0").digest("hex"),
    );
    for (const ignored of [
      "api/notes.yaml",
      "api/.hidden/x.request.yaml",
      "api/environments/deep/dev.env.yaml",
      "api/environments/x.request.yaml",
      "api/sub/ombrelan.yaml",
      "other/y.request.yaml",
    ]) {
      io.files.set(ignored, "changed");
    }
    expect(await folderRevisionOf(io, "api")).toBe(revision);
    expect(computeFolderRevision({ "b.request.yaml": "b", "ombrelan.yaml": "collection", "environments/dev.env.yaml": "env" })).toBe(revision);
    expect(computeFolderRevision({})).toBe(createHash("sha256").update("").digest("hex"));
  });

  it("gives each set of files hashed again, new or changed in place, the revision of a fresh hash", () => {
    const fresh = (files: Record<string, string>) =>
      createHash("sha256")
        .update(Object.keys(files).sort().map((path) => `${path}\0${files[path]}\0`).join(""))
        .digest("hex");
    const a = { "ombrelan.yaml": "collection", "a.request.yaml": "1", "b.request.yaml": "2" };
    const reordered = { "b.request.yaml": "2", "a.request.yaml": "1", "ombrelan.yaml": "collection" };
    const b = { "ombrelan.yaml": "other", "c.request.yaml": "3" };
    const inPlace: Record<string, string> = { ...a };
    // Each step after the first may find the set of an earlier one, in new objects or the same one.
    const steps: [string, Record<string, string>][] = [
      ["the set", inPlace],
      ["the same files as new texts", Object.fromEntries(Object.entries(a).map(([p, c]) => [p, `${c} `.trimEnd()]))],
      ["a text changed", { ...a, "a.request.yaml": "1 changed" }],
      ["a path renamed in its place", { "ombrelan.yaml": "collection", "a.request.yaml": "1", "c.request.yaml": "2" }],
      ["a file more", { ...a, "d.request.yaml": "4" }],
      ["a file fewer", { "ombrelan.yaml": "collection", "a.request.yaml": "1" }],
      ["two texts swapped", { ...a, "a.request.yaml": "2", "b.request.yaml": "1" }],
      ["the same files in another order", reordered],
      ["another folder's files", b],
      ["the files in that order again", { ...reordered }],
      ["the first set changed in place since it was hashed", Object.assign(inPlace, { "b.request.yaml": "2 changed" })],
      ["a file taken out of it in place", (delete inPlace["a.request.yaml"], inPlace)],
    ];
    for (const [step, files] of steps) expect(computeFolderRevision(files), step).toBe(fresh(files));
  });

  it("passes on what the listing could not read only where collection files may lie", async () => {
    const io = memoryFolder({ "api/ombrelan.yaml": "collection" });
    const skipped = [
      { path: "big.request.yaml", reason: "too-large" },
      { path: "notes.yaml", reason: "too-large" },
      { path: "a/b/_folder.yaml", reason: "unreadable" },
      { path: "deep/d", reason: "too-deep" },
      { path: ".cache/d", reason: "too-deep" },
      { path: "environments/d", reason: "too-deep" },
    ] as const;
    const listing = { ...io, list: async (dir: string) => ({ ...(await io.list(dir)), skipped: [...skipped] }) };
    expect(await readCollectionListing(listing, "api")).toEqual({
      files: { "ombrelan.yaml": "collection" },
      skipped: [skipped[0], skipped[2], skipped[3]],
    });
  });

  it("takes 5000 collection files and refuses one more", async () => {
    const io = memoryFolder(Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`r${i}.request.yaml`, ""])));
    expect(Object.keys(await readCollectionFiles(io, ""))).toHaveLength(5000);
    io.files.set("extra.request.yaml", "");
    await expect(readCollectionFiles(io, "")).rejects.toThrow(
      "The folder holds more than 5000 collection files. Link the folder of one collection.",
    );
  });
});

describe("device id and base copies", () => {
  it("creates the device id only when asked, then keeps it", async () => {
    const io = memoryFolder();
    expect(await readDeviceId(io, false)).toBe("");
    const id = await readDeviceId(io);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(io.files.get(".ombrelan/local/device")).toBe(`${id}\n`);
    expect(io.files.get(".ombrelan/.gitignore")).toBe(
      "# Ombrelan: state of local folder sync on this computer. Not for version control.\nlocal/\n",
    );
    expect(await readDeviceId(io, false)).toBe(id);
    expect(await readDeviceId(io)).toBe(id);

    io.files.set(".ombrelan/local/device", id.toUpperCase());
    expect(await readDeviceId(io, false)).toBe("");
    await expect(assertFolderOwnedHere(io, { repoOwner: id, repoName: "/home/me/api", localDeviceName: "" })).rejects.toThrow(
      new SyncFolderElsewhereError("/home/me/api", ""),
    );
    expect(new SyncFolderElsewhereError("/home/me/api", "desk").message).toBe(
      "This collection is synced with /home/me/api on desk. Pull and push it there.",
    );
    expect(new SyncFolderElsewhereError("/f", "").message).toBe(
      "This collection is synced with /f on another computer. Pull and push it there.",
    );
    io.files.set(".ombrelan/local/device", `  ${id}\n`);
    await expect(assertFolderOwnedHere(io, { repoOwner: id, repoName: "/f", localDeviceName: "" })).resolves.toBeUndefined();
    await expect(assertFolderOwnedHere(memoryFolder(), { repoOwner: "", repoName: "/f", localDeviceName: "" })).rejects.toThrow(
      SyncFolderElsewhereError,
    );
  });

  it("stores the base copy as one JSON line and treats unusable state files as none", async () => {
    const io = memoryFolder({ ".ombrelan/.gitignore": "mine\n" });
    await writeLocalSyncState(io, "c1", { revision: "r1", files: { "ombrelan.yaml": "x" } });
    expect(io.files.get(".ombrelan/local/c1.json")).toBe('{"revision":"r1","files":{"ombrelan.yaml":"x"}}\n');
    expect(io.files.get(".ombrelan/.gitignore")).toBe("mine\n");
    expect(await readLocalSyncState(io, "c1")).toEqual({ revision: "r1", files: { "ombrelan.yaml": "x" } });
    for (const text of ["not json", '{"revision":1,"files":{}}', '{"revision":"r"}', '{"revision":"r","files":null}', '{"revision":"r","files":[]}']) {
      io.files.set(".ombrelan/local/c2.json", text);
      expect(await readLocalSyncState(io, "c2")).toBeUndefined();
    }
    expect(await readLocalSyncState(io, "missing")).toBeUndefined();
  });
});

describe("folder file access", () => {
  it("passes each call to its host command and the host's text on", async () => {
    const calls: [string, unknown][] = [];
    const hostInvoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "folder_sync_remove") throw "\"..\" is not a path inside the linked folder.";
      return cmd === "folder_sync_list" ? { files: [{ path: "a.yaml", content: "" }], skipped: [] } : null;
    }) as HostInvoke;
    const io = folderSyncIoFor("/root", hostInvoke);
    expect(await io.list("")).toEqual({ files: [{ path: "a.yaml", content: "" }], skipped: [] });
    expect(await io.read("x.yaml")).toBeUndefined();
    await io.write("x.yaml", "text");
    await expect(io.remove("..")).rejects.toThrow(new Error("\"..\" is not a path inside the linked folder."));
    expect(calls).toEqual([
      ["folder_sync_list", { root: "/root", dir: "" }],
      ["folder_sync_read", { root: "/root", path: "x.yaml" }],
      ["folder_sync_write", { root: "/root", path: "x.yaml", content: "text" }],
      ["folder_sync_remove", { root: "/root", path: ".." }],
    ]);
    expect(await folderSyncDeviceName((async () => "n".repeat(150)) as HostInvoke)).toBe("n".repeat(100));
    expect(await folderSyncDeviceName((async () => Promise.reject("no")) as HostInvoke)).toBe("");
  });

  it.each([
    ["/home/me", true],
    ["  /home/me", true],
    ["C:\\Users\\me", true],
    ["d:/work", true],
    ["\\\\server\\share", true],
    ["C:", false],
    ["relative/path", false],
    ["\\single", false],
  ])("isAbsoluteFolderPath(%j) is %s", (text, absolute) => {
    expect(isAbsoluteFolderPath(text)).toBe(absolute);
  });

  it.each([
    ["/home/me/api", "", "/home/me/api"],
    ["/home/me/api/", "shop/v1", "/home/me/api/shop/v1"],
    ["C:\\Users\\me\\", "shop/v1", "C:\\Users\\me\\shop\\v1"],
  ])("localFolderLabel(%j, %j)", (repoName, basePath, label) => {
    expect(localFolderLabel({ repoName, basePath })).toBe(label);
  });
});

describe.skipIf(!hostAvailable)("a real folder through the real host", { timeout: 60_000 }, () => {
  let root = "";
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  it("writes a collection's files, reads them back with the same revision, and keeps links out", async () => {
    root = mkdtempSync(join(tmpdir(), "ombrelan-sync-"));
    const io = folderSyncIoFor(root, invokeHostCommand as HostInvoke);
    const written = writeSyncFiles(
      snapshot({ folders: [folder("f1", { name: "Users" })], requests: [request("r1", { name: "Get user", folderId: "f1" })] }),
    ).files;
    for (const [path, content] of Object.entries(written)) await io.write(`api/${path}`, content);
    const id = await readDeviceId(io);
    await writeLocalSyncState(io, "c1", { revision: computeFolderRevision(written), files: written });

    expect(readFileSync(join(root, ".ombrelan/local/device"), "utf8")).toBe(`${id}\n`);
    const read = await readCollectionFiles(io, "api");
    expect(read).toEqual(written);
    expect(await folderRevisionOf(io, "api")).toBe((await readLocalSyncState(io, "c1"))?.revision);
    expect(readSyncFiles(read).snapshot.requests[0].folderId).toBe("f1");

    const outside = mkdtempSync(join(tmpdir(), "ombrelan-outside-"));
    try {
      mkdirSync(join(outside, "x"));
      writeFileSync(join(outside, "x", "ombrelan.yaml"), "outside");
      symlinkSync(join(outside, "x"), join(root, "linked"));
      await expect(io.write("linked/ombrelan.yaml", "changed")).rejects.toThrow(
        `${root}/linked is a link; linked folders are not followed.`,
      );
      expect(readFileSync(join(outside, "x", "ombrelan.yaml"), "utf8")).toBe("outside");
      // The listing skips the link (and the ".ombrelan" state folder).
      expect((await io.list("")).files.map((file) => file.path)).toEqual(Object.keys(written).map((path) => `api/${path}`));
    } finally {
      rmSync(outside, { recursive: true, force: true });
    }
  });
});
