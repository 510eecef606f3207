// What the gRPC request page sends and how it shows the answer.

import {
  grpcStreamKindLabel,
  parseGrpcTarget,
  type GrpcRequest,
  type GrpcResult,
  type ReflectionRequest,
} from "../grpc";
import type { RequestSettings } from "../model/settings";

/** An issue that stops a send or marks its outcome. */
export interface SendIssue {
  code: string;
  numericCode: string;
  title: string;
}

export const GRPC_TARGET_INCOMPLETE: SendIssue = {
  code: "GRPC_TARGET_INCOMPLETE",
  numericCode: "2.1.1",
  title: "The gRPC address needs a host, a service and a method.",
};

export const GRPC_STATUS_ERROR: SendIssue = {
  code: "GRPC_STATUS_ERROR",
  numericCode: "2.2.2",
  title: "The server answered with a gRPC error status.",
};

const DEFAULT_TIMEOUT_MS = 30000;
const VARIABLE = /\{\{\s*[\p{L}\p{N}_.$-]+\s*\}\}/gu;

/** The authorization headers of the request's auth settings (a bearer token only, for now). */
function authorizationHeaders(settings: RequestSettings): { name: string; value: string }[] {
  const auth = settings.http.auth;
  const kind = String(auth.mode ?? auth.type ?? auth.kind ?? "").toLowerCase();
  const token = typeof auth.bearerToken === "string" ? auth.bearerToken.trim() : "";
  return kind === "bearer" && token ? [{ name: "authorization", value: `Bearer ${token}` }] : [];
}

/** The call to make, or the issue that stops it. */
export function grpcCallOf(
  address: string,
  settings: RequestSettings,
  messageJson: string,
): { request: GrpcRequest } | { issue: SendIssue } {
  const target = parseGrpcTarget(address, settings);
  if (!target.host || !target.serviceName || !target.methodName) return { issue: GRPC_TARGET_INCOMPLETE };
  const grpc = settings.grpc;
  const metadata = settings.http.headers
    .filter((row) => row.enabled !== false && row.key.trim() !== "")
    .map((row) => ({ name: row.key.trim(), value: row.value }));
  return {
    request: {
      target: target.host,
      serviceName: target.serviceName,
      methodName: target.methodName,
      plaintext: target.plaintext,
      bodyJson: messageJson,
      metadata: [...metadata, ...authorizationHeaders(settings)],
      serviceDefinition: grpc.serviceDefinition,
      useReflection: grpc.useReflection,
      tlsServerName: grpc.tlsServerName,
      emitDefaultValues: grpc.emitDefaultValues,
      maxResponseMessageMb: grpc.maxResponseMessageMb,
      timeoutMs: grpc.timeoutMs > 0 ? grpc.timeoutMs : DEFAULT_TIMEOUT_MS,
      skipTlsVerification: !settings.http.options.validateTlsCertificates,
    },
  };
}

/** The reflection question to ask, or the text that refuses it. */
export function reflectionCallOf(address: string, settings: RequestSettings): { request: ReflectionRequest } | { error: string } {
  const target = parseGrpcTarget(address, settings);
  if (!target.host) return { error: "gRPC target is required before loading server reflection." };
  const unresolved = target.host.match(VARIABLE);
  if (unresolved) return { error: `Missing environment variables for reflection target: ${unresolved.join(", ")}` };
  const grpc = settings.grpc;
  return {
    request: {
      target: target.host,
      timeoutMs: grpc.reflectionTimeoutMs > 0 ? grpc.reflectionTimeoutMs : DEFAULT_TIMEOUT_MS,
      plaintext: target.plaintext,
      skipTlsVerification: !settings.http.options.validateTlsCertificates,
      tlsServerName: grpc.tlsServerName,
    },
  };
}

/** The answer as the page shows it: status line, metadata rows and body text. */
export function grpcAnswerView(result: GrpcResult): {
  ok: boolean;
  statusLine: string;
  rows: { name: string; value: string }[];
  body: string;
} {
  const statusLine =
    (result.status || String(result.statusCode)) + (result.methodType ? ` · ${grpcStreamKindLabel(result.methodType)}` : "");
  const rows = [
    ...result.metadata.map((row) => ({ name: row.name, value: row.value })),
    ...result.trailers.map((row) => ({ name: `trailer:${row.name}`, value: row.value })),
  ];
  let body = result.messageJson;
  if (!body) {
    const error: Record<string, string> = { msg: result.errorMessage || result.status };
    if (result.errorCode) error.code = result.errorCode;
    error.grpc_status = result.errorGrpcStatus || result.status;
    body = JSON.stringify({ error }, null, 2);
  }
  return { ok: result.statusCode === 0, statusLine, rows, body };
}
