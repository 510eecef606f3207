import { describe, expect, it } from "vitest";
import {
  grpcMethodLabel,
  grpcStreamKind,
  grpcStreamKindLabel,
  grpcTargetHost,
  parseGrpcTarget,
  parseServiceMethod,
  withGrpcScheme,
} from "./address";

describe("grpcTargetHost and withGrpcScheme", () => {
  it.each([
    ["grpcs://api:8443/shop.Items/Get", "grpcs://api:8443"],
    ["  GRPC://api:1//x  ", "GRPC://api:1"],
    ["api:443/shop.Items", "api:443"],
    ["grpc://", "grpc://"],
    ["", ""],
  ])("host of %j is %j", (address, host) => {
    expect(grpcTargetHost(address)).toBe(host);
  });

  it.each([
    ["grpcs://api:443/x", true, "grpc://api:443"],
    ["Grpc://api:443", false, "grpcs://api:443"],
    ["api", true, "grpc://api"],
    ["", true, ""],
    ["grpc:///", false, ""],
  ])("withGrpcScheme(%j, %j) is %j", (address, plaintext, expected) => {
    expect(withGrpcScheme(address, plaintext)).toBe(expected);
  });
});

describe("parseServiceMethod", () => {
  it.each([
    ["/shop.inventory.Items/Get", "shop.inventory.Items", "Get"],
    ["shop.inventory.Items", "shop.inventory.Items", ""],
    [" //a/b / Get ", "a/b", "Get"],
    ["  ", "", ""],
  ])("%j", (text, serviceName, methodName) => {
    expect(parseServiceMethod(text)).toEqual({ serviceName, methodName });
  });
});

describe("stream kinds and labels", () => {
  it("names each combination of streaming flags and method type", () => {
    const kinds = [
      [false, false],
      [true, false],
      [false, true],
      [true, true],
    ].map(([clientStreaming, serverStreaming]) => grpcStreamKind({ clientStreaming, serverStreaming }));
    expect(kinds).toEqual(["Unary", "Client stream", "Server stream", "Bidi stream"]);
    expect(
      ["unary", "client_streaming", "server_streaming", "bidirectional_streaming", "", "toString"].map(grpcStreamKindLabel),
    ).toEqual(["Unary", "Client stream", "Server stream", "Bidi stream", "Unary", "Unary"]);
    expect(
      grpcMethodLabel({
        serviceName: "shop.Items",
        methodName: "Watch",
        inputType: "",
        outputType: "",
        clientStreaming: false,
        serverStreaming: true,
      }),
    ).toBe("shop.Items/Watch (Server stream)");
  });
});

describe("parseGrpcTarget", () => {
  const none = { grpc: { serviceName: "", methodName: "", plaintext: false } };
  const plain = { grpc: { serviceName: "", methodName: "", plaintext: true } };

  it.each([
    [
      "grpc://localhost:50051/shop.inventory.Items/Get",
      none,
      { host: "localhost:50051", serviceName: "shop.inventory.Items", methodName: "Get", plaintext: true, scheme: "grpc" },
    ],
    [
      " GRPCS://api:443/a/b/Get ",
      plain,
      { host: "api:443", serviceName: "a/b", methodName: "Get", plaintext: false, scheme: "grpcs" },
    ],
    ["api:443/shop.inventory.Items", plain, { host: "api:443", serviceName: "shop.inventory.Items", methodName: "", plaintext: true, scheme: "" }],
    ["api:443/Get", none, { host: "api:443", serviceName: "", methodName: "", plaintext: false, scheme: "" }],
    ["", undefined, { host: "", serviceName: "", methodName: "", plaintext: false, scheme: "" }],
  ])("%j", (address, settings, expected) => {
    expect(parseGrpcTarget(address, settings)).toEqual(expected);
  });

  it("prefers the settings' service and method over the address", () => {
    const settings = { grpc: { serviceName: " demo.Greeter ", methodName: "Hello", plaintext: false } };
    expect(parseGrpcTarget("grpc://h:1/shop.Items/Get", settings)).toMatchObject({
      serviceName: "demo.Greeter",
      methodName: "Hello",
      plaintext: true,
    });
  });

  it("tolerates a settings document of the wrong shape", () => {
    const odd = { grpc: { serviceName: 7, methodName: null, plaintext: "yes" } };
    expect(parseGrpcTarget("h:1/shop.Items/Get", odd)).toEqual({
      host: "h:1",
      serviceName: "shop.Items",
      methodName: "Get",
      plaintext: false,
      scheme: "",
    });
    expect(parseGrpcTarget("h:1", { grpc: null }).plaintext).toBe(false);
  });
});
