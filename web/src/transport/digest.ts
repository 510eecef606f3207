// HTTP Digest authentication (RFC 7616, and RFC 2617's forms): one challenge answered once.

import { md5Hex, toHex } from "./md5";
import { asciiLower, asciiUpper, headerValues, isHeader, type HttpHeader, type Sender, type SenderAnswer } from "./types";

export type DigestAlgorithm = "MD5" | "MD5-SESS" | "SHA-256" | "SHA-256-SESS";
export type DigestQop = "" | "auth" | "auth-int";

export interface DigestChallenge {
  /** "" when the server sent none. */
  realm: string;
  nonce: string;
  /** Only when the server sent one. */
  opaque?: string;
  algorithm: DigestAlgorithm;
  qop: DigestQop;
  userhash: boolean;
}

export interface DigestCredentials {
  username: string;
  password: string;
}

const ALGORITHMS: readonly string[] = ["MD5", "MD5-SESS", "SHA-256", "SHA-256-SESS"];

// Sticky patterns for the challenge scanner; each matches at one position only.
const SCHEME = /[ \t]*([A-Za-z0-9_-]+)/y;
const SCHEME_END = /[ \t]+[A-Za-z0-9_-]+[ \t]*=|[ \t]*(?:,|$)/y;
const PARAM = /[ \t]*,?[ \t]*([A-Za-z0-9_-]+)[ \t]*=[ \t]*(?:"((?:[^"\\]|\\[\s\S])*)"|([^\s,]+))/y;

interface RawChallenge {
  scheme: string;
  params: Map<string, string>;
}

/** Every challenge of one WWW-Authenticate value, in order. */
function scanChallenges(value: string): RawChallenge[] {
  const found: RawChallenge[] = [];
  let pos = 0;
  while (pos <= value.length) {
    SCHEME.lastIndex = pos;
    const scheme = SCHEME.exec(value);
    if (scheme) {
      SCHEME_END.lastIndex = SCHEME.lastIndex;
      if (SCHEME_END.test(value)) {
        const params = new Map<string, string>();
        let at = SCHEME.lastIndex;
        for (;;) {
          PARAM.lastIndex = at;
          const param = PARAM.exec(value);
          if (!param) break;
          const text = param[2] !== undefined ? param[2].replace(/\\([\s\S])/g, "$1") : param[3];
          params.set(asciiLower(param[1]), text);
          at = PARAM.lastIndex;
        }
        found.push({ scheme: scheme[1], params });
        pos = at;
      }
    }
    // The next challenge can only begin after a comma.
    const comma = value.indexOf(",", pos);
    if (comma < 0) break;
    pos = comma + 1;
  }
  return found;
}

function usable(raw: RawChallenge): DigestChallenge | undefined {
  if (asciiLower(raw.scheme) !== "digest") return undefined;
  const nonce = raw.params.get("nonce");
  if (!nonce) return undefined;
  const algorithm = asciiUpper(raw.params.get("algorithm") ?? "MD5");
  if (!ALGORITHMS.includes(algorithm)) return undefined;
  const offered = (raw.params.get("qop") ?? "")
    .split(",")
    .map((q) => asciiLower(q.trim()))
    .filter((q) => q !== "");
  let qop: DigestQop;
  if (offered.length === 0) qop = "";
  else if (offered.includes("auth")) qop = "auth";
  else if (offered.includes("auth-int")) qop = "auth-int";
  else return undefined;
  const challenge: DigestChallenge = {
    realm: raw.params.get("realm") ?? "",
    nonce,
    algorithm: algorithm as DigestAlgorithm,
    qop,
    userhash: asciiLower(raw.params.get("userhash") ?? "") === "true",
  };
  const opaque = raw.params.get("opaque");
  if (opaque !== undefined) challenge.opaque = opaque;
  return challenge;
}

/** The first Digest challenge of the answer's WWW-Authenticate fields that this client can answer. */
export function parseDigestChallenge(headers: readonly HttpHeader[]): DigestChallenge | undefined {
  for (const value of headerValues(headers, "www-authenticate")) {
    for (const raw of scanChallenges(value)) {
      const challenge = usable(raw);
      if (challenge) return challenge;
    }
  }
  return undefined;
}

/** Lower-case hexadecimal SHA-256 (algorithms beginning "SHA-256") or MD5 (all others). */
export async function digestHash(algorithm: string, data: string | Uint8Array): Promise<string> {
  const bytes = typeof data === "string" ? new TextEncoder().encode(data) : data;
  if (algorithm.startsWith("SHA-256")) {
    return toHex(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>)));
  }
  return md5Hex(bytes);
}

