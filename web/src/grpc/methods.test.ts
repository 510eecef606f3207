import { describe, expect, it } from "vitest";
import { grpcMethodLabel } from "./address";
import { grpcMethodsFromProto, mergeGrpcMethods } from "./methods";
import type { GrpcMethodEntry } from "./types";

const entry = (serviceName: string, methodName: string, more: Partial<GrpcMethodEntry> = {}): GrpcMethodEntry => ({
  serviceName,
  methodName,
  inputType: "",
  outputType: "",
  clientStreaming: false,
  serverStreaming: false,
  ...more,
});

describe("grpcMethodsFromProto", () => {
  it("reads streaming flags, qualifies services with the package and keeps types as written", () => {
    const proto = `
      syntax = "proto3";
      package shop.inventory;
      service Items {
        rpc Get ( GetRequest ) returns ( Item );
        rpc Watch (stream Query) returns (stream Event);
        rpc Upload(stream google.protobuf.Any)returns(Ack);
        rpc Tail (Query) returns (stream  Event);
      }
      service Admin { rpc Reset(Empty) returns (Empty); }`;
    expect(grpcMethodsFromProto(proto)).toEqual([
      entry("shop.inventory.Items", "Get", { inputType: "GetRequest", outputType: "Item" }),
      entry("shop.inventory.Items", "Watch", { inputType: "Query", outputType: "Event", clientStreaming: true, serverStreaming: true }),
      entry("shop.inventory.Items", "Upload", { inputType: "google.protobuf.Any", outputType: "Ack", clientStreaming: true }),
      entry("shop.inventory.Items", "Tail", { inputType: "Query", outputType: "Event", serverStreaming: true }),
      entry("shop.inventory.Admin", "Reset", { inputType: "Empty", outputType: "Empty" }),
    ]);
  });

  it("has the known limits of a text scan", () => {
    const proto = `
      service Greeter {
        rpc Hello (Req) returns (Res) { option deprecated = true; }
        rpc Lost (Req) returns (Res);
      }
      service Other { rpc Dotted (.pkg.Req) returns (Res); rpc streamer(streamX) returns (Res); }`;
    expect(grpcMethodsFromProto(proto).map((m) => `${m.serviceName}/${m.methodName}:${m.inputType}`)).toEqual([
      "Greeter/Hello:Req",
      "Other/streamer:streamX",
    ]);
    expect(grpcMethodsFromProto("")).toEqual([]);
    expect(grpcMethodsFromProto("service Open { rpc A (B) returns (C);")).toEqual([]);
  });
});

describe("mergeGrpcMethods", () => {
  const proto = "package shop.inventory; service Items { rpc Get (Q) returns (R); rpc List (Q) returns (stream R); }";

  it("keeps the reflected entry of a method both lists hold, then the text's others", () => {
    const reflected = [entry("shop.inventory.Items", "Get", { inputType: "shop.inventory.Q", outputType: "shop.inventory.R" })];
    expect(mergeGrpcMethods(reflected, proto, "shop.inventory.Items", "Get")).toEqual([
      reflected[0],
      entry("shop.inventory.Items", "List", { inputType: "Q", outputType: "R", serverStreaming: true }),
    ]);
  });

  it("puts a selected method that neither list holds first", () => {
    const merged = mergeGrpcMethods([], proto, "shop.inventory.Other", "Get");
    expect(merged.map(grpcMethodLabel)).toEqual([
      "shop.inventory.Other/Get (Unary)",
      "shop.inventory.Items/Get (Unary)",
      "shop.inventory.Items/List (Server stream)",
    ]);
    expect(mergeGrpcMethods([], "", "shop.inventory.Other", "")).toEqual([]);
  });

  it("drops entries without a name, after they have claimed their key", () => {
    const reflected = [entry("", "Get"), entry("a", "b"), entry("", "Get", { inputType: "X" }), entry("a", "")];
    expect(mergeGrpcMethods(reflected, "", "", "")).toEqual([entry("a", "b")]);
  });
});
