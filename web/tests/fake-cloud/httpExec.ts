// Sends one HTTP request for the fake cloud's ExecuteHttpRequest, the way the hosted server does:
// HTTP/1.1, redirects followed up to 10 unless turned off, certificate checks unless skipped.
import http from "node:http";
import https from "node:https";
import type { MessageInitShape } from "@bufbuild/protobuf";
import type {
  ExecuteHttpRequestRequest,
  ExecuteHttpRequestResponseSchema,
} from "../../src/gen/ombrelan/v1/ombrelan_pb";

const MAX_REDIRECTS = 10;
const DEFAULT_TIMEOUT_MS = 30_000;
const MAX_BODY_BYTES = 20 * 1024 * 1024;

/** True when the URL's host is on this computer or in a private or link-local network. */
export function isPrivateHost(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase().replace(/^\[|\]$/g, "");
  } catch {
    return false;
  }
  if (host === "localhost" || host.endsWith(".localhost") || host === "::1" || host === "::") return true;
  const v4 = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(host);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    return a === 127 || a === 10 || a === 0 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  }
  return /^f[cd][0-9a-f]{0,2}:/.test(host) || /^fe[89ab][0-9a-f]?:/.test(host);
}

interface Hop {
  statusCode: number;
  statusMessage: string;
  rawHeaders: string[];
  body: Buffer;
  location?: string;
}

function sendOnce(url: URL, req: ExecuteHttpRequestRequest, method: string, body: Uint8Array, deadline: number): Promise<Hop> {
  return new Promise((resolve, reject) => {
    const client = url.protocol === "https:" ? https : url.protocol === "http:" ? http : undefined;
    if (!client) {
      reject(new Error(`unsupported scheme "${url.protocol}"`));
      return;
    }
    // Repeated names become one entry with several values; Node adds Host and Content-Length.
    const headers: Record<string, string[]> = {};
    for (const h of req.headers) {
      const name = h.name.trim();
      if (name) (headers[name] ??= []).push(h.value);
    }
    const outgoing = client.request(url, {
      method,
      headers,
      rejectUnauthorized: !req.skipTlsVerification,
      timeout: Math.max(1, deadline - Date.now()),
    });
    outgoing.on("timeout", () => outgoing.destroy(new Error("the request timed out")));
    outgoing.on("error", reject);
    outgoing.on("response", (response) => {
      const chunks: Buffer[] = [];
      let size = 0;
      response.on("data", (chunk: Buffer) => {
        size += chunk.length;
        if (size > MAX_BODY_BYTES) response.destroy(new Error("the response body is too large"));
        else chunks.push(chunk);
      });
      response.on("error", reject);
      response.on("end", () =>
        resolve({
          statusCode: response.statusCode ?? 0,
          statusMessage: response.statusMessage ?? "",
          rawHeaders: response.rawHeaders,
          body: Buffer.concat(chunks),
          location: response.headers.location,
        }),
      );
    });
    outgoing.end(body.length ? Buffer.from(body) : undefined);
  });
}

export async function executeHttp(
  req: ExecuteHttpRequestRequest,
): Promise<MessageInitShape<typeof ExecuteHttpRequestResponseSchema>> {
  const started = Date.now();
  const deadline = started + (req.timeoutMs > 0 ? req.timeoutMs : DEFAULT_TIMEOUT_MS);
  let url = new URL(req.url.trim());
  let method = (req.method.trim() || "GET").toUpperCase();
  let body = req.body;
  for (let redirects = 0; ; redirects++) {
    const hop = await sendOnce(url, req, method, body, deadline);
    const isRedirect = hop.location !== undefined && [301, 302, 303, 307, 308].includes(hop.statusCode);
    if (!isRedirect || req.disableRedirects) {
      const headers = [];
      for (let i = 0; i + 1 < hop.rawHeaders.length; i += 2) headers.push({ name: hop.rawHeaders[i], value: hop.rawHeaders[i + 1] });
      return {
        statusCode: hop.statusCode,
        status: `${hop.statusCode} ${hop.statusMessage}`.trim(),
        headers,
        body: new Uint8Array(hop.body),
        durationMs: BigInt(Date.now() - started),
      };
    }
    if (redirects >= MAX_REDIRECTS) throw new Error("too many redirects");
    url = new URL(hop.location!, url);
    if (hop.statusCode === 303 || ((hop.statusCode === 301 || hop.statusCode === 302) && method === "POST")) {
      method = "GET";
      body = new Uint8Array();
    }
  }
}
