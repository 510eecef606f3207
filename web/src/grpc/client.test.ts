import { create } from "@bufbuild/protobuf";
import { Code, ConnectError, createRouterTransport } from "@connectrpc/connect";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ombrelanClient } from "../api/apiClient";
import { createOmbrelanClient } from "../api/clients";
import {
  ExecuteGrpcRequestResponseSchema,
  InspectGrpcReflectionResponseSchema,
  LoadGrpcSchemaFromUrlResponseSchema,
} from "../gen/ombrelan/v1/ombrelan_pb";
import type { HttpSendRequest, HttpSendResponse } from "../transport/types";
import { FakeCloud } from "../../tests/fake-cloud/fakeCloud";
import {
  REFLECTION_UNAVAILABLE_HINT,
  createGrpcBackend,
  defaultGrpcBackend,
  executeGrpc,
  inspectGrpcReflection,
  isLocalGrpcRoute,
  loadGrpcSchemaFromUrl,
  reflectionErrorHint,
  type SchemaFromUrlParts,
} from "./client";
import type { GrpcRequest, ReflectionRequest } from "./types";

const request: GrpcRequest = {
  target: "api.example:443",
  serviceName: "shop.inventory.Items",
  methodName: "Get",
  metadata: [{ name: "x-trace", value: "t1" }],
  bodyJson: '{"id":"7"}',
  timeoutMs: 1500,
  plaintext: false,
  skipTlsVerification: true,
  useReflection: false,
  serviceDefinition: "syntax = \"proto3\";",
  tlsServerName: "api.internal",
  emitDefaultValues: true,
  maxResponseMessageMb: 8,
};

const reflectionRequest: ReflectionRequest = {
  target: "grpc://api.example:443",
  timeoutMs: 2000,
  plaintext: true,
  skipTlsVerification: false,
  tlsServerName: "",
};

const hostAnswer = {
  statusCode: 0,
  status: "OK",
  metadata: [{ name: "content-type", value: "application/grpc" }],
  trailers: [],
  messageJson: '{\n  "id": "7"\n}',
  durationMs: 12,
  errorMessage: "",
  methodType: "unary",
  errorGrpcStatus: "",
};

const reflected = {
  schemaName: "grpc://api.example:443",
  serviceNames: ["shop.inventory.Items"],
  methods: [
    {
      serviceName: "shop.inventory.Items",
      methodName: "Watch",
      inputType: "shop.inventory.Query",
      outputType: "shop.inventory.Event",
      clientStreaming: true,
      serverStreaming: true,
    },
  ],
};

function fakeHost(answers: Record<string, unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (answer instanceof Error) throw answer.message;
    return answer;
  };
  return { calls, invoke };
}

function cloud() {
  const fake = new FakeCloud();
  return { fake, client: createOmbrelanClient(createRouterTransport(fake.routes)) };
}

beforeEach(() => {
  localStorage.clear();
  delete window.__OMBRELAN__;
});

afterEach(() => {
  vi.restoreAllMocks();
  delete window.__OMBRELAN__;
});

describe("route choice", () => {
  it.each([
    [false, null, false],
    [false, "local", false],
    [true, null, true],
    [true, "local", true],
    [true, "anything", true],
    [true, "server", false],
  ])("desktop %j with send preference %j: local %j", (desktop, preference, local) => {
    if (desktop) window.__OMBRELAN__ = { invoke: vi.fn(), transformCallback: vi.fn(), unregisterCallback: vi.fn(), runCallback: vi.fn() };
    if (preference !== null) localStorage.setItem("ombrelan.desktop.sendVia", preference);
    expect(isLocalGrpcRoute()).toBe(local);
  });

  it("sends all three calls through the host's bridge or the cloud client, as the route says", async () => {
    const shellInvoke = vi.fn(async (command: string) => {
      if (command === "execute_grpc") return hostAnswer;
      if (command === "inspect_grpc_reflection") return reflected;
      return { statusCode: 200, status: "200 OK", headers: [], bodyBase64: "c3ludGF4", durationMs: 1, truncated: false };
    });
    const serverExecute = vi.spyOn(ombrelanClient, "executeGrpcRequest").mockResolvedValue(create(ExecuteGrpcRequestResponseSchema, { statusCode: 5 }));
    const serverInspect = vi.spyOn(ombrelanClient, "inspectGrpcReflection").mockResolvedValue(create(InspectGrpcReflectionResponseSchema, {}));
    const serverSchema = vi
      .spyOn(ombrelanClient, "loadGrpcSchemaFromUrl")
      .mockResolvedValue(create(LoadGrpcSchemaFromUrlResponseSchema, { name: "a.proto", content: "server" }));
    const all = () =>
      Promise.all([
        executeGrpc(request),
        inspectGrpcReflection(reflectionRequest),
        loadGrpcSchemaFromUrl({ url: "http://127.0.0.1:9/a.proto" }),
      ]);

    window.__OMBRELAN__ = { invoke: shellInvoke, transformCallback: vi.fn(), unregisterCallback: vi.fn(), runCallback: vi.fn() };
    const [local, , localSchema] = await all();
    expect(local.errorCode).toBe("");
    expect(localSchema).toEqual({ name: "a.proto", content: "syntax" });
    expect(shellInvoke.mock.calls.map(([command]) => command)).toEqual(["execute_grpc", "inspect_grpc_reflection", "execute_http"]);
    expect(serverExecute).not.toHaveBeenCalled();

    localStorage.setItem("ombrelan.desktop.sendVia", "server");
    await all();
    delete window.__OMBRELAN__;
    const [hosted, , hostedSchema] = await all();
    expect(hosted.statusCode).toBe(5);
    expect(hostedSchema).toEqual({ name: "a.proto", content: "server" });
    for (const spy of [serverExecute, serverInspect, serverSchema]) expect(spy).toHaveBeenCalledTimes(2);
    expect(shellInvoke).toHaveBeenCalledTimes(3);
    expect(defaultGrpcBackend.isLocal()).toBe(false);
  });
});

