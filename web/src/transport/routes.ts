// The two routes that do not go through the browser extension: this computer (the host's
// `execute_http` command) and the cloud server (`ExecuteHttpRequest`).

import { ombrelanClient } from "../api/apiClient";
import type { OmbrelanClient } from "../api/clients";
import { invoke } from "../shell/bridge";
import { base64ToBytes, bytesToBase64 } from "./base64";
import type { HttpHeader, HttpSendRequest, HttpSendResponse } from "./types";

/** Calls a host command with its arguments; rejects with the command's error text. */
export type InvokeCommand = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/** The host's answer to `execute_http`. */
export interface IpcHttpResponse {
  statusCode: number;
  status: string;
  headers: HttpHeader[];
  bodyBase64: string;
  durationMs: number;
  truncated: boolean;
}

export function fromIpcResponse(response: IpcHttpResponse): Omit<HttpSendResponse, "sentVia"> {
  return {
    body: base64ToBytes(response.bodyBase64),
    durationMs: response.durationMs,
    headers: response.headers,
    status: response.status,
    statusCode: response.statusCode,
    truncated: response.truncated,
  };
}

/**
 * Sends the request from this computer through the host. The fields go as they are: the host
 * trims, upper-cases and defaults them. A rejection (the host's text) reaches the caller unchanged.
 */
export async function executeHttpLocalWith(invoke: InvokeCommand, request: HttpSendRequest): Promise<HttpSendResponse> {
  const result = (await invoke("execute_http", {
    request: {
      bodyBase64: bytesToBase64(request.body),
      disableRedirects: request.disableRedirects,
      headers: request.headers,
      method: request.method,
      skipTlsVerification: request.skipTlsVerification,
      timeoutMs: request.timeoutMs,
      url: request.url,
    },
  })) as IpcHttpResponse;
  return { ...fromIpcResponse(result), sentVia: "local" };
}

/** The local route: `execute_http` through the desktop shell's bridge. */
export function executeHttpLocal(request: HttpSendRequest): Promise<HttpSendResponse> {
  return executeHttpLocalWith(invoke, request);
}

export type ExecuteHttpClient = Pick<OmbrelanClient, "executeHttpRequest">;

/** Has the cloud server send the request. Failures are the transport's errors, unchanged. */
export async function executeViaServerWith(client: ExecuteHttpClient, request: HttpSendRequest): Promise<HttpSendResponse> {
  const answer = await client.executeHttpRequest({
    method: request.method,
    url: request.url,
    headers: request.headers.map(({ name, value }) => ({ name, value })),
    body: request.body,
    timeoutMs: request.timeoutMs,
    skipTlsVerification: request.skipTlsVerification,
    disableRedirects: request.disableRedirects,
  });
  return {
    body: answer.body,
    durationMs: Number(answer.durationMs),
    headers: answer.headers.map(({ name, value }) => ({ name, value })),
    status: answer.status,
    statusCode: Number(answer.statusCode),
    truncated: false,
    sentVia: "server",
  };
}

/** The server route over the shared cloud transport. */
export function executeViaServer(request: HttpSendRequest): Promise<HttpSendResponse> {
  return executeViaServerWith(ombrelanClient, request);
}
