// The three calls of the gRPC page: run a call, inspect a server by reflection and fetch .proto
// text from a URL. Each goes to this computer (the host's commands, or an HTTP GET) inside the
// desktop shell unless the user sends through the server, and to the cloud server otherwise.

import { ombrelanClient } from "../api/apiClient";
import type { OmbrelanClient } from "../api/clients";
import { invoke, isDesktopApp } from "../shell/bridge";
import type { InvokeCommand } from "../transport/routes";
import { sendHttpRequest } from "../transport/send";
import { getDesktopSendVia, resolveDesktopSendRoute } from "../transport/sendPreferences";
import type { HttpSendRequest, HttpSendResponse } from "../transport/types";
import type {
  GrpcRequest,
  GrpcResult,
  GrpcSchemaFromUrl,
  HttpHeader,
  ReflectionMethod,
  ReflectionRequest,
  ReflectionResult,
} from "./types";

/** True when gRPC work runs on this computer: inside the desktop shell, unless sends go through the server. */
export function isLocalGrpcRoute(): boolean {
  return resolveDesktopSendRoute(isDesktopApp(), getDesktopSendVia()) === "local";
}

/** The routes of the two gRPC calls; a test or another caller may pass its own. */
export interface GrpcBackend {
  isLocal(): boolean;
  localExecute(request: GrpcRequest): Promise<GrpcResult>;
  localInspect(request: ReflectionRequest): Promise<ReflectionResult>;
  serverExecute(request: GrpcRequest): Promise<GrpcResult>;
  serverInspect(request: ReflectionRequest): Promise<ReflectionResult>;
}

export type GrpcCloudClient = Pick<OmbrelanClient, "executeGrpcRequest" | "inspectGrpcReflection" | "loadGrpcSchemaFromUrl">;

export interface GrpcBackendParts {
  isLocal: () => boolean;
  invoke: InvokeCommand;
  client: GrpcCloudClient;
}

function headers(list: readonly HttpHeader[]): HttpHeader[] {
  return list.map(({ name, value }) => ({ name, value }));
}

function method(entry: ReflectionMethod): ReflectionMethod {
  const { serviceName, methodName, inputType, outputType, clientStreaming, serverStreaming } = entry;
  return { serviceName, methodName, inputType, outputType, clientStreaming, serverStreaming };
}

/** A backend made of the given route decision, host bridge and cloud client. Failures pass through. */
export function createGrpcBackend(parts: GrpcBackendParts): GrpcBackend {
  return {
    isLocal: () => parts.isLocal(),
    async localExecute(request) {
      const result = (await parts.invoke("execute_grpc", { request })) as Omit<GrpcResult, "errorCode">;
      return { ...result, errorCode: "" };
    },
    async localInspect(request) {
      return (await parts.invoke("inspect_grpc_reflection", { request })) as ReflectionResult;
    },
    async serverExecute(request) {
      const answer = await parts.client.executeGrpcRequest(request);
      return {
        durationMs: Number(answer.durationMs),
        errorCode: answer.errorCode,
        errorGrpcStatus: answer.errorGrpcStatus,
        errorMessage: answer.errorMessage,
        messageJson: answer.messageJson,
        metadata: headers(answer.metadata),
        trailers: headers(answer.trailers),
        methodType: answer.methodType,
        status: answer.status,
        statusCode: Number(answer.statusCode),
      };
    },
    async serverInspect(request) {
      const answer = await parts.client.inspectGrpcReflection(request);
      return { methods: answer.methods.map(method), schemaName: answer.schemaName, serviceNames: [...answer.serviceNames] };
    },
  };
}

export const defaultGrpcBackend: GrpcBackend = createGrpcBackend({
  isLocal: isLocalGrpcRoute,
  invoke,
  client: ombrelanClient,
});

/** Runs one gRPC call. Rejects with the host's text or the cloud error when the call could not be made. */
export function executeGrpc(request: GrpcRequest, backend: GrpcBackend = defaultGrpcBackend): Promise<GrpcResult> {
  return backend.isLocal() ? backend.localExecute(request) : backend.serverExecute(request);
}

/** Lists a server's services and methods through its reflection service. */
export function inspectGrpcReflection(
  request: ReflectionRequest,
  backend: GrpcBackend = defaultGrpcBackend,
): Promise<ReflectionResult> {
  return backend.isLocal() ? backend.localInspect(request) : backend.serverInspect(request);
}

export const REFLECTION_UNAVAILABLE_HINT =
  "Reflection inspection is not available on the running backend yet. Restart/rebuild the backend so the new InspectGrpcReflection endpoint is registered.";

/** The text to show for a failed reflection inspection. */
export function reflectionErrorHint(error: string): string {
  return /unimplemented|http 404/i.test(error) ? REFLECTION_UNAVAILABLE_HINT : error;
}

/** The file name at the end of the URL's path, else its host and port. */
export function schemaNameFromUrl(url: URL): string {
  const last = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  return last !== "" ? last : url.host;
}

export const SCHEMA_ACCEPT = "text/plain, application/protobuf, application/octet-stream;q=0.8, */*;q=0.5";

export interface SchemaFromUrlParts {
  isLocal: () => boolean;
  send: (request: HttpSendRequest) => Promise<HttpSendResponse>;
  client: Pick<GrpcCloudClient, "loadGrpcSchemaFromUrl">;
}

const defaultSchemaFromUrlParts: SchemaFromUrlParts = {
  isLocal: isLocalGrpcRoute,
  send: (request) => sendHttpRequest(request),
  client: ombrelanClient,
};

/** Fetches the text of a .proto file over HTTP or HTTPS, from this computer or through the server. */
export async function loadGrpcSchemaFromUrl(
  { url }: { url: string },
  parts: SchemaFromUrlParts = defaultSchemaFromUrlParts,
): Promise<GrpcSchemaFromUrl> {
  if (!parts.isLocal()) {
    const answer = await parts.client.loadGrpcSchemaFromUrl({ url });
    return { content: answer.content, name: answer.name };
  }
  const parsed = new URL(url.trim());
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
    throw new Error("grpc schema url must use http or https");
  }
  const response = await parts.send({
    method: "GET",
    url: parsed.href,
    headers: [{ name: "Accept", value: SCHEMA_ACCEPT }],
    body: new Uint8Array(0),
    timeoutMs: 30000,
    disableRedirects: false,
    skipTlsVerification: false,
  });
  if (response.statusCode < 200 || response.statusCode >= 300) {
    throw new Error(`fetch grpc schema: ${response.status}`);
  }
  if (response.truncated) throw new Error("grpc schema is too large");
  return { content: new TextDecoder().decode(response.body), name: schemaNameFromUrl(parsed) };
}