describe("the local route", () => {
  it("passes the request under `request` and adds an empty errorCode", async () => {
    const host = fakeHost({ execute_grpc: hostAnswer, inspect_grpc_reflection: reflected });
    const backend = createGrpcBackend({ isLocal: () => true, invoke: host.invoke, client: cloud().client });
    expect(await executeGrpc(request, backend)).toEqual({ ...hostAnswer, errorCode: "" });
    expect(await inspectGrpcReflection(reflectionRequest, backend)).toEqual(reflected);
    expect(host.calls).toEqual([
      ["execute_grpc", { request }],
      ["inspect_grpc_reflection", { request: reflectionRequest }],
    ]);
  });

  it("rejects with the host's text unchanged", async () => {
    const host = fakeHost({
      execute_grpc: new Error("The gRPC target is required"),
      inspect_grpc_reflection: new Error("gRPC reflection timed out"),
    });
    const backend = createGrpcBackend({ isLocal: () => true, invoke: host.invoke, client: cloud().client });
    await expect(executeGrpc(request, backend)).rejects.toBe("The gRPC target is required");
    await expect(inspectGrpcReflection(reflectionRequest, backend)).rejects.toBe("gRPC reflection timed out");
  });
});

describe("the server route", () => {
  it("sends every request field and reads every answer field, 64-bit numbers as numbers", async () => {
    const { fake, client } = cloud();
    fake.scriptGrpc("ExecuteGrpcRequest", () => ({
      statusCode: 4,
      status: "DeadlineExceeded",
      metadata: [{ name: "a", value: "1" }],
      trailers: [{ name: "b", value: "2" }],
      messageJson: "",
      durationMs: 1500n,
      errorMessage: "The gRPC request timed out",
      methodType: "server_streaming",
      errorCode: "GRPC_TIMEOUT",
      errorGrpcStatus: "DeadlineExceeded",
    }));
    fake.scriptGrpc("InspectGrpcReflection", () => reflected);
    const backend = createGrpcBackend({ isLocal: () => false, invoke: fakeHost({}).invoke, client });

    expect(await executeGrpc(request, backend)).toEqual({
      statusCode: 4,
      status: "DeadlineExceeded",
      metadata: [{ name: "a", value: "1" }],
      trailers: [{ name: "b", value: "2" }],
      messageJson: "",
      durationMs: 1500,
      errorMessage: "The gRPC request timed out",
      methodType: "server_streaming",
      errorCode: "GRPC_TIMEOUT",
      errorGrpcStatus: "DeadlineExceeded",
    });
    expect(await inspectGrpcReflection(reflectionRequest, backend)).toEqual(reflected);

    const [sent, inspected] = fake.calls.map((call) => call.request as Record<string, unknown>);
    const { metadata, ...scalars } = request;
    expect(sent).toMatchObject(scalars);
    expect((sent.metadata as { name: string; value: string }[]).map(({ name, value }) => ({ name, value }))).toEqual(metadata);
    expect(inspected).toMatchObject(reflectionRequest);
  });

  it("rejects with the cloud error", async () => {
    const { fake, client } = cloud();
    fake.fail("ExecuteGrpcRequest", { code: Code.PermissionDenied, message: "destination address is not allowed" });
    const backend = createGrpcBackend({ isLocal: () => false, invoke: fakeHost({}).invoke, client });
    const failure = await executeGrpc(request, backend).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ConnectError);
    expect((failure as ConnectError).code).toBe(Code.PermissionDenied);
    await expect(inspectGrpcReflection(reflectionRequest, backend)).rejects.toMatchObject({ code: Code.Unavailable });
  });
});

