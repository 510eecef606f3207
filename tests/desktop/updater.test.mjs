// The self-updater in the real program: the page's check finds an update on a loopback HTTPS feed, the
// signed package replaces a copy of the program, and the restart brings back the same page storage in
// one window. The feed, key and CA reach the program through the test-only OMBRELAN_TEST_UPDATER_*
// settings, which only builds configured with OMBRELAN_UPDATER_TEST_SETTINGS=ON read.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, copyFile, mkdtemp, readFile, readlink, rm, writeFile } from "node:fs/promises";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { buildDir, closeWindow, privateFolders, programPath, startDisplay, startDriven } from "./harness.mjs";

const run = promisify(execFile);
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const feedPath = "/download/desktop/latest/latest.json";
// The feed's platform key of this machine, as the program names it.
const target = `linux-${{ x64: "x86_64", arm64: "aarch64", ia32: "i686", arm: "armv7" }[process.arch] ?? process.arch}`;

async function builtWithTestSettings() {
  const cache = await readFile(path.join(buildDir, "CMakeCache.txt"), "utf8").catch(() => "");
  return /^OMBRELAN_UPDATER_TEST_SETTINGS:BOOL=ON$/m.test(cache);
}

async function waitFor(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const sha256 = async (file) => createHash("sha256").update(await readFile(file)).digest("hex");

describe("the self-updater", () => {
  let enabled;
  let screen;
  let folders;
  let work;
  let server;
  let feedHits = 0;
  const copy = () => path.join(work, "app", "ombrelan");

  before(async () => {
    enabled = await builtWithTestSettings();
    if (!enabled) return;
    screen = await startDisplay();
    folders = await privateFolders();
    work = await mkdtemp(path.join(tmpdir(), "ombrelan-update-"));
    const at = (name) => path.join(work, name);
    await run("mkdir", ["-p", at("app")]);

    // A test certificate authority and a server certificate for 127.0.0.1.
    await writeFile(at("server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    await run("openssl", ["req", "-x509", ...ec, "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Ombrelan Test CA"]);
    await run("openssl", ["req", ...ec, "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"]);
    await run("openssl", ["x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
      "-CAcreateserial", "-days", "2", "-extfile", at("server.ext"), "-out", at("server.pem")]);

    // A key pair made now, and the "new version": the program itself, stamped as built for 0.2.0 (the
    // version section that the signing step reads keeps its size of 64 bytes).
    await run("minisign", ["-G", "-W", "-p", at("key.pub"), "-s", at("key.sec")]);
    await copyFile(programPath, copy());
    await chmod(copy(), 0o700);
    const stamp = Buffer.alloc(64);
    stamp.write("0.2.0");
    await writeFile(at("stamp"), stamp);
    await run("objcopy", ["--update-section", `.ombrelan_version=${at("stamp")}`, programPath, at("package")]);
    // Signed as a release is: the signature's trusted comment names the version the feed offers.
    await run(path.join(repoRoot, "tools", "sign-release.sh"), [at("key.sec"), "0.2.0", "https://127.0.0.1/package", at("package"), at("latest.json")]);
    const packageBytes = await readFile(at("package"));
    const { signature } = JSON.parse(await readFile(at("latest.json"), "utf8")).platforms[target];

    server = https.createServer({ key: await readFile(at("server.key")), cert: await readFile(at("server.pem")) }, (req, res) => {
      if (req.url === feedPath) {
        feedHits += 1;
        const feed = {
          version: "0.2.0",
          notes: "Loopback update",
          pub_date: "2026-12-01T10:00:00Z",
          platforms: { [target]: { url: `https://127.0.0.1:${server.address().port}/package`, signature } },
        };
        res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(feed));
      } else if (req.url === "/package") {
        res.writeHead(200, { "content-length": packageBytes.length }).end(packageBytes);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  });

  after(async () => {
    server?.close();
    await screen?.stop();
    await folders?.remove();
    if (work) await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it("finds the loopback update, installs it and restarts with the same storage in one window", async (t) => {
    if (!enabled) {
      t.skip("the build does not read the updater's test settings (OMBRELAN_UPDATER_TEST_SETTINGS=OFF)");
      return;
    }
    const env = {
      OMBRELAN_TEST_UPDATER_ENDPOINT: `https://127.0.0.1:${server.address().port}${feedPath}`,
      OMBRELAN_TEST_UPDATER_PUBKEY: (await readFile(path.join(work, "key.pub"))).toString("base64"),
      OMBRELAN_TEST_UPDATER_CA_FILE: path.join(work, "ca.pem"),
    };
    const before = await sha256(copy());
    const first = await startDriven({ display: screen.display, folders, binary: copy(), env });
    try {
      await first.execute("localStorage.setItem('ombrelan.desktopTest.beforeUpdate', 'kept')");
      // The main layout's silent check reaches the feed on its own.
      await waitFor(() => feedHits >= 1, "the silent update check");

      const result = await first.executeAsync(`
        const done = arguments[0];
        const shell = window.__OMBRELAN__;
        const events = [];
        shell.invoke("plugin:updater|check", {}).then((update) => {
          const channel = shell.transformCallback((event) => events.push(event.event));
          return shell.invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: channel })
            .then(() => done({ ok: true, version: update.version, events }));
        }).catch((error) => done({ ok: false, error: String(error) }));`);
      assert.equal(result.ok, true, result.error);
      assert.equal(result.version, "0.2.0");
      assert.equal(result.events[0], "Started");
      assert.equal(result.events.at(-1), "Finished");
      assert.equal(await sha256(copy()), await sha256(path.join(work, "package")));
      assert.notEqual(await sha256(copy()), before);

      // The restart replaces the process image, so the call's answer is not waited for.
      const hitsBefore = feedHits;
      await first.execute("setTimeout(() => window.__OMBRELAN__.invoke('plugin:process|restart', {}), 200)");
      // The restarted program runs the new file and shows the page again, whose silent check reaches
      // the feed once more.
      await waitFor(() => feedHits > hitsBefore, "the restarted program's update check", 60000);
      assert.equal(await readlink(`/proc/${first.programPid}/exe`), copy());
      const windows = await waitFor(async () => {
        const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Ombrelan$"], {
          env: { ...process.env, DISPLAY: screen.display },
        }).catch(() => ({ stdout: "" }));
        const ids = stdout.trim().split("\n").filter(Boolean);
        return ids.length > 0 ? ids : null;
      }, "the restarted window");
      await sleep(500);
      assert.equal(windows.length, 1, "one window after the restart");
      await closeWindow(screen.display, windows[0]);
      await first.programExited(30000);
    } finally {
      await first.stop();
    }

    const second = await startDriven({ display: screen.display, folders, binary: copy() });
    try {
      assert.equal(await second.execute("return localStorage.getItem('ombrelan.desktopTest.beforeUpdate')"), "kept");
    } finally {
      await second.stop();
    }
  });
});
