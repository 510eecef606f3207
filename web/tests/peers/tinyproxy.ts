// Debian's tinyproxy as a forward proxy on a loopback port, for the duration of a test file. It logs
// each request it carries; `requests()` gives their request lines.
import { spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export interface RunningTinyproxy {
  url: string;
  requests(): string[];
  close(): Promise<void>;
}

// tinyproxy takes no port 0: ask the system for a free port and hand it over.
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

async function startOnce(dir: string): Promise<RunningTinyproxy | undefined> {
  const port = await freePort();
  const config = join(dir, "tinyproxy.conf");
  await writeFile(config, `Port ${port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 100\nLogLevel Connect\n`);
  const child = spawn("tinyproxy", ["-d", "-c", config], { stdio: ["ignore", "pipe", "pipe"] });
  const log: string[] = [];
  for (const stream of [child.stdout, child.stderr]) createInterface({ input: stream }).on("line", (l) => log.push(l));
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  let running = true;
  void exited.then(() => (running = false));
  const deadline = Date.now() + 15_000;
  while (running && Date.now() < deadline) {
    if (await accepts(port)) {
      return {
        url: `http://127.0.0.1:${port}`,
        requests: () => log.flatMap((l) => /Request \(file descriptor \d+\): (.*)$/.exec(l)?.[1] ?? []),
        close: async () => {
          if (running) child.kill();
          await exited;
        },
      };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill();
  await exited;
  return undefined;
}

export async function startTinyproxy(): Promise<RunningTinyproxy> {
  const dir = await mkdtemp(join(tmpdir(), "ombrelan-tinyproxy-"));
  // Another program may take the port between our look and tinyproxy's start: try again then.
  for (let attempt = 0; attempt < 5; attempt++) {
    const proxy = await startOnce(dir);
    if (proxy) {
      return { ...proxy, close: async () => (await proxy.close(), await rm(dir, { recursive: true, force: true })) };
    }
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error("tinyproxy did not start");
}
