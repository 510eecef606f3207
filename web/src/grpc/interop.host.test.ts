// @vitest-environment node
// gRPC through the real host against servers written elsewhere, with their own reflection services:
// @grpc/grpc-js with @grpc/reflection (the schema loaded by @grpc/proto-loader) and grpc-go (built
// from Debian's sources). Both serve the interop schema of tests/grpc_exec/proto/interop: two files,
// an import, a well-known type, an enum and a map field. (grpc++ is met by the host's own tests.)
import { createRouterTransport } from "@connectrpc/connect";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createOmbrelanClient } from "../api/clients";
import { FakeCloud } from "../../tests/fake-cloud/fakeCloud";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { startGrpcGoServer } from "../../tests/peers/grpcGo";
import { startGrpcJsServer, type RunningGrpcServer } from "../../tests/peers/grpcJs";
import { createGrpcBackend, executeGrpc, inspectGrpcReflection } from "./client";
import type { GrpcRequest } from "./types";

const backend = createGrpcBackend({
  isLocal: () => true,
  invoke: invokeHostCommand,
  client: createOmbrelanClient(createRouterTransport(new FakeCloud().routes)),
});

const TAG_JSON = '{"name":"t","at":"2024-01-02T03:04:05Z","stringCounts":{"a":1},"level":"HIGH"}';
const peers: [string, () => Promise<RunningGrpcServer>][] = [
  ["@grpc/grpc-js with @grpc/reflection", startGrpcJsServer],
  ["grpc-go", startGrpcGoServer],
];

describe.skipIf(!hostAvailable).each(peers)("against %s", (label, start) => {
  let server: RunningGrpcServer;
  beforeAll(async () => {
    server = await start();
  }, 300_000);
  afterAll(() => server?.close());

  const call = (methodName: string, bodyJson: string, fields: Partial<GrpcRequest> = {}): GrpcRequest => ({
    target: server.target,
    serviceName: "demo.interop.Echo",
    methodName,
    metadata: [{ name: "x-trace", value: "t-1" }],
    bodyJson,
    timeoutMs: 30_000,
    plaintext: true,
    skipTlsVerification: false,
    useReflection: true,
    serviceDefinition: "",
    tlsServerName: "",
    emitDefaultValues: false,
    maxResponseMessageMb: 0,
    ...fields,
  });

  it("lists the service and its methods by reflection", { timeout: 60_000 }, async () => {
    const inspected = await inspectGrpcReflection(
      { target: server.target, timeoutMs: 30_000, plaintext: true, skipTlsVerification: false, tlsServerName: "" },
      backend,
    );
    expect(inspected.serviceNames).toEqual(["demo.interop.Echo"]);
    const note = { serviceName: "demo.interop.Echo", inputType: "demo.interop.Note", outputType: "demo.interop.Note" };
    expect(inspected.methods).toEqual([
      { ...note, methodName: "Say", clientStreaming: false, serverStreaming: false },
      { ...note, methodName: "Repeat", clientStreaming: false, serverStreaming: true },
      { ...note, methodName: "Chat", clientStreaming: true, serverStreaming: true },
    ]);
  });

  it("makes a unary call with the reflected schema: imported types, a timestamp, an enum and a map", { timeout: 60_000 }, async () => {
    const result = await executeGrpc(call("Say", `{"text":"hi","tag":${TAG_JSON},"count":2}`), backend);
    expect(result).toMatchObject({ statusCode: 0, status: "OK", errorMessage: "", methodType: "unary" });
    expect(JSON.parse(result.messageJson)).toEqual({ text: "hi", tag: JSON.parse(TAG_JSON), count: 2 });
    expect(result.metadata).toContainEqual({ name: "x-echo", value: "t-1" });
    expect(result.trailers).toContainEqual({ name: "x-served", value: label === "grpc-go" ? "grpc-go" : "grpc-js" });
  });

  it("reads a server stream and a bidirectional stream", { timeout: 60_000 }, async () => {
    const repeated = await executeGrpc(call("Repeat", `{"text":"n","count":3,"tag":${TAG_JSON}}`), backend);
    expect(repeated).toMatchObject({ statusCode: 0, methodType: "server_streaming" });
    const notes = JSON.parse(repeated.messageJson) as { text: string; tag: unknown }[];
    expect(notes.map((n) => n.text)).toEqual(["n 0", "n 1", "n 2"]);
    expect(notes[2].tag).toEqual(JSON.parse(TAG_JSON));

    const chatted = await executeGrpc(call("Chat", `[{"text":"a"},{"text":"b","tag":${TAG_JSON}}]`), backend);
    expect(chatted).toMatchObject({ statusCode: 0, methodType: "bidirectional_streaming" });
    expect(JSON.parse(chatted.messageJson)).toEqual([{ text: "a" }, { text: "b", tag: JSON.parse(TAG_JSON) }]);
  });
});

describe.skipIf(!hostAvailable)("a connection torn down by @grpc/grpc-js", () => {
  it("names the server's reason when metadata is too large for it", { timeout: 60_000 }, async () => {
    const server = await startGrpcJsServer();
    try {
      const result = await executeGrpc(
        {
          target: server.target,
          serviceName: "demo.interop.Echo",
          methodName: "Say",
          metadata: [{ name: "x-big", value: "~".repeat(70_000) }],
          bodyJson: "{}",
          timeoutMs: 30_000,
          plaintext: true,
          skipTlsVerification: false,
          useReflection: true,
          serviceDefinition: "",
          tlsServerName: "",
          emitDefaultValues: false,
          maxResponseMessageMb: 0,
        },
        backend,
      );
      expect(result).toMatchObject({
        statusCode: 14,
        status: "Unavailable",
        errorMessage: "transport error: the server closed the connection: GOAWAY COMPRESSION_ERROR",
      });
    } finally {
      await server.close();
    }
  });
});
