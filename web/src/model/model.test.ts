import { describe, expect, it } from "vitest";

import { protocolFromWire, protocolToEnum } from "./protocols";
import { extractSecretsToVariables, secretRequestFieldPaths, variableReferenceTest } from "./secrets";

describe("protocolFromWire", () => {
  it.each([
    [0, "HTTP"],
    [3, "gRPC"],
    [8, "NATS"],
    [9, "HTTP"],
    ["REQUEST_PROTOCOL_GRAPHQL", "GraphQL"],
    ["websocket", "WebSocket"],
    ["Rabbit", "RabbitMQ"],
    ["STAN", "NATS"],
    ["nats_streaming", "NATS"],
    ["SOAP", "HTTP"],
    [null, "HTTP"],
  ])("%j -> %s", (value, name) => {
    expect(protocolFromWire(value)).toBe(name);
  });

  it("maps names back to enum numbers", () => {
    expect(["HTTP", "GraphQL", "gRPC", "NATS", "other"].map(protocolToEnum)).toEqual([1, 2, 3, 8, 1]);
  });
});

describe("extractSecretsToVariables", () => {
  it("replaces literal credentials only and leaves the input alone", () => {
    const settings = {
      http: { auth: { bearerToken: "abc", basicPassword: "  ", apiKeyValue: "pre {{ key.v1 }} post" } },
      kafka: { password: 42 },
      mqtt: { password: "m" },
    };
    const reported: string[][] = [];
    const result = extractSecretsToVariables(settings, secretRequestFieldPaths, "Get user!", (path, name) =>
      reported.push([path, name]),
    );
    expect(result).toEqual({
      http: { auth: { bearerToken: "{{Get_user_bearerToken}}", basicPassword: "  ", apiKeyValue: "pre {{ key.v1 }} post" } },
      kafka: { password: 42 },
      mqtt: { password: "{{Get_user_password}}" },
    });
    expect(reported).toEqual([
      ["http.auth.bearerToken", "Get_user_bearerToken"],
      ["mqtt.password", "Get_user_password"],
    ]);
    expect(settings.http.auth.bearerToken).toBe("abc");
    expect(variableReferenceTest("{{}}")).toBe(false);
    expect(extractSecretsToVariables({ auth: { bearerToken: "t" } }, ["auth.bearerToken"], "--", () => {})).toEqual({
      auth: { bearerToken: "{{secret_bearerToken}}" },
    });
  });
});
