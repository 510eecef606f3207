// A walk of a collection's sync in the real window against the fake cloud and the real host: the
// Settings page before signing in, GitHub connected with a token up to its repository form, a folder
// linked, pushed, an editor's change pulled, conflicts settled, numbers the app cannot hold written by
// hand and pulled, the dialog opened from the Settings card's link, the folder moved away and back, then
// moved for good and chosen again. The dialog's states and the Settings page are saved as screenshots at
// both window sizes.
import assert from "node:assert/strict";
import { copyFile, mkdir, readdir, readFile, rename, rm, stat, writeFile } from "node:fs/promises";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  byText,
  cloudCall,
  containing,
  css,
  LONG_WAIT_MS,
  startWalk,
  step,
  STEP,
  openCollection as walkOpenCollection,
  openModule as walkOpenModule,
} from "./walk.mjs";

describe("collection sync in the app", { timeout: 600_000 }, () => {
  let walk;
  let page;
  let program;
  let peers;
  before(async () => {
    walk = await startWalk({
      async signedOut(page) {
        await walkOpenModule(page, "Settings");
        await page.wait(containing("Sign in to see how the collections", "p"));
        await page.snapshot("settings-signed-out");
      },
    });
    ({ page, program, peers } = walk);
  }, STEP);
  after(() => walk?.stop(), STEP);

  const openModule = (label) => walkOpenModule(page, label);
  const openCollection = () => walkOpenCollection(page);
  /** Waits until the button `label` can be pressed (the dialog disables its actions while it compares). */
  const enabled = (label, what, ms) =>
    page.until(async () => {
      const id = await page.find(byText(label, "button"));
      return id && (await page.attribute(id, "disabled")) === null;
    }, what, ms);

  it("links a folder, pushes, pulls an editor's change, and opens the dialog from Settings", STEP, async () => {
    // A long name, as the missing folder's text and the dialog show it whole.
    const root = join(walk.folders.root, "linked-collection-folder-of-the-platform-team-on-the-shared-drive");
    await step(page, "sync-link", async () => {
      await openCollection();
      await page.click(containing("Sync with Git", "button"));
      await page.wait(byText("Sync with Git", "h2"));
      await page.wait(byText("Connect with token", "button"));
      await page.snapshot("sync-chooser");
    });
    await step(page, "sync-repository-form", async () => {
      await page.type(css(".sync-connect-token input[type='password']"), "walk-token");
      await page.click(byText("Connect with token", "button"));
      await page.wait(css(`option[value='${peers.repository.owner}/${peers.repository.name}']`));
      await page.wait(css("option[value='main']"));
      await page.snapshot("sync-repository-form");
    });
    await step(page, "sync-link", async () => {
      await page.click(byText("Folder", "button"));
      await page.type(css("input[placeholder^='/home/you/api']"), root);
      await page.click(byText("Link folder", "button"));
      await page.wait(byText("Push", "button"), LONG_WAIT_MS);
      await page.snapshot("sync-folder-linked");
    });
    let requestFile;
    await step(page, "sync-push", async () => {
      await enabled("Push", "Push to be possible");
      await page.click(byText("Push", "button"));
      requestFile = await page.until(async () => {
        const files = await readdir(root, { recursive: true });
        return files.find((file) => file.endsWith(".yaml") && (file.includes("list-users") || file.includes("List")));
      }, "the request's file in the folder");
    });
    await step(page, "sync-pull", async () => {
      const file = join(root, requestFile);
      const text = await readFile(file, "utf8");
      assert.match(text, /List users/);
      await writeFile(file, text.replace("List users", "List all users"));
      await page.click(byText("Check", "button"));
      const pullPossible = () => enabled("Pull", "Pull to be possible", LONG_WAIT_MS);
      await pullPossible();
      await page.snapshot("sync-changes-to-pull");
      await pullPossible();
      await page.click(byText("Pull", "button"));
      // The dialog is closed only once the pulled change shows in the collection behind it.
      await page.wait(byText("List all users", "span"), LONG_WAIT_MS);
      await page.snapshot("sync-pulled");
      await page.click(byText("Close", "button"));
    });
    // Both sides change the same 32 requests of long names: the dialog's list of conflicts scrolls, and
    // its far entries and the buttons below it take the pointer's clicks.
    await step(page, "sync-conflicts", async () => {
      const count = 32;
      const ids = Array.from({ length: count }, (_, i) => `walk-conflict-${i + 1}`);
      const url = (i, side) => `https://api.example.test/conflict/${i + 1}/${side}`;
      for (const [i, id] of ids.entries()) {
        await cloudCall(peers, "SaveRequest", {
          request: {
            id,
            collectionId: peers.collectionId,
            name: `Conflict ${i + 1} of the nightly reconciliation of the billing and invoicing accounts of the platform team`,
            method: "GET",
            url: url(i, "first"),
            protocol: 1,
            sortOrder: 10 + i,
          },
        });
      }
      const requestFiles = async () => {
        const found = new Map();
        for (const file of await readdir(root, { recursive: true })) {
          if (!file.endsWith(".yaml")) continue;
          const text = await readFile(join(root, file), "utf8");
          const at = text.match(/conflict\/(\d+)\//);
          if (at) found.set(Number(at[1]) - 1, { file: join(root, file), text });
        }
        return found;
      };
      // The new requests go out to the folder (the dialog's push, or the automatic write before it).
      // Once linked, the collection's button is named after the folder sync.
      const syncButton = {
        using: "xpath",
        value: "//button[contains(normalize-space(), 'Sync with Git') or contains(normalize-space(), 'Folder sync')]",
      };
      await page.click(syncButton);
      await page.wait(byText("Sync with Git", "h2"));
      const usable = async (label) => {
        const id = await page.find(byText(label, "button"));
        return id !== null && (await page.attribute(id, "disabled")) === null;
      };
      await page.until(async () => {
        if ((await requestFiles()).size === count) return true;
        // A button is clicked only once the dialog has ended its comparison: while it compares, its
        // content changes size and moves the buttons, so that on a loaded machine a click aimed at one
        // can land beside the dialog, which closes it. It is opened again then.
        if (!(await page.find(byText("Sync with Git", "h2")))) await page.click(syncButton);
        else if (await usable("Push")) await page.click(byText("Push", "button"));
        else if (await usable("Check")) await page.click(byText("Check", "button"));
        return false;
      }, "the new requests' files in the folder", LONG_WAIT_MS);
      if (!(await page.find(byText("Sync with Git", "h2")))) await page.click(syncButton);
      // The folder's side and the app's side each change every URL.
      for (const [i, { file, text }] of await requestFiles()) {
        await writeFile(file, text.replace(url(i, "first"), url(i, "from-the-folder")));
      }
      const appRequests = async () =>
        new Map(
          (await cloudCall(peers, "ListRequests", { collectionId: peers.collectionId })).requests
            .filter((request) => ids.includes(request.id))
            .map((request) => [ids.indexOf(request.id), request]),
        );
      for (const [i, request] of await appRequests()) {
        await cloudCall(peers, "SaveRequest", { request: { ...request, url: url(i, "from-the-app") } });
      }
      await enabled("Check", "the dialog to compare no more", LONG_WAIT_MS);
      await page.click(byText("Check", "button"));
      await page.wait(byText(`${count} conflicts in ${count} objects`, "h3"), LONG_WAIT_MS);
      await page.snapshot("sync-conflicts");
      const chosen = () => page.text(css(".sync-conflict-count"));
      // "Keep all mine" at the top, then a conflict far down the list (they go by name: 1, 10, …, 32, 4, …),
      // scrolled to by the wheel, takes the folder's.
      const keepAll = await page.realClick(byText("Keep all mine", "button"));
      assert.ok(keepAll.inside, `"Keep all mine" is covered by ${keepAll.hit}`);
      await page.until(async () => (await chosen()) === `${count} of ${count} chosen`, "every conflict chosen");
      const far = `//div[contains(@class, 'sync-conflict-group')][h4[contains(., 'Conflict ${count} of the')]]`;
      const farFolder = { using: "xpath", value: `${far}//label[span[normalize-space()='Folder']]/input` };
      // Where the element lies against the dialog's scrolling body: above it (-1), wholly in it (0), below (1).
      const placeOf = (xpath) =>
        program.execute(
          `const body = document.querySelector(".sync-dialog-body").getBoundingClientRect();
           const box = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
             .singleNodeValue.getBoundingClientRect();
           return box.top < body.top ? -1 : box.bottom > body.bottom ? 1 : 0;`,
          xpath,
        );
      /** Turns the wheel over the dialog until the element is wholly in view. */
      const wheelTo = (xpath, what) =>
        page.until(async () => {
          const place = await placeOf(xpath);
          if (place === 0) return true;
          await page.wheel(css(".sync-dialog-body"), place < 0 ? 4 : 5, 3);
          return false;
        }, `the wheel to bring ${what} into view`);
      const farConflict = `${far}//fieldset`;
      assert.equal(await placeOf(farConflict), 1, "the far conflict shows before the list is scrolled");
      await wheelTo(farConflict, "the far conflict");
      const pick = await page.realClick(farFolder);
      assert.ok(pick.inside, `the far conflict's choice is covered by ${pick.hit}`);
      await page.until(() => program.execute(
        `return document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.checked`,
        farFolder.value,
      ), "the far conflict to take the folder's version");
      assert.equal(await chosen(), `${count} of ${count} chosen`);
      // A resize may move it: the wheel brings it back.
      await page.snapshot("sync-conflicts-scrolled", () => wheelTo(farConflict, "the far conflict"));
      // "Apply choices" below the list, and the dialog's Pull and Push at the foot of the pane.
      const realClickBelow = async (label) => {
        const button = byText(label, "button");
        await wheelTo(button.value, `"${label}"`);
        const at = await page.realClick(button);
        assert.ok(at.inside, `"${label}" is covered by ${at.hit}`);
      };
      await realClickBelow("Apply choices");
      await page.wait(containing("Your conflict choices are included", "p"), LONG_WAIT_MS);
      await page.snapshot("sync-conflicts-applied");
      await enabled("Pull", "Pull to be possible", LONG_WAIT_MS);
      await realClickBelow("Pull");
      await page.until(async () => (await appRequests()).get(count - 1)?.url === url(count - 1, "from-the-folder"), "the folder's version of the far conflict in the app", LONG_WAIT_MS);
      await enabled("Push", "Push to be possible", LONG_WAIT_MS);
      await realClickBelow("Push");
      await page.until(async () => {
        const files = await requestFiles();
        return [...files].every(([i, { text }]) => text.includes(url(i, i === count - 1 ? "from-the-folder" : "from-the-app")));
      }, "the app's versions of the other conflicts in the folder", LONG_WAIT_MS);
      const app = await appRequests();
      assert.deepEqual(
        ids.map((_, i) => app.get(i)?.url),
        ids.map((_, i) => url(i, i === count - 1 ? "from-the-folder" : "from-the-app")),
      );
      await page.click(byText("Close", "button"));
    });
    // Numbers the app cannot hold, written by hand into the settings of the 32 requests' files: the dialog
    // names the first few and counts the rest, the pull takes them as null, and after it nothing goes out and
    // no file is written.
    await step(page, "sync-unheld-numbers", async () => {
      const values = [".inf", "-.inf", ".nan"];
      const edited = new Map();
      for (const file of (await readdir(root, { recursive: true })).sort()) {
        if (!file.endsWith(".request.yaml")) continue;
        const text = await readFile(join(root, file), "utf8");
        if (!/\nurl: .*\/conflict\//.test(text) || text.includes("\nsettings:")) continue;
        const i = edited.size;
        const changed = `${text}settings:\n  retries:\n    - 1\n    - ${values[i % 3]}\n  timeoutMs: ${values[(i + 1) % 3]}\n`;
        await writeFile(join(root, file), changed);
        edited.set(file, changed);
      }
      assert.equal(edited.size, 32);
      await page.click({
        using: "xpath",
        value: "//button[contains(normalize-space(), 'Sync with Git') or contains(normalize-space(), 'Folder sync')]",
      });
      await page.wait(byText("Sync with Git", "h2"));
      await enabled("Check", "the first comparison to end", LONG_WAIT_MS);
      await page.click(byText("Check", "button"));
      await page.wait(containing("holds 2 numbers the app cannot hold", "li"), LONG_WAIT_MS);
      await page.wait(byText("and 24 more", "li"));
      await page.snapshot("sync-unheld-numbers");
      await enabled("Pull", "Pull to be possible", LONG_WAIT_MS);
      await page.click(byText("Pull", "button"));
      await page.until(async () => {
        const requests = (await cloudCall(peers, "ListRequests", { collectionId: peers.collectionId })).requests;
        return requests.filter((request) => /"timeoutMs":null/.test(request.settingsJson ?? "")).length === 32;
      }, "the app to hold the numbers as null", LONG_WAIT_MS);
      await enabled("Check", "the dialog to compare no more", LONG_WAIT_MS);
      await page.click(byText("Check", "button"));
      await page.wait(byText("Up to date with the folder.", "p"), LONG_WAIT_MS);
      await page.wait(byText("and 24 more", "li"));
      await page.snapshot("sync-unheld-numbers-pulled");
      for (const [file, text] of edited) assert.equal(await readFile(join(root, file), "utf8"), text, file);
      await page.click(byText("Close", "button"));
    });
    await step(page, "sync-settings-link", async () => {
      await openModule("Settings");
      await page.wait(containing("Open folder sync", "a"), LONG_WAIT_MS);
      await page.snapshot("settings-sync");
      await page.click(containing("Open folder sync", "a"));
      await page.wait(byText("Sync with Git", "h2"));
      const path = await program.execute("return location.pathname + location.search");
      assert.equal(path, `/workspaces/${peers.workspaceId}/collections/${peers.collectionId}`);
    });
    // The linked folder is moved away: the dialog, the rail's badge and the Settings card say where it was
    // expected, nothing is written there, and the folder is taken back once it returns.
    const moved = `${root}-moved`;
    await step(page, "sync-folder-missing", async () => {
      // A click on Check while the dialog still compares on opening would be lost.
      await enabled("Check", "the first comparison to end", LONG_WAIT_MS);
      await rename(root, moved);
      await page.click(byText("Check", "button"));
      await page.wait(containing("The linked folder is missing", "p"), LONG_WAIT_MS);
      // The plan made while the folder was there offers nothing any more.
      for (const label of ["Pull", "Push"]) {
        assert.notEqual(await page.attribute(await page.find(byText(label, "button")), "disabled"), null, label);
      }
      await page.snapshot("sync-folder-missing");
      // One way to unlink; its confirmation takes a row of its own and leaves the other actions on theirs.
      const unlinks = await program.execute(
        `return [...document.querySelectorAll(".sync-linked button")].filter((b) => b.textContent.startsWith("Unlink")).length`,
      );
      assert.equal(unlinks, 1);
      await page.click(byText("Unlink", "button"));
      await page.wait(containing("Stop syncing?", "span"));
      await page.snapshot("sync-unlink-confirm", async ({ width }) => {
        const rows = await program.execute(`
          const top = (label) => [...document.querySelectorAll("footer.sync-actions button")]
            .find((button) => button.textContent === label).getBoundingClientRect().top;
          return ["Check", "Close", "Pull", "Push"].map(top);`);
        assert.equal(new Set(rows).size, 1, `the actions at ${width} px wide sit on rows ${rows}`);
      });
      await page.click(byText("Cancel", "button"));
      await page.click(byText("Close", "button"));
      await openModule("Settings");
      await page.wait(containing("Folder missing"), LONG_WAIT_MS);
      await page.snapshot("settings-sync-folder-missing");
      await assert.rejects(stat(root), { code: "ENOENT" });
    });
    await step(page, "sync-folder-back", async () => {
      await rename(moved, root);
      await page.until(async () => !(await page.find(containing("Folder missing"))), "the folder to be found again", LONG_WAIT_MS);
    });
    // Moved for good and chosen again where it now is: the folder holds the state of the last sync, so the
    // link goes on from it: nothing conflicts and nothing comes in (at most the file layout of the pulled
    // rename is left to write). Before that the form says what another folder, or another folder inside
    // this one, would do.
    const elsewhere = join(walk.folders.root, "moved-to-the-archive-drive-of-the-platform-team-with-a-long-name");
    const folderField = css("input[placeholder^='/home/you/api']");
    const insideField = css("input[placeholder='Empty for the folder itself']");
    const lastSynced = async () => (await page.text(css(".sync-linked-header p"))).match(/ · last synced (.+)$/)?.[1];
    await step(page, "sync-folder-chosen-again", async () => {
      await rename(root, elsewhere);
      // An older copy kept by hand in a folder inside the moved one.
      const olderCopy = join(elsewhere, "an_older_copy_of_the_collection_kept_by_hand_beside_the_work_tree_on_the_shared_drive_of_the_team");
      await mkdir(olderCopy);
      for (const file of await readdir(elsewhere)) {
        if (file.endsWith(".yaml")) await copyFile(join(elsewhere, file), join(olderCopy, file));
      }
      await page.click(containing("Open folder sync", "a"));
      await page.wait(byText("Sync with Git", "h2"));
      await page.click(byText("Check", "button"));
      await page.click(byText("Choose the folder again", "button"), LONG_WAIT_MS);
      const synced = await lastSynced();
      assert.ok(synced, "the old link's last sync in the header");
      // A folder that holds nothing of the collection: its first push writes it there.
      await page.type(folderField, join(walk.folders.root, "a-folder-that-never-held-the-collection"));
      await page.wait(containing("holds no collection files: the new link starts afresh", "p"), LONG_WAIT_MS);
      await page.snapshot("sync-folder-chosen-again-empty");
      // The moved folder, but another folder inside it than the last sync's: said before anything is linked.
      await page.type(folderField, elsewhere);
      await page.wait(containing("holds the collection's state from the link's last sync", "p"), LONG_WAIT_MS);
      await page.type(insideField, basename(olderCopy));
      await page.wait(containing("The link's last sync was with the folder itself, not the folder an_older_copy", "p"), LONG_WAIT_MS);
      await page.snapshot("sync-folder-other-inside");
      // Inside the folder itself, that copy would be part of the collection: the user takes it away first.
      await rm(olderCopy, { recursive: true });
      await page.type(insideField, "/");
      await page.wait(containing("holds the collection's state from the link's last sync", "p"), LONG_WAIT_MS);
      await page.snapshot("sync-folder-chosen-again");
      // Without automatic writes, nothing syncs until the user pushes: the header must not say it did.
      const autoWrite = css(".sync-link-form input[type='checkbox']");
      if (await program.execute(`return document.querySelector(".sync-link-form input[type='checkbox']").checked`)) {
        await page.click(autoWrite);
      }
      await enabled("Link folder", "Link folder to be possible", LONG_WAIT_MS);
      await page.click(byText("Link folder", "button"));
      const shown = await page.until(async () => {
        const text = await page.bodyText();
        return /Up to date with the folder\.|Outgoing to the folder/.test(text) && text;
      }, "the comparison with the folder chosen again", LONG_WAIT_MS);
      assert.doesNotMatch(shown, /\d+ conflicts? in \d+ objects?|Incoming from the folder|last sync is unknown|does not go on from it/);
      // Made again, the link has not synced: the header keeps the old link's last sync, not the time it
      // was marked synced as it was made.
      assert.equal(await lastSynced(), synced);
      const [remembered, ...more] = await program.execute(`
        return Object.keys(localStorage)
          .filter((key) => key.startsWith("ombrelan.desktop.sync.lastSyncBeforeRelink."))
          .map((key) => JSON.parse(localStorage.getItem(key)));`);
      assert.equal(more.length, 0);
      assert.ok(Date.parse(remembered.syncedAt) < Date.parse(remembered.markedAt), JSON.stringify(remembered));
      await page.snapshot("sync-folder-linked-again");
    });
  });
});
