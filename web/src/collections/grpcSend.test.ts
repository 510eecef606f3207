import { describe, expect, it } from "vitest";
import type { GrpcResult } from "../grpc";
import { parseRequestSettings } from "../model/settings";
import { collectionsRoute } from "./routes";
import { grpcAnswerView, grpcCallOf, reflectionCallOf } from "./grpcSend";

const settingsOf = (document: object) => parseRequestSettings(JSON.stringify(document));

describe("the gRPC page's send", () => {
  it("builds the call from the address and the settings", () => {
    const settings = settingsOf({
      grpc: { serviceDefinition: "syntax", useReflection: false, timeoutMs: 0, tlsServerName: "api" },
      http: {
        options: { validateTlsCertificates: false },
        headers: [
          { key: " x-team ", value: "qa" },
          { key: "off", value: "1", enabled: false },
          { key: " ", value: "blank" },
        ],
        auth: { type: "bearer", bearerToken: "t0k" },
      },
    });
    const call = grpcCallOf("grpcs://api:443/shop.Items/Get", settings, '{"id":1}');
    expect(call).toEqual({
      request: {
        target: "api:443",
        serviceName: "shop.Items",
        methodName: "Get",
        plaintext: false,
        bodyJson: '{"id":1}',
        metadata: [
          { name: "x-team", value: "qa" },
          { name: "authorization", value: "Bearer t0k" },
        ],
        serviceDefinition: "syntax",
        useReflection: false,
        tlsServerName: "api",
        emitDefaultValues: false,
        maxResponseMessageMb: 0,
        timeoutMs: 30000,
        skipTlsVerification: true,
      },
    });
  });

  it.each(["", "grpc://api:443", "grpc://api:443/shop.Items", "/shop.Items/Get"])("%j stops with GRPC_TARGET_INCOMPLETE", (address) => {
    expect(grpcCallOf(address, settingsOf({}), "{}")).toEqual({ issue: expect.objectContaining({ code: "GRPC_TARGET_INCOMPLETE", numericCode: "2.1.1" }) });
  });

  it("refuses reflection without a host or with unresolved variables", () => {
    expect(reflectionCallOf("", settingsOf({}))).toEqual({ error: "gRPC target is required before loading server reflection." });
    expect(reflectionCallOf("grpc://{{host}}:{{ port }}", settingsOf({}))).toEqual({
      error: "Missing environment variables for reflection target: {{host}}, {{ port }}",
    });
    expect(reflectionCallOf("grpc://api:1", settingsOf({ grpc: { reflectionTimeoutMs: 500 } }))).toEqual({
      request: { target: "api:1", timeoutMs: 500, plaintext: true, skipTlsVerification: false, tlsServerName: "" },
    });
  });

  const result = (fields: Partial<GrpcResult>): GrpcResult => ({
    statusCode: 0,
    status: "OK",
    metadata: [],
    trailers: [],
    messageJson: "",
    durationMs: 1,
    errorMessage: "",
    methodType: "",
    errorGrpcStatus: "",
    errorCode: "",
    ...fields,
  });

  it("shows the answer: status line, metadata then trailers, and an error object when there is no message", () => {
    const ok = grpcAnswerView(
      result({ messageJson: '{"a":1}', methodType: "server_streaming", metadata: [{ name: "m", value: "1" }], trailers: [{ name: "t", value: "2" }] }),
    );
    expect(ok).toEqual({
      ok: true,
      statusLine: "OK · Server stream",
      rows: [
        { name: "m", value: "1" },
        { name: "trailer:t", value: "2" },
      ],
      body: '{"a":1}',
    });
    const failed = grpcAnswerView(result({ statusCode: 5, status: "", errorGrpcStatus: "NOT_FOUND", errorMessage: "no such item" }));
    expect(failed.ok).toBe(false);
    expect(failed.statusLine).toBe("5");
    expect(JSON.parse(failed.body)).toEqual({ error: { msg: "no such item", grpc_status: "NOT_FOUND" } });
    expect(failed.body).toContain('\n  "error"');
    const cloud = grpcAnswerView(result({ statusCode: 14, status: "UNAVAILABLE", errorCode: "GRPC_UNAVAILABLE" }));
    expect(JSON.parse(cloud.body)).toEqual({ error: { msg: "UNAVAILABLE", code: "GRPC_UNAVAILABLE", grpc_status: "UNAVAILABLE" } });
  });
});

describe("collectionsRoute", () => {
  it.each([
    ["/collections", { view: "list", workspaceId: "active" }],
    ["/workspaces/w1/collections", { view: "list", workspaceId: "w1" }],
    ["/workspaces/w1/collections/c%201", { view: "collection", workspaceId: "w1", collectionId: "c 1" }],
    ["/workspaces/w1/requests/r1", { view: "request", workspaceId: "w1", requestId: "r1" }],
    ["/workspaces/w1/runs/9", { view: "list", workspaceId: "w1" }],
  ])("%s", (path, route) => {
    expect(collectionsRoute(path, "active")).toEqual(route);
  });
});
