// A model server on loopback with the two endpoints of the OpenAI-compatible API under "/v1":
// GET /v1/models lists `models`; POST /v1/chat/completions answers with the last message's content
// after "echo: ". `replyWith` replaces the answers with the test's own. It records every request.
import http from "node:http";
import type { AddressInfo } from "node:net";

export interface ModelServerRequest {
  method: string;
  url: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

export interface ModelServerReply {
  status: number;
  body: string;
  headers?: Record<string, string>;
}

export interface RunningModelServer {
  /** "http://127.0.0.1:<port>/v1" */
  baseUrl: string;
  port: number;
  requests: ModelServerRequest[];
  replyWith(reply: ((request: ModelServerRequest) => ModelServerReply) | null): void;
  close(): Promise<void>;
}

function defaultReply(models: string[], request: ModelServerRequest): ModelServerReply {
  if (request.method === "GET" && request.url === "/v1/models") {
    return { status: 200, body: JSON.stringify({ object: "list", data: models.map((id) => ({ id, object: "model" })) }) };
  }
  if (request.method === "POST" && request.url === "/v1/chat/completions") {
    let chat: { model?: string; messages?: { content?: string }[] };
    try {
      chat = JSON.parse(request.body);
    } catch {
      return { status: 400, body: JSON.stringify({ error: { message: "invalid request" } }) };
    }
    const last = chat.messages?.at(-1)?.content ?? "";
    return {
      status: 200,
      body: JSON.stringify({
        id: "chatcmpl-1",
        object: "chat.completion",
        model: chat.model,
        choices: [{ index: 0, message: { role: "assistant", content: `echo: ${last}` }, finish_reason: "stop" }],
      }),
    };
  }
  return { status: 404, body: JSON.stringify({ error: "not found" }) };
}

export async function startFakeModelServer(models: string[] = ["llama3.1", "qwen2.5"]): Promise<RunningModelServer> {
  let script: ((request: ModelServerRequest) => ModelServerReply) | null = null;
  const requests: ModelServerRequest[] = [];
  const server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (chunk: Buffer) => chunks.push(chunk));
    req.on("end", () => {
      const request = { method: req.method ?? "", url: req.url ?? "", headers: req.headers, body: Buffer.concat(chunks).toString() };
      requests.push(request);
      const reply = (script ?? ((r) => defaultReply(models, r)))(request);
      res.writeHead(reply.status, { "Content-Type": "application/json", ...reply.headers });
      res.end(reply.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    port,
    requests,
    replyWith(next) {
      script = next;
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** A loopback port on which nothing listens (it was free a moment ago). */
export async function closedPort(): Promise<number> {
  const probe = http.createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const port = (probe.address() as AddressInfo).port;
  await new Promise((resolve) => probe.close(resolve));
  return port;
}
