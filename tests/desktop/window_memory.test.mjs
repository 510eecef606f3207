// The window's own memory after big answers through the page: the answers' memory goes back.
import assert from "node:assert/strict";
import http from "node:http";
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { after, before, describe, it } from "node:test";
import { privateFolders, startDisplay, startDriven } from "./harness.mjs";

const MiB = 1024 * 1024;
const residentMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

describe("the window's memory", () => {
  let screen;
  let folders;
  let program;
  let server;
  let url;
  before(async () => {
    const body = Buffer.alloc(20 * MiB, "x");
    server = http.createServer((request, response) => {
      response.writeHead(200, { "content-length": body.length });
      response.end(body);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    url = `http://127.0.0.1:${server.address().port}/`;
    screen = await startDisplay();
    folders = await privateFolders();
    // The sanitizers keep up to 256 MiB of freed memory in quarantine, which the program as built
    // for use has not: without it, what the program itself keeps is what is measured.
    program = await startDriven({
      display: screen.display,
      folders,
      env: { ASAN_OPTIONS: "detect_leaks=0:quarantine_size_mb=0" },
    });
    await program.command("POST", "/timeouts", { script: 540000 });
  });
  after(async () => {
    await program?.stop();
    await screen?.stop();
    await folders?.remove();
    server?.close();
  });

  const invokeAll = (count, target) =>
    program.command(
      "POST",
      "/execute/async",
      {
        script: `const [count, url, done] = arguments;
          const calls = Array.from({ length: count }, () =>
            window.__OMBRELAN__.invoke("execute_http", { request: { method: "GET", url, headers: [] } })
              .then((answer) => answer.bodyBase64.length, (reason) => String(reason)));
          Promise.all(calls).then(done);`,
        args: [count, target],
      },
      540000,
    );

  it("goes back to its size at rest after 20 answers of 20 MiB at once", async () => {
    assert.deepEqual(await invokeAll(1, url), [27962028]); // the page, the bridge and a first call are up
    const rest = residentMiB(program.programPid);
    assert.deepEqual(await invokeAll(20, url), Array(20).fill(27962028));
    const held = residentMiB(program.programPid);
    // What an idle process keeps free (4 MiB a loop, one loop a core, 2 to 16), and some slack for
    // what the toolkit and the engine's side in this process allocate meanwhile.
    const loops = Math.min(Math.max(availableParallelism(), 2), 16);
    const bound = rest + loops * 4 + 48;
    let resident = held;
    for (let look = 0; look < 600 && resident > bound; look++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      resident = residentMiB(program.programPid);
    }
    console.log(`window: ${resident.toFixed(0)} MiB after 20 answers of 20 MiB (${held.toFixed(0)} MiB as they came, ` +
      `${rest.toFixed(0)} MiB at rest, bound ${bound.toFixed(0)} MiB)`);
    assert.ok(resident <= bound, `${resident} MiB > ${bound} MiB`);
  });
});
