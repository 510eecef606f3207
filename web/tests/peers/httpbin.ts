// Debian's python3-httpbin served on a loopback port for the duration of a test file.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export interface RunningHttpbin {
  url: string;
  close(): Promise<void>;
}

// Debian's httpbin 0.7 joins the query (bytes) to the text URI when it checks a Digest answer, so
// every Digest URL with a query (require-cookie) ends in a 500. The same check, with the query read
// as text, takes its place; the hashing stays httpbin's own.
const SERVE = `
import sys
from flask import request
from werkzeug.serving import make_server
from httpbin import app, core, helpers

def check_digest_auth(user, passwd):
    authorization = request.headers.get("Authorization")
    credentials = helpers.parse_authorization_header(authorization) if authorization else None
    if not credentials:
        return False
    uri = request.script_root + request.path
    if request.query_string:
        uri += "?" + request.query_string.decode("latin-1")
    expected = helpers.response(credentials, passwd, dict(uri=uri, body=request.data, method=request.method))
    return credentials.get("response") == expected

core.check_digest_auth = check_digest_auth
server = make_server("127.0.0.1", 0, app, threaded=True)
print(server.server_port, flush=True)
server.serve_forever()
`;

export function startHttpbin(): Promise<RunningHttpbin> {
  // Debian's interpreter, which sees the packaged httpbin (not whichever python3 comes first on PATH).
  const child = spawn("/usr/bin/python3", ["-c", SERVE], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk: Buffer) => {
    stderr = (stderr + chunk.toString()).slice(-4000);
  });
  return new Promise((resolve, reject) => {
    const fail = (why: string) => {
      child.kill();
      reject(new Error(`httpbin did not start: ${why}\n${stderr}`));
    };
    const timer = setTimeout(() => fail("no port within 45 s"), 45_000);
    child.on("exit", (code) => fail(`exited with ${code}`));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      child.removeAllListeners("exit");
      resolve({
        url: `http://127.0.0.1:${Number(line)}`,
        close: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once("exit", () => done());
            child.kill();
          }),
      });
    });
  });
}
