// Runs the fake cloud as a process: prints the port it listens on (one line) and serves until it
// gets SIGINT or SIGTERM (or, with --stop-on-stdin-close, when its standard input closes, so that it
// dies with the test process that piped it).
// Options: --port <n> (default 0 = any free port), --token <t>, --seed <file.json>.
import { readFileSync } from "node:fs";
import { FakeCloud } from "./fakeCloud";
import { startFakeCloudServer } from "./server";

function option(name: string): string | undefined {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

const fake = new FakeCloud({ token: option("token") });
const seedFile = option("seed");
if (seedFile) fake.seed(JSON.parse(readFileSync(seedFile, "utf8")));
const running = await startFakeCloudServer(fake, Number(option("port") ?? 0));
process.stdout.write(`${running.port}\n`);

let stopping = false;
const stop = () => {
  if (stopping) return;
  stopping = true;
  running.close().finally(() => process.exit(0));
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
if (process.argv.includes("--stop-on-stdin-close")) {
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
}
