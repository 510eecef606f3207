// The records of the gRPC page client. The same objects travel to the host's commands and, as
// request messages, to the cloud server.

import type { HttpHeader } from "../transport/types";

export type { HttpHeader };

/** One gRPC call as the page asks for it. */
export interface GrpcRequest {
  /** host[:port]; a scheme prefix and a path are ignored by both routes. */
  target: string;
  /** Package-qualified service name, e.g. "shop.inventory.Items". */
  serviceName: string;
  methodName: string;
  metadata: HttpHeader[];
  /** The request message as JSON; a JSON array sends one message per element to a client stream. */
  bodyJson: string;
  /** 0 means 30000. */
  timeoutMs: number;
  plaintext: boolean;
  skipTlsVerification: boolean;
  useReflection: boolean;
  /** The .proto text defining the service, used when `useReflection` is off. */
  serviceDefinition: string;
  tlsServerName: string;
  emitDefaultValues: boolean;
  /** Largest response message in MiB; 0 keeps the 4 MiB default. */
  maxResponseMessageMb: number;
}

/** The outcome of a call that was made. A non-zero `statusCode` is a gRPC failure, not a rejection. */
export interface GrpcResult {
  statusCode: number;
  status: string;
  metadata: HttpHeader[];
  trailers: HttpHeader[];
  messageJson: string;
  durationMs: number;
  errorMessage: string;
  /** "unary", "client_streaming", "server_streaming" or "bidirectional_streaming". */
  methodType: string;
  errorGrpcStatus: string;
  /** The cloud server's application error code; always "" from this computer. */
  errorCode: string;
}

export interface ReflectionRequest {
  target: string;
  /** 0 means 30000. */
  timeoutMs: number;
  plaintext: boolean;
  skipTlsVerification: boolean;
  tlsServerName: string;
}

/** One method a server offers, or one found in .proto text. */
export interface ReflectionMethod {
  serviceName: string;
  methodName: string;
  inputType: string;
  outputType: string;
  clientStreaming: boolean;
  serverStreaming: boolean;
}

export type GrpcMethodEntry = ReflectionMethod;

/** A listed service whose descriptors could not be read, and why. */
export interface UnreadableService {
  serviceName: string;
  error: string;
}

export interface ReflectionResult {
  schemaName: string;
  serviceNames: string[];
  methods: ReflectionMethod[];
  /** From this computer only: the listed services left out, each with its error. */
  unreadableServices?: UnreadableService[];
}

export interface GrpcSchemaFromUrl {
  name: string;
  content: string;
}

/** What `parseGrpcTarget` reads of a request's settings document. */
export interface GrpcTargetSettings {
  grpc?: {
    serviceName?: unknown;
    methodName?: unknown;
    plaintext?: unknown;
  } | null;
}

export interface ParsedGrpcTarget {
  host: string;
  serviceName: string;
  methodName: string;
  plaintext: boolean;
  scheme: "grpc" | "grpcs" | "";
}
