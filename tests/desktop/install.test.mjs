// The installed program: its files in a prefix, the desktop entry that registers the "ombrelan" link
// scheme, a link opened with xdg-open reaching the running window, and the Debian package's contents.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { buildDir, findWindow, privateFolders, programEnv, startDisplay, startDriven } from "./harness.mjs";
import { invokeIn, waitUntil } from "./shell_calls.mjs";

const run = promisify(execFile);
const entryName = "com.kavro.desktop.desktop";
const iconPaths = ["32x32", "128x128", "256x256"].map((size) => `share/icons/hicolor/${size}/apps/com.kavro.desktop.png`);

describe("the installed program", () => {
  let prefix;
  let screen;
  let folders;
  let program;
  // The prefix's entries come first, before the system's (which the toolkit needs too); no desktop
  // session, so xdg-mime and xdg-open take their generic paths as on a plain X session.
  const dataDirs = () => [path.join(prefix, "share"), "/usr/local/share", "/usr/share"].join(":");
  const desktopEnv = () => {
    const env = programEnv(screen.display, folders, { XDG_DATA_DIRS: dataDirs() });
    delete env.XDG_CURRENT_DESKTOP;
    delete env.DESKTOP_SESSION;
    delete env.BROWSER;
    return env;
  };

  before(async () => {
    prefix = await mkdtemp(path.join(tmpdir(), "ombrelan-prefix-"));
    await run("cmake", ["--install", buildDir, "--prefix", prefix]);
    screen = await startDisplay();
    folders = await privateFolders();
  });
  after(async () => {
    await program?.stop();
    await screen?.stop();
    await folders?.remove();
    await rm(prefix, { recursive: true, force: true });
  });

  it("installs the program, a desktop entry that starts it with the link, and the icons", async () => {
    assert.ok((await stat(path.join(prefix, "bin/ombrelan"))).mode & 0o111);
    for (const icon of iconPaths) assert.ok((await stat(path.join(prefix, icon))).isFile(), icon);
    const entry = await readFile(path.join(prefix, "share/applications", entryName), "utf8");
    assert.match(entry, new RegExp(`^Exec=${path.join(prefix, "bin/ombrelan")} %u$`, "m"));
    assert.match(entry, /^MimeType=x-scheme-handler\/ombrelan;$/m);
    await run("desktop-file-validate", [path.join(prefix, "share/applications", entryName)]);
  });

  it("once the desktop database knows the entry, xdg-open hands a link to the running window", async () => {
    await run("update-desktop-database", [path.join(prefix, "share/applications")]);
    const { stdout } = await run("xdg-mime", ["query", "default", "x-scheme-handler/ombrelan"], { env: desktopEnv() });
    assert.equal(stdout.trim(), entryName);

    program = await startDriven({
      display: screen.display,
      folders,
      env: { XDG_DATA_DIRS: dataDirs() },
      binary: path.join(prefix, "bin/ombrelan"),
    });
    const windowId = await findWindow(screen.display, "Ombrelan");
    await run("xdotool", ["windowminimize", "--sync", windowId], { env: desktopEnv() });

    // xdg-open runs the entry's command, a second start of the installed program, which hands the link
    // over and ends with 0.
    await run("xdg-open", ["ombrelan://workspaces/w1/collections"], { env: desktopEnv(), timeout: 60000 });
    await waitUntil(
      async () => (await program.execute("return location.pathname")) === "/workspaces/w1/collections",
      "the page to open the link",
      30000,
    );
    await waitUntil(
      async () => (await invokeIn(program, "plugin:window|is_minimized")).value === false,
      "the window to come forward",
      30000,
    );
  });
});

describe("the Debian package", () => {
  let outDir;
  before(async () => {
    outDir = await mkdtemp(path.join(tmpdir(), "ombrelan-package-"));
  });
  after(async () => {
    await rm(outDir, { recursive: true, force: true });
  });

  it("holds the program, the entry, the icons and the copyright file under /usr and declares the runtime libraries", async () => {
    await run("cpack", ["-G", "DEB", "-B", outDir, "--config", path.join(buildDir, "CPackConfig.cmake")], {
      maxBuffer: 16 * 1024 * 1024,
    });
    const { stdout: names } = await run("sh", ["-c", `ls "${outDir}"/*.deb`]);
    const deb = names.trim().split("\n")[0];
    const { stdout: files } = await run("dpkg-deb", ["-c", deb]);
    const contents = ["usr/bin/ombrelan", `usr/share/applications/${entryName}`, "usr/share/doc/ombrelan/copyright"];
    for (const file of [...contents, ...iconPaths.map((p) => `usr/${p}`)]) {
      assert.match(files, new RegExp(` \\./${file.replaceAll(".", "\\.")}\\n`), file);
    }
    const { stdout: entry } = await run("sh", ["-c", `dpkg-deb --fsys-tarfile "${deb}" | tar -xO ./usr/share/applications/${entryName}`]);
    assert.match(entry, /^Exec=\/usr\/bin\/ombrelan %u$/m);
    const { stdout: info } = await run("dpkg-deb", ["-I", deb]);
    assert.match(info, /^ Package: ombrelan$/m);
    const depends = /^ Depends: (.*)$/m.exec(info)?.[1] ?? "";
    for (const library of ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libnghttp2-14", "libprotobuf32", "libsodium23"]) {
      assert.match(depends, new RegExp(`\\b${library.replaceAll(".", "\\.")}\\b`), library);
    }
  });
});
