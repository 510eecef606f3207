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

/** A Struct nested `levels` levels deep: a member "a" holds the next one, shallow members stand beside it. */
const nestedStruct = (levels: number): Record<string, unknown> =>
  levels === 1 ? { s: "x" } : { s: "x", a: nestedStruct(levels - 1), n: [1, null] };
/** A Value nested `levels` levels deep: objects and lists in turn. */
const nestedValue = (levels: number): unknown =>
  levels === 1 ? [true] : levels % 2 === 0 ? { v: nestedValue(levels - 1) } : ["x", nestedValue(levels - 1), 2];

/** A length-delimited protobuf record of field `number`. */
function record(number: number, payload: number[]): number[] {
  const length: number[] = [];
  let n = payload.length;
  for (; n >= 0x80; n >>>= 7) length.push((n & 0x7f) | 0x80);
  length.push(n);
  return [(number << 3) | 2, ...length, ...payload];
}
/** The binary form of the member "a" of a Struct nested `levels` levels deep, each member "a" holding the next. */
function deepMember(levels: number): number[] {
  const member = (inner: number[]) => [...record(1, [0x61]), ...record(2, record(5, inner))];
  let inner: number[] = [];
  for (let level = levels - 1; level > 1; level--) inner = record(1, member(inner));
  return member(inner);
}
/** The same Struct in JSON. */
const memberChain = (levels: number): Record<string, unknown> => (levels === 1 ? {} : { a: memberChain(levels - 1) });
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

  it("carries a Struct and a Value nested up to 128 levels both ways, and one level more neither way", { timeout: 120_000 }, async () => {
    // grpc-js decodes with protobufjs, which (as protoc does by default) refuses a message nested more
    // than 100 message levels, two of them a level of a Struct or Value: it answers those itself.
    const peerTakes = (levels: number) => label === "grpc-go" || levels <= 50;
    const refusedByPeer = { statusCode: 13, status: "Internal", errorMessage: "Error deserializing request" };
    const types = { serviceName: "demo.kinds.Types" };
    const both = async (methodName: string, message: unknown, levels: number, fields: Partial<GrpcRequest> = types) => {
      const result = await executeGrpc(call(methodName, JSON.stringify(message), fields), backend);
      if (!peerTakes(levels)) return expect(result, `${methodName} ${levels}`).toMatchObject(refusedByPeer);
      expect(result, `${methodName} ${levels}: ${result.errorMessage}`).toMatchObject({ statusCode: 0, status: "OK" });
      expect(JSON.parse(result.messageJson), `${methodName} ${levels}`).toEqual(message);
    };
    for (const levels of [1, 32, 33, 64, 127, 128]) {
      await both("EchoStruct", nestedStruct(levels), levels);
      await both("EchoValue", nestedValue(levels), levels);
    }
    // In fields of a message, one level below the message's own.
    await both("Echo", { object: nestedStruct(127), value: nestedValue(127), list: [nestedValue(126)] }, 128);

    // One level more is refused before anything is sent...
    for (const [methodName, message] of [["EchoStruct", nestedStruct(129)], ["EchoValue", nestedValue(129)]] as const) {
      await expect(executeGrpc(call(methodName, JSON.stringify(message), types), backend)).rejects.toMatch(
        /^Could not parse the gRPC message JSON: recursion limit exceeded$/,
      );
    }
    // ...and an answer that deep (sent as bytes under a schema of our own, which the server reads as a
    // Struct and sends back) is not written, with the same bound's text.
    const raw = {
      ...types,
      useReflection: false,
      serviceDefinition: `syntax = "proto3"; package demo.kinds; import "google/protobuf/struct.proto";
        message Raw { bytes fields = 1; }
        service Types { rpc EchoStruct(Raw) returns (google.protobuf.Struct); }`,
    };
    const asBytes = (levels: number) => JSON.stringify({ fields: Buffer.from(deepMember(levels)).toString("base64") });
    for (const levels of [128, 129]) {
      const result = await executeGrpc(call("EchoStruct", asBytes(levels), raw), backend);
      if (!peerTakes(levels)) expect(result, `${levels}`).toMatchObject(refusedByPeer);
      else if (levels === 128) expect(JSON.parse(result.messageJson)).toEqual(memberChain(128));
      else {
        expect(result).toMatchObject({
          statusCode: 13,
          status: "Internal",
          errorMessage: "Could not format the gRPC response: recursion limit exceeded",
          messageJson: "",
        });
      }
    }
  });

  it("shows a deep Struct's own keys with default values shown, and names a deep fault's place", { timeout: 180_000 }, async () => {
    // A list and an object in turn, 2.5 message levels a level: grpc-js takes 24 (see above).
    const alternating = (levels: number): unknown => {
      let value: unknown = { x: [] };
      for (let level = 0; level < levels - 2; level++) value = level % 2 === 0 ? [value] : { o: value };
      return { top: value };
    };
    const types = { serviceName: "demo.kinds.Types" };
    for (const levels of [24, 60, 100, 126]) {
      for (const emitDefaultValues of [false, true]) {
        const result = await executeGrpc(call("EchoStruct", JSON.stringify(alternating(levels)), { ...types, emitDefaultValues }), backend);
        const where = `${levels} levels, defaults ${emitDefaultValues}: ${result.errorMessage}`;
        if (label !== "grpc-go" && levels > 24) continue;
        expect(result, where).toMatchObject({ statusCode: 0, status: "OK" });
        expect(JSON.parse(result.messageJson), where).toEqual(alternating(levels));
      }
    }
    // Bytes the peer takes as they come and sends back as a Struct, written with default values shown.
    const raw = {
      ...types,
      useReflection: false,
      emitDefaultValues: true,
      serviceDefinition: `syntax = "proto3"; package demo.kinds; import "google/protobuf/struct.proto";
        message Raw { bytes fields = 1; }
        service Types { rpc EchoStruct(Raw) returns (google.protobuf.Struct); }`,
    };
    for (const levels of label === "grpc-go" ? [60, 100, 128] : [20, 33]) {
      const bytes = JSON.stringify({ fields: Buffer.from(deepMember(levels)).toString("base64") });
      const result = await executeGrpc(call("EchoStruct", bytes, raw), backend);
      expect(JSON.parse(result.messageJson), `${levels}`).toEqual(memberChain(levels));
    }
    // A fault deep in a request is named at its place, as in a shallow one.
    const pasted = {
      ...types,
      useReflection: false,
      serviceDefinition: `syntax = "proto3"; package demo.kinds; enum Color { C = 0; RED = 1; }
        message Node { Node child = 1; repeated Node kids = 2; Color color = 3; oneof pick { Node left = 4; string right = 5; } }
        service Types { rpc EchoStruct(Node) returns (Node); }`,
    };
    const chain = (levels: number, inner: string) => '{"child":'.repeat(levels) + inner + "}".repeat(levels);
    const steps = (count: number) => "child.".repeat(count);
    const refused: [string, string][] = [
      [chain(100, '{"color":"NOPE"}'), `(${steps(100)}color): invalid value "NOPE"`],
      [chain(119, '{"color":"NOPE"}'), `(${steps(119)}color): invalid value "NOPE"`],
      [chain(109, '{"right":"r","left":{}}'), `(${steps(108)}child): invalid value oneof field 'pick' is already set`],
      [chain(20, `{"kids":[${chain(100, "{}")},{"color":"NOPE"}]}`), `(${steps(20)}kids[1].color): invalid value "NOPE"`],
    ];
    // An array where a map's scalar value goes, deeper than the library's reader: refused with the
    // library's text, and the host goes on (it ended the host before).
    const maps = {
      ...pasted,
      serviceDefinition: `syntax = "proto3"; package demo.kinds; enum Color { C = 0; RED = 1; }
        message Node { map<string, int32> counts = 1; map<bool, Color> flags = 2; map<string, string> words = 3; }
        service Types { rpc EchoStruct(Node) returns (Node); }`,
    };
    const deepArray = "[".repeat(103) + "1" + "]".repeat(103);
    for (const [field, key] of [["counts", "k"], ["flags", "true"], ["words", "k"]]) {
      refused.push([`{"${field}":{"${key}":${deepArray}}}`, `(${field}[0].value) : Proto fields must have a name.`]);
    }
    for (const [index, [body, place]] of refused.entries()) {
      const schema = index < 4 ? pasted : maps;
      const refusal = await executeGrpc(call("EchoStruct", body, schema), backend).then(
        () => "(sent)",
        (error: unknown) => String(error instanceof Error ? error.message : error),
      );
      expect(refusal.startsWith(`Could not parse the gRPC message JSON: ${place}`), refusal.slice(0, 200)).toBe(true);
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
