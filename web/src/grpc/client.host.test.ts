// @vitest-environment node
// The calls end to end: through the real host to loopback peers (a plain HTTP/2 gRPC echo server and
// an HTTP file server), and the schema fetch through the fake cloud server.
import http from "node:http";
import http2 from "node:http2";
import type { AddressInfo } from "node:net";
import { Code, createRouterTransport } from "@connectrpc/connect";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createOmbrelanClient } from "../api/clients";
import { executeHttpLocalWith } from "../transport/routes";
import { FakeCloud } from "../../tests/fake-cloud/fakeCloud";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { createGrpcBackend, executeGrpc, inspectGrpcReflection, loadGrpcSchemaFromUrl, type SchemaFromUrlParts } from "./client";
import type { GrpcRequest } from "./types";

const PROTO = `syntax = "proto3";
package demo.echo;
message Note { string text = 1; int64 size = 2; }
service Echo { rpc Say (Note) returns (Note); }
`;

let files: http.Server;
let filesUrl: string;
const seenAccept: string[] = [];
let grpc: http2.Http2Server;
let grpcTarget: string;
let closedPort: number;

function listening(server: http.Server | http2.Http2Server): Promise<number> {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve((server.address() as AddressInfo).port)));
}

beforeAll(async () => {
  files = http.createServer((req, res) => {
    seenAccept.push(req.headers.accept ?? "");
    if (req.url === "/protos/echo.proto") {
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" }).end(PROTO);
    } else {
      res.writeHead(404).end("no such file");
    }
  });
  filesUrl = `http://127.0.0.1:${await listening(files)}`;

  // Echoes the request message back, with the caller's x-trace metadata as a header and a trailer.
  grpc = http2.createServer();
  grpc.on("stream", (stream, headers) => {
    const chunks: Buffer[] = [];
    stream.on("data", (chunk: Buffer) => chunks.push(chunk));
    stream.on("end", () => {
      stream.respond(
        { ":status": 200, "content-type": "application/grpc", "x-echo": String(headers["x-trace"] ?? "") },
        { waitForTrailers: true },
      );
      stream.on("wantTrailers", () => stream.sendTrailers({ "grpc-status": "0", "x-served": headers[":path"] as string }));
      stream.end(Buffer.concat(chunks));
    });
  });
  grpcTarget = `127.0.0.1:${await listening(grpc)}`;

  const spare = http.createServer();
  closedPort = await listening(spare);
  await new Promise((resolve) => spare.close(resolve));
});

afterAll(async () => {
  await new Promise((resolve) => files.close(resolve));
  await new Promise((resolve) => grpc.close(resolve));
});

const cloud = () => createOmbrelanClient(createRouterTransport(new FakeCloud().routes));

describe.skipIf(!hostAvailable)("through the host", () => {
  const backend = createGrpcBackend({ isLocal: () => true, invoke: invokeHostCommand, client: cloud() });

  function call(fields: Partial<GrpcRequest>): GrpcRequest {
    return {
      target: grpcTarget,
      serviceName: "demo.echo.Echo",
      methodName: "Say",
      metadata: [{ name: " X-Trace ", value: "t-1" }],
      bodyJson: '{"text":"hello","size":3}',
      timeoutMs: 30_000,
      plaintext: true,
      skipTlsVerification: false,
      useReflection: false,
      serviceDefinition: PROTO,
      tlsServerName: "",
      emitDefaultValues: false,
      maxResponseMessageMb: 0,
      ...fields,
    };
  }

  it("runs a unary call from the page's request object", async () => {
    const result = await executeGrpc(call({}), backend);
    expect(result).toMatchObject({
      statusCode: 0,
      status: "OK",
      metadata: expect.arrayContaining([{ name: "x-echo", value: "t-1" }]),
      trailers: [{ name: "x-served", value: "/demo.echo.Echo/Say" }],
      messageJson: '{\n  "text": "hello",\n  "size": "3"\n}',
      errorMessage: "",
      methodType: "unary",
      errorGrpcStatus: "",
      errorCode: "",
    });
    expect(typeof result.durationMs).toBe("number");
  });

  it("rejects with the host's text when the call cannot be made", async () => {
    await expect(executeGrpc(call({ target: "" }), backend)).rejects.toBe("The gRPC target is required");
    const refused = await inspectGrpcReflection(
      { target: `127.0.0.1:${closedPort}`, timeoutMs: 30_000, plaintext: true, skipTlsVerification: false, tlsServerName: "" },
      backend,
    ).catch((error: unknown) => error);
    expect(refused).toEqual(expect.stringContaining(`Could not connect to the gRPC target 127.0.0.1:${closedPort}`));
  });

  it("fetches a schema from this computer", async () => {
    const parts: SchemaFromUrlParts = {
      isLocal: () => true,
      send: (r) => executeHttpLocalWith(invokeHostCommand, r),
      client: cloud(),
    };
    seenAccept.length = 0;
    expect(await loadGrpcSchemaFromUrl({ url: ` ${filesUrl}/protos/echo.proto ` }, parts)).toEqual({ name: "echo.proto", content: PROTO });
    expect(seenAccept).toEqual(["text/plain, application/protobuf, application/octet-stream;q=0.8, */*;q=0.5"]);
    await expect(loadGrpcSchemaFromUrl({ url: `${filesUrl}/gone.proto` }, parts)).rejects.toThrow("fetch grpc schema: 404 Not Found");
  });
});

describe("through the cloud server", () => {
  it("fetches a schema, or rejects with the server's error", async () => {
    const parts: SchemaFromUrlParts = {
      isLocal: () => false,
      send: () => Promise.reject(new Error("this computer must not be used")),
      client: cloud(),
    };
    expect(await loadGrpcSchemaFromUrl({ url: `${filesUrl}/protos/echo.proto` }, parts)).toEqual({ name: "echo.proto", content: PROTO });
    await expect(loadGrpcSchemaFromUrl({ url: `${filesUrl}/gone.proto` }, parts)).rejects.toMatchObject({
      code: Code.FailedPrecondition,
      rawMessage: "fetch grpc schema: 404 Not Found",
    });
  });
});
