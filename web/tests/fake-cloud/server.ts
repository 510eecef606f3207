// Serves a FakeCloud over HTTP on 127.0.0.1 for browser and desktop tests.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { Code, cors } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { FakeCloud, type FakeCloudSeed, type FakeFailure, type OmbrelanMethod } from "./fakeCloud";

/** Path prefix of the control endpoints a test process uses to steer a fake running elsewhere. */
export const CONTROL_PREFIX = "/__fake-cloud/";

export interface RunningFakeCloud {
  fake: FakeCloud;
  port: number;
  /** Base address to give the client, e.g. "http://127.0.0.1:43123". */
  url: string;
  close(): Promise<void>;
}

const MAX_CONTROL_BODY = 1024 * 1024;

function readJson(req: http.IncomingMessage): Promise<unknown> {
  return new Promise((resolve, reject) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk: string) => {
      text += chunk;
      if (text.length > MAX_CONTROL_BODY) req.destroy(new Error("control body too large"));
    });
    req.on("end", () => {
      try {
        resolve(text ? JSON.parse(text) : {});
      } catch (error) {
        reject(error);
      }
    });
    req.on("error", reject);
  });
}

/**
 * Control endpoints (JSON bodies):
 * POST /__fake-cloud/fail {method, code (name such as "NotFound", or number), message?, appCode?, times?}
 * POST /__fake-cloud/clear-failures, POST /__fake-cloud/reset, POST /__fake-cloud/seed {FakeCloudSeed as JSON}
 * GET  /__fake-cloud/calls -> [{method, header: {...}}]
 */
async function control(fake: FakeCloud, req: http.IncomingMessage, res: http.ServerResponse, action: string) {
  const reply = (status: number, value: unknown) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(value));
  };
  if (req.method === "GET" && action === "calls") {
    reply(200, fake.calls.map((c) => ({ method: c.method, header: Object.fromEntries(c.header) })));
    return;
  }
  if (req.method !== "POST") return reply(405, { error: "POST only" });
  const body = (await readJson(req)) as Record<string, unknown>;
  switch (action) {
    case "fail": {
      const code = typeof body.code === "number" ? body.code : Code[body.code as keyof typeof Code];
      if (typeof code !== "number" || typeof body.method !== "string") return reply(400, { error: "method and code needed" });
      fake.fail(body.method as OmbrelanMethod, { ...(body as Partial<FakeFailure>), code });
      return reply(200, {});
    }
    case "clear-failures":
      fake.clearFailures();
      return reply(200, {});
    case "reset":
      fake.reset();
      return reply(200, {});
    case "seed":
      fake.seed(body as FakeCloudSeed);
      return reply(200, {});
    default:
      return reply(404, { error: `unknown control action "${action}"` });
  }
}

export async function startFakeCloudServer(fake: FakeCloud = new FakeCloud(), port = 0): Promise<RunningFakeCloud> {
  const connect = connectNodeAdapter({ routes: fake.routes });
  const server = http.createServer((req, res) => {
    const origin = req.headers.origin;
    if (origin) {
      // Tests load the UI from another origin (a dev server or the desktop's own scheme).
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Vary", "Origin");
      res.setHeader("Access-Control-Expose-Headers", [...cors.exposedHeaders, "Kavro-Error-Code"].join(", "));
    }
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "Access-Control-Allow-Methods": cors.allowedMethods.join(", "),
        "Access-Control-Allow-Headers": [...cors.allowedHeaders, "Authorization", "Kavro-Client", "Kavro-Client-Version"].join(", "),
        "Access-Control-Max-Age": "600",
      });
      res.end();
      return;
    }
    const path = req.url ?? "/";
    if (path.startsWith(CONTROL_PREFIX)) {
      control(fake, req, res, path.slice(CONTROL_PREFIX.length).split("?")[0]).catch((error: Error) => {
        if (!res.headersSent) res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: error.message }));
      });
      return;
    }
    connect(req, res);
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve());
  });
  const actual = (server.address() as AddressInfo).port;
  return {
    fake,
    port: actual,
    url: `http://127.0.0.1:${actual}`,
    close: () =>
      new Promise<void>((resolve, reject) => {
        server.closeAllConnections();
        server.close((error) => (error ? reject(error) : resolve()));
      }),
  };
}
