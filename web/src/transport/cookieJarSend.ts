// The request editor's send: the workspace's cookie jar, redirects followed hop by hop so every hop
// passes the jar, and Digest authentication when the request has credentials for it.

import { getCookieJar, isCookieJarEnabled } from "./cookieJars";
import { withDigestAuth, type DigestCredentials } from "./digest";
import { withHopCookies, withRedirects, type HopCookies, type RedirectHop } from "./redirects";
import { sendHttpRequest } from "./send";
import type { HttpHeader, HttpSendRequest, HttpSendResponse, Sender } from "./types";

export interface CookieJarSendOptions {
  /** Credentials for answering a Digest challenge of the request's origin. */
  digest?: DigestCredentials;
}

export interface CookieJarSendResult {
  response: HttpSendResponse;
  /** The headers really handed to the sender for the first hop (the jar's Cookie included). */
  sentHeaders: HttpHeader[];
}

// The request alone: a wrapper's second argument (an abort signal) must never reach
// `sendHttpRequest`, whose second parameter is its route table.
const sendAlone: Sender<HttpSendRequest, HttpSendResponse> = (request) => sendHttpRequest(request);

/** Redirects followed in the page for a workspace whose jar is off: no cookie added or kept. */
const NO_COOKIES: HopCookies = { headerFor: () => "", storeResponse: () => {} };

function originOf(url: string): string | undefined {
  try {
    return new URL(url).origin;
  } catch {
    return undefined;
  }
}

export async function sendWithCookieJar(
  workspaceId: string | null | undefined,
  request: HttpSendRequest,
  sender: Sender<HttpSendRequest, HttpSendResponse> = sendAlone,
  options: CookieJarSendOptions = {},
): Promise<CookieJarSendResult> {
  const digest = options.digest;
  const origin = originOf(request.url) ?? "";
  const jarOn = isCookieJarEnabled(workspaceId);
  // Without the jar the route follows redirects itself, except with Digest credentials: then the
  // page must see every hop to answer only challenges of the request's own origin.
  if (!jarOn && (!digest || request.disableRedirects)) {
    const send = digest ? withDigestAuth(sender, digest, { body: (r) => r.body, origin }) : sender;
    return { response: await send(request), sentHeaders: request.headers };
  }

  let sentHeaders: HttpHeader[] | undefined;
  const sendHop = (hop: RedirectHop, signal?: AbortSignal) => {
    sentHeaders ??= hop.headers;
    const body = typeof hop.body === "string" ? new TextEncoder().encode(hop.body) : hop.body;
    return sender({ ...request, method: hop.method, url: hop.url, headers: hop.headers, body, disableRedirects: true }, signal);
  };
  // The jar sits beneath Digest: the 401 that carries the challenge may set cookies (a session the
  // server expects back with the answer), and the answering request is built from the jar again.
  const withCookies = withHopCookies(sendHop, jarOn ? getCookieJar(workspaceId) : NO_COOKIES);
  const follow = withRedirects(digest ? withDigestAuth(withCookies, digest, { body: (hop) => hop.body, origin }) : withCookies);
  const response = await follow({
    method: request.method,
    url: request.url,
    headers: request.headers,
    body: request.body,
    followRedirects: !request.disableRedirects,
  });
  return { response, sentHeaders: sentHeaders ?? request.headers };
}
