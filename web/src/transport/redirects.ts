// Redirects followed in the page, one hop at a time, so that every hop passes the cookie jar.

import { mergeCookieHeader } from "./cookies";
import { asciiUpper, headerValues, isHeader, type HttpHeader, type Sender, type SenderAnswer } from "./types";

export const MAX_REDIRECTS = 20;

/** One request on the way: what the follower hands its sender for every hop. */
export interface RedirectHop {
  method: string;
  url: string;
  headers: HttpHeader[];
  body: Uint8Array | string;
}

/** A request given to the follower. */
export interface RedirectRequest extends RedirectHop {
  followRedirects: boolean;
}

/** What the follower needs of a cookie jar. */
export interface HopCookies {
  headerFor(url: string): string;
  storeResponse(url: string, setCookies: readonly string[]): void;
}

export interface RedirectOptions {
  /** The error to throw when more than `limit` redirects would be followed. */
  tooManyRedirects?: (limit: number) => Error;
}

const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);

// Only http and https locations are followed: a redirect to an app's own scheme (an OAuth callback,
// say) or to a file is the answer the user asked for, as when the route follows redirects itself.
function resolve(location: string, base: string): URL | undefined {
  try {
    const url = new URL(location, base);
    return url.protocol === "http:" || url.protocol === "https:" ? url : undefined;
  } catch {
    return undefined;
  }
}

function originOf(url: string): string | undefined {
  try {
    return new URL(url).origin;
  } catch {
    return undefined;
  }
}

/**
 * Wraps a sender of single requests so that every request passes the jar: its Cookie field is the
 * request's own Cookie value merged with the jar's cookies for its URL, and the cookies every answer
 * sets are stored. Put it beneath any wrapper that sends more than once per hop (Digest): each
 * request then carries the cookies the answers before it set.
 */
export function withHopCookies<Res extends SenderAnswer>(send: Sender<RedirectHop, Res>, jar: HopCookies): Sender<RedirectHop, Res> {
  return async (hop, signal) => {
    const own = headerValues(hop.headers, "cookie").join("; ");
    const cookie = mergeCookieHeader(own, jar.headerFor(hop.url));
    const withoutCookie = hop.headers.filter((h) => !isHeader(h, "cookie"));
    const headers = cookie === "" ? withoutCookie : [...withoutCookie, { name: "Cookie", value: cookie }];
    const answer = await send({ ...hop, headers }, signal);
    jar.storeResponse(hop.url, headerValues(answer.headers, "set-cookie"));
    return answer;
  };
}

/**
 * Wraps a sender so that it follows up to 20 redirects itself, one hop at a time. The caller's own
 * Cookie header goes with the first hop only. The answer's `durationMs` is the sum over all hops.
 */
export function withRedirects<Res extends SenderAnswer>(
  send: Sender<RedirectHop, Res>,
  options: RedirectOptions = {},
): Sender<RedirectRequest, Res> {
  return async (request, signal) => {
    let method = request.method;
    let url = request.url;
    let headers = [...request.headers];
    let body = request.body;
    let totalMs = 0;

    for (let hop = 0; ; hop++) {
      const answer = await send({ method, url, headers, body }, signal);
      totalMs += answer.durationMs;

      const location = headerValues(answer.headers, "location")[0];
      const done = () => ({ ...answer, durationMs: totalMs });
      if (!request.followRedirects || !REDIRECT_STATUSES.has(answer.statusCode) || !location) return done();
      if (hop >= MAX_REDIRECTS) {
        throw options.tooManyRedirects?.(MAX_REDIRECTS) ?? new Error(`Stopped after ${MAX_REDIRECTS} redirects.`);
      }
      const next = resolve(location, url);
      if (!next) return done();

      const upper = asciiUpper(method);
      const toGet =
        (answer.statusCode === 303 && upper !== "HEAD") ||
        ((answer.statusCode === 301 || answer.statusCode === 302) && upper === "POST");
      const crossOrigin = next.origin !== originOf(url);
      headers = headers.filter(
        (h) =>
          !isHeader(h, "cookie") &&
          !(toGet && /^content-/i.test(h.name)) &&
          !(crossOrigin && (isHeader(h, "authorization") || isHeader(h, "proxy-authorization"))),
      );
      if (toGet) {
        body = typeof body === "string" ? "" : new Uint8Array(0);
        method = "GET";
      }
      url = next.href;
    }
  };
}

/**
 * Wraps a sender so that it follows up to 20 redirects itself, adding the jar's cookies to every
 * hop and storing the cookies every answer sets. The caller's own Cookie header goes with the
 * first hop only. The answer's `durationMs` is the sum over all hops.
 */
export function withRedirectsAndCookies<Res extends SenderAnswer>(
  send: Sender<RedirectHop, Res>,
  jar: HopCookies,
  options: RedirectOptions = {},
): Sender<RedirectRequest, Res> {
  return withRedirects(withHopCookies(send, jar), options);
}
