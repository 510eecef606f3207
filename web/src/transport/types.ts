/** One request or answer header, in the order it is sent or was received. */
export interface HttpHeader {
  name: string;
  value: string;
}

/** What callers hand to `sendHttpRequest`. */
export interface HttpSendRequest {
  method: string;
  url: string;
  headers: HttpHeader[];
  /** Empty for no body. */
  body: Uint8Array;
  /** 0 lets the route pick its default. */
  timeoutMs: number;
  disableRedirects: boolean;
  skipTlsVerification: boolean;
}

export type SentVia = "local" | "server" | "extension";

/** What `sendHttpRequest` resolves with, whichever route sent the request. */
export interface HttpSendResponse {
  body: Uint8Array;
  durationMs: number;
  headers: HttpHeader[];
  /** Status line text as the route reports it, e.g. "200 OK". */
  status: string;
  statusCode: number;
  /** True when the route cut the body. */
  truncated: boolean;
  sentVia: SentVia;
  /** Extension route only: request headers the browser would not let the extension send. */
  droppedHeaders?: string[];
}

/** The least every answer passing through the cookie, redirect and Digest wrappers must carry. */
export interface SenderAnswer {
  statusCode: number;
  headers: HttpHeader[];
  durationMs: number;
}

/**
 * Sends one request. The optional second argument is the caller's abort signal, passed on unchanged
 * by every wrapper.
 */
export type Sender<Req, Res extends SenderAnswer> = (request: Req, signal?: AbortSignal) => Promise<Res>;

/** Lower-cases A-Z only: header names and protocol tokens are compared without regard to ASCII case. */
export function asciiLower(text: string): string {
  return text.replace(/[A-Z]+/g, (s) => s.toLowerCase());
}

/** Upper-cases a-z only. */
export function asciiUpper(text: string): string {
  return text.replace(/[a-z]+/g, (s) => s.toUpperCase());
}

/** Whether a header is named `lowerName` (given in lower case), in any ASCII case. */
export function isHeader(header: HttpHeader, lowerName: string): boolean {
  return asciiLower(header.name) === lowerName;
}

/** Values of every header named `lowerName` (given in lower case), in order. */
export function headerValues(headers: readonly HttpHeader[], lowerName: string): string[] {
  return headers.filter((h) => isHeader(h, lowerName)).map((h) => h.value);
}
