// The folder commands called from the page of the real window: files go in and out of the linked
// folder, links are refused, and the computer's name answers from the window's own thread.
import assert from "node:assert/strict";
import { mkdir, readFile, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { privateFolders, startDisplay, startDriven } from "./harness.mjs";
import { invokeIn } from "./shell_calls.mjs";

describe("the folder commands", () => {
  let screen;
  let folders;
  let program;
  before(async () => {
    screen = await startDisplay();
    folders = await privateFolders();
    program = await startDriven({ display: screen.display, folders });
  });
  after(async () => {
    await program?.stop();
    await screen?.stop();
    await folders?.remove();
  });

  const invoke = (cmd, args) => invokeIn(program, cmd, args);

  it("write, list, read and remove files of the linked folder and refuse a link out of it", async () => {
    const root = join(folders.root, "linked");
    const content = "format: ombrelan.sync/1\nname: Café\n";
    assert.deepEqual(await invoke("folder_sync_write", { root, path: "api/get.request.yaml", content }), { ok: true, value: null });
    assert.equal(await readFile(join(root, "api", "get.request.yaml"), "utf8"), content);
    assert.deepEqual(await invoke("folder_sync_list", { root, dir: "" }), {
      ok: true,
      value: { files: [{ path: "api/get.request.yaml", content }], skipped: [] },
    });
    assert.deepEqual(await invoke("folder_sync_read", { root, path: "api/missing.yaml" }), { ok: true, value: null });

    const outside = join(folders.root, "outside");
    await mkdir(outside);
    await writeFile(join(outside, "secret.yaml"), "secret");
    await symlink(outside, join(root, "out"));
    assert.deepEqual(await invoke("folder_sync_read", { root, path: "out/secret.yaml" }), {
      ok: false,
      value: `${root}/out is a link; linked folders are not followed.`,
    });
    assert.deepEqual(await invoke("folder_sync_remove", { root, path: "../outside/secret.yaml" }), {
      ok: false,
      value: '"../outside/secret.yaml" is not a path inside the linked folder.',
    });
    assert.equal(await readFile(join(outside, "secret.yaml"), "utf8"), "secret");

    assert.deepEqual(await invoke("folder_sync_remove", { root, path: "api/get.request.yaml" }), { ok: true, value: null });
    // The link is not followed, but named, so the page never takes what lies behind it as deleted.
    assert.deepEqual(await invoke("folder_sync_list", { root, dir: "" }), {
      ok: true,
      value: { files: [], skipped: [{ path: "out", reason: "link" }] },
    });
  });

  it("tells the computer's name", async () => {
    const answer = await invoke("folder_sync_device_name", {});
    assert.equal(answer.ok, true);
    assert.equal(typeof answer.value, "string");
  });
});
