// Reading and rewriting gRPC addresses: "[grpc://|grpcs://]host[:port][/service/method]".

import type { GrpcMethodEntry, GrpcTargetSettings, ParsedGrpcTarget } from "./types";

const SCHEME_PREFIX = /^grpcs?:\/\//i;

interface SplitAddress {
  /** The scheme prefix as typed, or "". */
  prefix: string;
  pieces: string[];
}

function splitAddress(address: string): SplitAddress {
  const trimmed = address.trim();
  const prefix = SCHEME_PREFIX.exec(trimmed)?.[0] ?? "";
  const pieces = trimmed
    .slice(prefix.length)
    .split("/")
    .filter((piece) => piece !== "");
  return { prefix, pieces };
}

/** The address without its path: "grpcs://api:8443/shop.Items/Get" gives "grpcs://api:8443". */
export function grpcTargetHost(address: string): string {
  const { prefix, pieces } = splitAddress(address);
  return prefix + (pieces[0] ?? "");
}

/** The address's host with the scheme that matches the TLS switch; "" when there is no host. */
export function withGrpcScheme(address: string, plaintext: boolean): string {
  const host = splitAddress(address).pieces[0] ?? "";
  if (host === "") return "";
  return (plaintext ? "grpc://" : "grpcs://") + host;
}

export function grpcMethodKey(serviceName: string, methodName: string): string {
  return `${serviceName}/${methodName}`;
}

/** Splits "service/method" (leading slashes allowed) at its last "/". */
export function parseServiceMethod(text: string): { serviceName: string; methodName: string } {
  const value = text.trim().replace(/^\/+/, "");
  const slash = value.lastIndexOf("/");
  if (slash < 0) return { serviceName: value, methodName: "" };
  return { serviceName: value.slice(0, slash).trim(), methodName: value.slice(slash + 1).trim() };
}

export function grpcStreamKind(method: Pick<GrpcMethodEntry, "clientStreaming" | "serverStreaming">): string {
  if (method.clientStreaming && method.serverStreaming) return "Bidi stream";
  if (method.clientStreaming) return "Client stream";
  if (method.serverStreaming) return "Server stream";
  return "Unary";
}

const STREAM_KIND_LABELS: Record<string, string> = {
  bidirectional_streaming: "Bidi stream",
  client_streaming: "Client stream",
  server_streaming: "Server stream",
};

/** The label of a call result's `methodType`. */
export function grpcStreamKindLabel(methodType: string): string {
  return Object.hasOwn(STREAM_KIND_LABELS, methodType) ? STREAM_KIND_LABELS[methodType] : "Unary";
}

export function grpcMethodLabel(method: GrpcMethodEntry): string {
  return `${grpcMethodKey(method.serviceName, method.methodName)} (${grpcStreamKind(method)})`;
}

function settingText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/**
 * The host, service, method and TLS choice of a gRPC request. The service and method stored in the
 * settings win over those written in the address; a scheme in the address wins over the settings'
 * plaintext switch.
 */
export function parseGrpcTarget(address: string, settings?: GrpcTargetSettings | null): ParsedGrpcTarget {
  const { prefix, pieces } = splitAddress(address);
  const scheme = prefix === "" ? "" : prefix.toLowerCase().startsWith("grpcs") ? "grpcs" : "grpc";
  const [host = "", ...path] = pieces;

  let addressService = "";
  let addressMethod = "";
  if (path.length >= 2) {
    addressService = path.slice(0, -1).join("/");
    addressMethod = path[path.length - 1];
  } else if (path.length === 1 && path[0].includes(".")) {
    addressService = path[0];
  }

  const grpc = settings?.grpc ?? undefined;
  return {
    host,
    serviceName: settingText(grpc?.serviceName) || addressService.trim(),
    methodName: settingText(grpc?.methodName) || addressMethod.trim(),
    plaintext: scheme === "grpc" ? true : scheme === "grpcs" ? false : grpc?.plaintext === true,
    scheme,
  };
}
