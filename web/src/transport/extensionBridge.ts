// The bridge to the browser extension that sends requests from this browser in the hosted web
// app. Calls and replies are window messages on one channel; a reply counts only when it comes
// from the page's own window and origin and answers the call's id.

import { base64ToBytes, bytesToBase64 } from "./base64";
import type { HttpHeader, HttpSendRequest, HttpSendResponse } from "./types";

export const BRIDGE_CHANNEL = "ombrelan-app-bridge";
export const BRIDGE_PROTOCOL_VERSION = 1;
export const HELLO_TIMEOUT_MS = 800;
export const EXECUTE_EXTRA_MS = 125_000;
export const STATUS_CACHE_MS = 5000;

export class BrowserExtensionError extends Error {
  override readonly name = "BrowserExtensionError";
  /** "unavailable", "internal", or a code the extension sent. */
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

export type ExtensionCall = { kind: "hello" } | { kind: "execute"; request: ExtensionExecuteRequest };

export interface ExtensionExecuteRequest {
  method: string;
  url: string;
  headers: HttpHeader[];
  bodyBase64: string;
  timeoutMs: number;
  followRedirects: boolean;
}

export type ExtensionStatus =
  | { available: false }
  | { available: true; paired: unknown; extensionVersion: unknown; outdated: boolean };

/** The extension's part of an answer: everything but the route it went by. */
export type ExtensionResponse = Omit<HttpSendResponse, "sentVia">;

let callCounter = 0;

function pageOrigin(): string {
  return globalThis.location.origin;
}

/**
 * Posts one call to the extension and resolves with its result, or rejects with a
 * `BrowserExtensionError` when the extension reports a failure or does not answer in time.
 */
export function callExtension(call: ExtensionCall, timeoutMs: number, target: Window = window): Promise<unknown> {
  const id = `om-${Date.now().toString(36)}-${++callCounter}`;
  const origin = pageOrigin();
  return new Promise((resolve, reject) => {
    const onMessage = (event: MessageEvent) => {
      if (event.source !== target || event.origin !== origin) return;
      const data: unknown = event.data;
      if (typeof data !== "object" || data === null) return;
      const reply = data as { channel?: unknown; direction?: unknown; id?: unknown; ok?: unknown; result?: unknown; error?: unknown };
      if (reply.channel !== BRIDGE_CHANNEL || reply.direction !== "to-page" || reply.id !== id) return;
      finish();
      if (reply.ok === true) {
        resolve(reply.result);
        return;
      }
      const error = (typeof reply.error === "object" && reply.error !== null ? reply.error : {}) as {
        code?: unknown;
        message?: unknown;
      };
      reject(
        new BrowserExtensionError(
          typeof error.code === "string" && error.code ? error.code : "internal",
          typeof error.message === "string" && error.message ? error.message : "The browser extension could not send the request.",
        ),
      );
    };
    const timer = setTimeout(() => {
      finish();
      reject(new BrowserExtensionError("unavailable", "The Ombrelan browser extension did not answer."));
    }, timeoutMs);
    const finish = () => {
      clearTimeout(timer);
      target.removeEventListener("message", onMessage);
    };
    target.addEventListener("message", onMessage);
    try {
      target.postMessage({ channel: BRIDGE_CHANNEL, direction: "to-extension", id, call }, origin);
    } catch {
      // A page without an origin of its own ("null") cannot address the extension.
      finish();
      reject(new BrowserExtensionError("unavailable", "The Ombrelan browser extension did not answer."));
    }
  });
}

interface StatusCache {
  started: number;
  promise: Promise<ExtensionStatus>;
  /** Set once the promise settles: whether its answer said available. */
  available: boolean;
}

let statusCache: StatusCache | undefined;

/** Makes the next status check ask the extension again. */
export function forgetExtensionStatus(): void {
  statusCache = undefined;
}

export interface CheckExtensionOptions {
  /** Ask again even when a recent answer is cached. */
  force?: boolean;
  /** The window to talk to; default the page's window. */
  target?: Window;
}

/**
 * Whether the extension is there. A found extension stays cached until a request through it
 * succeeds or a forced check runs; an absent one is asked again after 5 seconds. Never rejects.
 */
export function checkBrowserExtension(options: CheckExtensionOptions = {}): Promise<ExtensionStatus> {
  const target = options.target ?? (typeof window === "undefined" ? undefined : window);
  if (!target) return Promise.resolve({ available: false });
  const now = Date.now();
  if (!options.force && statusCache && (statusCache.available || now - statusCache.started < STATUS_CACHE_MS)) {
    return statusCache.promise;
  }
  const promise = callExtension({ kind: "hello" }, HELLO_TIMEOUT_MS, target).then(
    (result): ExtensionStatus => {
      const hello = (typeof result === "object" && result !== null ? result : {}) as Record<string, unknown>;
      return {
        available: true,
        paired: hello.paired,
        extensionVersion: hello.extensionVersion,
        // An extension that names no protocol version predates version 1.
        outdated: !(Number(hello.version) >= BRIDGE_PROTOCOL_VERSION),
      };
    },
    (): ExtensionStatus => ({ available: false }),
  );
  const entry: StatusCache = { started: now, promise, available: false };
  statusCache = entry;
  void promise.then((status) => {
    if (statusCache === entry) entry.available = status.available;
  });
  return promise;
}

function headerList(value: unknown): HttpHeader[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((h): h is { name: unknown; value: unknown } => typeof h === "object" && h !== null)
    .map((h) => ({ name: String(h.name ?? ""), value: String(h.value ?? "") }));
}

/** Sends the request from this browser through the extension. */
export async function executeViaExtension(request: HttpSendRequest, target: Window = window): Promise<ExtensionResponse> {
  const result = await callExtension(
    {
      kind: "execute",
      request: {
        method: request.method,
        url: request.url,
        headers: request.headers,
        bodyBase64: bytesToBase64(request.body),
        timeoutMs: request.timeoutMs,
        followRedirects: !request.disableRedirects,
      },
    },
    request.timeoutMs + EXECUTE_EXTRA_MS,
    target,
  );
  forgetExtensionStatus();
  const r = (typeof result === "object" && result !== null ? result : {}) as Record<string, unknown>;
  const response: ExtensionResponse = {
    body: base64ToBytes(typeof r.bodyBase64 === "string" ? r.bodyBase64 : ""),
    durationMs: Number(r.durationMs) || 0,
    headers: headerList(r.headers),
    status: String(r.status ?? ""),
    statusCode: Number(r.statusCode) || 0,
    truncated: r.truncated === true,
  };
  if (Array.isArray(r.droppedHeaders)) response.droppedHeaders = r.droppedHeaders.map(String);
  return response;
}