function quoted(text: string): string {
  return '"' + text.replace(/["\\]/g, "\\$&") + '"';
}

/** The Authorization value answering `challenge` for one request. */
export async function digestAuthorization(
  challenge: DigestChallenge,
  credentials: DigestCredentials,
  method: string,
  uri: string,
  cnonce: string,
  nonceCount = 1,
  body?: string | Uint8Array,
): Promise<string> {
  const H = (data: string | Uint8Array) => digestHash(challenge.algorithm, data);
  const { username, password } = credentials;
  const { realm, nonce, qop } = challenge;
  const nc = nonceCount.toString(16).padStart(8, "0");

  let ha1 = await H(`${username}:${realm}:${password}`);
  if (challenge.algorithm.endsWith("-SESS")) ha1 = await H(`${ha1}:${nonce}:${cnonce}`);
  const ha2 = qop === "auth-int" ? await H(`${method}:${uri}:${await H(body ?? "")}`) : await H(`${method}:${uri}`);
  const response = qop ? await H(`${ha1}:${nonce}:${nc}:${cnonce}:${qop}:${ha2}`) : await H(`${ha1}:${nonce}:${ha2}`);
  const user = challenge.userhash ? await H(`${username}:${realm}`) : username;
  const algorithm = challenge.algorithm.replace("-SESS", "-sess");

  const items = [
    `username=${quoted(user)}`,
    `realm=${quoted(realm)}`,
    `nonce=${quoted(nonce)}`,
    `uri=${quoted(uri)}`,
    `algorithm=${algorithm}`,
    `response=${quoted(response)}`,
  ];
  if (challenge.opaque !== undefined) items.push(`opaque=${quoted(challenge.opaque)}`);
  if (qop) items.push(`qop=${qop}`, `nc=${nc}`, `cnonce=${quoted(cnonce)}`);
  if (challenge.userhash) items.push("userhash=true");
  return "Digest " + items.join(", ");
}

/** 16 random bytes as 32 lower-case hexadecimal digits. */
function randomClientNonce(): string {
  return toHex(crypto.getRandomValues(new Uint8Array(16)));
}

/** The path and query of a request URL: the `uri` a Digest answer names. */
function requestUri(url: string): string {
  try {
    const parsed = new URL(url);
    return (parsed.pathname || "/") + parsed.search;
  } catch {
    return url;
  }
}

function originOf(url: string): string | undefined {
  try {
    return new URL(url).origin;
  } catch {
    return undefined;
  }
}

export interface DigestRequest {
  method: string;
  url: string;
  headers: HttpHeader[];
}

export interface DigestOptions<Req> {
  /** The client nonce to use; default 16 random bytes. */
  cnonce?: () => string;
  /** The body hashed for qop "auth-int". */
  body?: (request: Req) => string | Uint8Array | undefined;
  /**
   * Answer challenges only from this origin (the origin of the request the user gave the
   * credentials for); a 401 from any other origin is returned as it is.
   */
  origin?: string;
}

/**
 * Wraps a sender so that a 401 with a usable Digest challenge is answered once with `credentials`.
 * The caller's own Authorization headers are never sent.
 */
export function withDigestAuth<Req extends DigestRequest, Res extends SenderAnswer>(
  send: Sender<Req, Res>,
  credentials: DigestCredentials,
  options: DigestOptions<Req> = {},
): Sender<Req, Res> {
  return async (request, signal) => {
    const bare = { ...request, headers: request.headers.filter((h) => !isHeader(h, "authorization")) };
    const first = await send(bare, signal);
    if (first.statusCode !== 401) return first;
    if (options.origin !== undefined && originOf(request.url) !== options.origin) return first;
    const challenge = parseDigestChallenge(first.headers);
    if (!challenge) return first;

    const value = await digestAuthorization(
      challenge,
      credentials,
      asciiUpper(request.method),
      requestUri(request.url),
      options.cnonce ? options.cnonce() : randomClientNonce(),
      1,
      challenge.qop === "auth-int" ? options.body?.(request) : undefined,
    );
    const second = await send({ ...bare, headers: [...bare.headers, { name: "Authorization", value }] }, signal);
    return { ...second, durationMs: first.durationMs + second.durationMs };
  };
}
