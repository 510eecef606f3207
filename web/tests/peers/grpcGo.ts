// grpc-go's reflection server (Debian's golang-google-grpc-dev, built offline by
// tests/grpc_exec/go_peer/build.sh) serving the interop schema on a loopback port. The build goes to
// grpc-go-peer/ in the folder of the host under test, where Go's build cache makes later runs quick.
import { execFile, spawn } from "node:child_process";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { ombrelanCmdPath } from "../host/ombrelanCmd";
import type { RunningGrpcServer } from "./grpcJs";

const buildScript = resolve(dirname(fileURLToPath(import.meta.url)), "../../../tests/grpc_exec/go_peer/build.sh");

function buildPeer(): Promise<string> {
  const work = join(dirname(ombrelanCmdPath), "grpc-go-peer");
  return new Promise((done, fail) =>
    execFile("bash", [buildScript, work], { maxBuffer: 16 * 1024 * 1024 }, (error, _stdout, stderr) =>
      error ? fail(new Error(`the grpc-go peer did not build: ${error.message}\n${stderr}`)) : done(join(work, "bin/grpc-go-peer")),
    ),
  );
}

export async function startGrpcGoServer(): Promise<RunningGrpcServer> {
  const program = await buildPeer();
  // The peer serves until its standard input closes.
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk: Buffer) => {
    stderr = (stderr + chunk.toString()).slice(-4000);
  });
  // Each line the peer prints answers the oldest question still waiting: the first, its port.
  const waiting: ((line: string) => void)[] = [];
  createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()?.(line));
  const asked = () => new Promise<string>((answered) => waiting.push(answered));
  return new Promise((done, fail) => {
    const failed = (why: string) => {
      child.kill();
      fail(new Error(`the grpc-go peer did not start: ${why}\n${stderr}`));
    };
    const timer = setTimeout(() => failed("no port within 30 s"), 30_000);
    child.on("exit", (code) => failed(`exited with ${code}`));
    void asked().then((line) => {
      clearTimeout(timer);
      child.removeAllListeners("exit");
      done({
        target: `127.0.0.1:${Number(line)}`,
        async endingServer(code, delayMs) {
          const answer = asked();
          child.stdin.write(`ending ${code} ${delayMs}\n`);
          const port = await answer;
          if (!/^\d+$/.test(port)) throw new Error(`the grpc-go peer did not start an ending server: ${port}`);
          return `127.0.0.1:${port}`;
        },
        close: () =>
          new Promise((closed) => {
            if (child.exitCode !== null) return closed();
            child.once("exit", () => closed());
            child.stdin.end();
          }),
      });
    });
  });
}
