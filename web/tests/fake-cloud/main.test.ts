// @vitest-environment node
import { spawn } from "node:child_process";
import { once } from "node:events";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-web";
import { OmbrelanService } from "../../src/gen/ombrelan/v1/ombrelan_pb";

const webDir = fileURLToPath(new URL("../..", import.meta.url));

test("as a process it prints its port, serves the API with its token and stops on SIGTERM", async () => {
  const child = spawn(process.execPath, ["node_modules/vite-node/vite-node.mjs", "tests/fake-cloud/main.ts", "--token", "t0k"], {
    cwd: webDir,
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    const [first] = (await once(child.stdout!, "data")) as [Buffer];
    const port = Number(first.toString().split("\n")[0]);
    expect(port).toBeGreaterThan(0);
    const api = (token: string) =>
      createClient(
        OmbrelanService,
        createConnectTransport({
          baseUrl: `http://127.0.0.1:${port}`,
          useBinaryFormat: true,
          interceptors: [(next) => (req) => (req.header.set("Authorization", `Bearer ${token}`), next(req))],
        }),
      );
    await expect(api("t0k").listCollections({})).resolves.toBeDefined();
    const refused = await api("other").listCollections({}).catch((e: unknown) => e);
    expect((refused as ConnectError).code).toBe(Code.Unauthenticated);
  } finally {
    child.kill("SIGTERM");
  }
  const [code] = await once(child, "exit");
  expect(code).toBe(0);
}, 60_000);
