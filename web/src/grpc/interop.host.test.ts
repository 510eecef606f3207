// @vitest-environment node
// gRPC through the real host against servers written elsewhere, with their own reflection services:
// @grpc/grpc-js with @grpc/reflection (the schema loaded by @grpc/proto-loader) and grpc-go (built
// from Debian's sources). Both serve the interop schema of tests/grpc_exec/proto/interop: files with
// imports, the well-known types, an enum, a map field and a service without a package; grpc-js also
// a proto2 file, which its reflection describes as proto3. (grpc++ is met by the host's own tests.)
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
// A message of every well-known type with a JSON form of its own, in that form.
const KINDS = {
  object: { a: 1, b: [true, null, "x"], c: { d: "e" } },
  value: 1.5,
  list: [1, "two", { three: [3] }],
  values: ["s", false, null, [], {}],
  any: { "@type": "type.googleapis.com/demo.common.Tag", name: "t", level: "HIGH" },
  at: "2024-01-02T03:04:05.500Z",
  took: "1.500s",
  big: "9007199254740993",
  label: "",
  mask: "a.b,cD",
  level: "HIGH",
};
const VALUES: unknown[] = [1, "s", true, null, [1, "two", null], { a: { b: [false] } }];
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

  const inspect = () =>
    inspectGrpcReflection(
      { target: server.target, timeoutMs: 30_000, plaintext: true, skipTlsVerification: false, tlsServerName: "" },
      backend,
    );

  it("lists the service and its methods by reflection", { timeout: 60_000 }, async () => {
    const inspected = await inspect();
    const note = { serviceName: "demo.interop.Echo", inputType: "demo.interop.Note", outputType: "demo.interop.Note" };
    expect(inspected.methods.filter((method) => method.serviceName === "demo.interop.Echo")).toEqual([
      { ...note, methodName: "Say", clientStreaming: false, serverStreaming: false },
      { ...note, methodName: "Repeat", clientStreaming: false, serverStreaming: true },
      { ...note, methodName: "Chat", clientStreaming: true, serverStreaming: true },
    ]);
  });

  it("lists every service it can read, one without a package by its name, and names a file it cannot read", { timeout: 60_000 }, async () => {
    const grpcJs = label !== "grpc-go";
    const inspected = await inspect();
    const listed = ["Bare", "demo.interop.Echo", "demo.kinds.Types", ...(grpcJs ? ["demo.legacy.Legacy"] : [])];
    expect([...inspected.serviceNames].sort()).toEqual(listed);
    expect(inspected.methods.filter((method) => !method.serviceName.startsWith("demo.interop."))).toEqual(
      expect.arrayContaining([
        { serviceName: "Bare", methodName: "Echo", inputType: "Ping", outputType: "Ping", clientStreaming: false, serverStreaming: false },
        {
          serviceName: "demo.kinds.Types",
          methodName: "Echo",
          inputType: "demo.kinds.Kinds",
          outputType: "demo.kinds.Kinds",
          clientStreaming: false,
          serverStreaming: false,
        },
      ]),
    );
    expect(inspected.methods.some((method) => method.serviceName === "demo.legacy.Legacy")).toBe(false);
    const why = /^Invalid descriptors from gRPC reflection: .*default values are not allowed in proto3/;
    expect(inspected.unreadableServices).toEqual(grpcJs ? [{ serviceName: "demo.legacy.Legacy", error: expect.stringMatching(why) }] : []);

    const bare = await executeGrpc(call("Echo", '{"text":"hi"}', { serviceName: "Bare" }), backend);
    expect(bare).toMatchObject({ statusCode: 0, status: "OK" });
    expect(JSON.parse(bare.messageJson)).toEqual({ text: "hi" });
    if (grpcJs) await expect(executeGrpc(call("Get", "{}", { serviceName: "demo.legacy.Legacy" }), backend)).rejects.toMatch(why);
  });

  it("carries the well-known types as the server decodes them", { timeout: 120_000 }, async () => {
    const types = { serviceName: "demo.kinds.Types" };
    const result = await executeGrpc(call("Echo", JSON.stringify(KINDS), types), backend);
    expect(result).toMatchObject({ statusCode: 0, status: "OK" });
    expect(JSON.parse(result.messageJson)).toEqual(KINDS);
    for (const value of VALUES) {
      const one = await executeGrpc(call("Echo", JSON.stringify({ value, junk: 1 }), types), backend);
      expect(JSON.parse(one.messageJson), JSON.stringify(value)).toEqual({ value });
    }
  });

  it("refuses an enum name the type does not define", { timeout: 60_000 }, async () => {
    await expect(executeGrpc(call("Say", '{"tag":{"level":"NOPE"}}'), backend)).rejects.toMatch(
      /^Could not parse the gRPC message JSON: [^:].*invalid value "NOPE"/,
    );
    await expect(executeGrpc(call("Echo", '{"level":"NOPE","junk":1}', { serviceName: "demo.kinds.Types" }), backend)).rejects.toMatch(
      /^Could not parse the gRPC message JSON: [^:].*invalid value "NOPE"/,
    );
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