describe("reflectionErrorHint", () => {
  it.each([
    ["Status: UNIMPLEMENTED", REFLECTION_UNAVAILABLE_HINT],
    ["[unimplemented] no such method", REFLECTION_UNAVAILABLE_HINT],
    ["HTTP 404 Not Found", REFLECTION_UNAVAILABLE_HINT],
    ["http 404", REFLECTION_UNAVAILABLE_HINT],
    ["HTTP 4040", REFLECTION_UNAVAILABLE_HINT],
    ["gRPC reflection timed out", "gRPC reflection timed out"],
    ["", ""],
  ])("%j", (text, shown) => {
    expect(reflectionErrorHint(text)).toBe(shown);
  });
});

describe("loadGrpcSchemaFromUrl on this computer", () => {
  function answering(response: Partial<HttpSendResponse>) {
    const sent: HttpSendRequest[] = [];
    const parts: SchemaFromUrlParts = {
      isLocal: () => true,
      send: async (r) => {
        sent.push(r);
        return {
          body: new TextEncoder().encode("syntax = \"proto3\"; // ü"),
          durationMs: 3,
          headers: [],
          status: "200 OK",
          statusCode: 200,
          truncated: false,
          sentVia: "local",
          ...response,
        };
      },
      client: { loadGrpcSchemaFromUrl: () => Promise.reject(new Error("the server route must not be used")) },
    };
    return { sent, parts };
  }

  it("sends one GET for the trimmed URL and names the schema after the file", async () => {
    const { sent, parts } = answering({});
    expect(await loadGrpcSchemaFromUrl({ url: "  https://files.example/protos/items.proto?v=2  " }, parts)).toEqual({
      name: "items.proto",
      content: 'syntax = "proto3"; // ü',
    });
    expect(sent).toEqual([
      {
        method: "GET",
        url: "https://files.example/protos/items.proto?v=2",
        headers: [{ name: "Accept", value: "text/plain, application/protobuf, application/octet-stream;q=0.8, */*;q=0.5" }],
        body: new Uint8Array(0),
        timeoutMs: 30000,
        disableRedirects: false,
        skipTlsVerification: false,
      },
    ]);
  });

  it.each([
    ["http://files.example:8080/protos/", "files.example:8080"],
    ["http://files.example", "files.example"],
    ["https://files.example:443/a/b%20c.proto", "b%20c.proto"],
  ])("names %j %j", async (url, name) => {
    expect((await loadGrpcSchemaFromUrl({ url }, answering({}).parts)).name).toBe(name);
  });

  it.each([
    ["ftp://files.example/items.proto", {}, "grpc schema url must use http or https"],
    ["file:///etc/passwd", {}, "grpc schema url must use http or https"],
    ["http://files.example/x.proto", { statusCode: 404, status: "404 Not Found" }, "fetch grpc schema: 404 Not Found"],
    ["http://files.example/x.proto", { statusCode: 199, status: "199 Odd" }, "fetch grpc schema: 199 Odd"],
    ["http://files.example/x.proto", { statusCode: 304, status: "304 Not Modified" }, "fetch grpc schema: 304 Not Modified"],
    ["http://files.example/x.proto", { truncated: true }, "grpc schema is too large"],
  ])("%j answered %j rejects with %j", async (url, response, message) => {
    const { sent, parts } = answering(response);
    await expect(loadGrpcSchemaFromUrl({ url }, parts)).rejects.toThrow(message);
    if (!url.startsWith("http")) expect(sent).toEqual([]);
  });

  it("rejects an address that does not parse without sending, and passes send failures on", async () => {
    const { sent, parts } = answering({});
    await expect(loadGrpcSchemaFromUrl({ url: "not a url" }, parts)).rejects.toThrow(TypeError);
    expect(sent).toEqual([]);
    const failing: SchemaFromUrlParts = { ...parts, send: () => Promise.reject("Could not connect: refused") };
    await expect(loadGrpcSchemaFromUrl({ url: "http://127.0.0.1:9/x" }, failing)).rejects.toBe("Could not connect: refused");
  });
});
