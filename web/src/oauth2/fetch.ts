// Fetching an access token with the settings' grant, and the request editor's entry to it.

import { invoke as shellInvoke, isDesktopApp } from "../shell/bridge";
import { sendHttpRequest } from "../transport/send";
import type { HttpSendRequest, HttpSendResponse } from "../transport/types";
import { buildAuthorizationUrl, readCallbackCode } from "./authorize";
import { createOAuthState, createPkcePair } from "./encoding";
import { resolveOAuth2Settings, type OAuth2Settings } from "./settings";
import { buildTokenRequest, parseTokenResponse, type AuthorizationResult, type TokenRequest } from "./token";

/** Sends one token request; resolves with the answer's status code and body text. */
export type TokenSend = (request: TokenRequest) => Promise<{ statusCode: number; body: string }>;

/** Signs in through the browser and resolves with the query parameters of the provider's redirect. */
export type Authorizer = (authorizationUrl: string, callbackUrl: string) => Promise<Record<string, string>>;

export interface FetchOAuth2TokenOptions {
  settings: OAuth2Settings;
  /** Substitutes `{{variable}}` references, leaving unknown ones as they are. */
  resolve: (text: string) => string;
  send: TokenSend;
  authorize?: Authorizer;
  now?: () => number;
  /** 32 random bytes; the browser's cryptographic source by default. */
  random?: () => Uint8Array;
}

export interface OAuth2FetchResult {
  bearerToken: string;
  /** The settings as given (not resolved), with the new refresh token and expiry. */
  oauth2: OAuth2Settings;
}

export const NO_AUTHORIZER_TEXT =
  "The authorization code grant needs the desktop app or an IDE plugin (it listens on a loopback port).";

function randomBytes(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(32));
}

/** The first `{{…}}` reference the resolver left in the fields the grant sends. */
function unresolvedReference(settings: OAuth2Settings): string | undefined {
  const fields = [settings.tokenUrl, settings.clientId, settings.clientSecret, settings.scope, settings.audience];
  if (settings.grantType === "password") fields.push(settings.username, settings.password);
  if (settings.grantType === "authorization_code") fields.push(settings.authUrl, settings.callbackUrl);
  return /\{\{[^]*?\}\}/.exec(fields.join(" "))?.[0];
}

/** Fetches a token with the settings' grant. Rejects with an Error whose message says what is wrong. */
export async function fetchOAuth2Token(options: FetchOAuth2TokenOptions): Promise<OAuth2FetchResult> {
  const { settings, send } = options;
  const now = options.now ?? Date.now;
  const random = options.random ?? randomBytes;

  const resolved = resolveOAuth2Settings(settings, options.resolve);
  const reference = unresolvedReference(resolved);
  if (reference !== undefined) {
    throw new Error(`Add ${reference} to the environment, or replace it, before getting a token.`);
  }

  let authorization: AuthorizationResult | undefined;
  if (resolved.grantType === "authorization_code") {
    if (!options.authorize) throw new Error(NO_AUTHORIZER_TEXT);
    const pkce = resolved.usePkce ? createPkcePair(random()) : undefined;
    const state = createOAuthState(random());
    const authorizationUrl = buildAuthorizationUrl(resolved, state, pkce?.challenge);
    // Fail on a bad token URL or client ID now, not after the user has signed in.
    buildTokenRequest(resolved, { code: "placeholder" });
    const params = await options.authorize(authorizationUrl, resolved.callbackUrl.trim());
    authorization = { code: readCallbackCode(params, state), codeVerifier: pkce?.verifier };
  }

  const request = buildTokenRequest(resolved, authorization);
  const answer = await send(request);
  const token = parseTokenResponse(answer.statusCode, answer.body, now());
  return {
    bearerToken: token.accessToken,
    oauth2: { ...settings, refreshToken: token.refreshToken || settings.refreshToken, expiresAt: token.expiresAt },
  };
}

/** The host's and the send route's failures are texts; the token fetch hands them on as Errors. */
function asError(failure: unknown): unknown {
  return typeof failure === "string" ? new Error(failure) : failure;
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/** The desktop's authorizer: the host listens on the callback's loopback port and opens the browser. */
export async function desktopAuthorize(
  authorizationUrl: string,
  callbackUrl: string,
  invoke: Invoke = shellInvoke,
): Promise<Record<string, string>> {
  try {
    return (await invoke("oauth2_authorize", { authorizationUrl, callbackUrl })) as Record<string, string>;
  } catch (failure) {
    throw asError(failure);
  }
}

export interface FetchTokenForRequestOptions {
  send?: (request: HttpSendRequest) => Promise<HttpSendResponse>;
  now?: () => number;
  /** null: no authorizer. Default: the desktop's inside the desktop shell, none in the hosted web app. */
  authorize?: Authorizer | null;
}

/**
 * The request editor's token fetch: the token request goes out by the user's send route, without
 * the cookie jar, with redirects off, certificate checks on and a 30 s limit.
 */
export function fetchTokenForRequest(
  settings: OAuth2Settings,
  resolve: (text: string) => string,
  options: FetchTokenForRequestOptions = {},
): Promise<OAuth2FetchResult> {
  const sender = options.send ?? ((request: HttpSendRequest) => sendHttpRequest(request));
  const send: TokenSend = async (token) => {
    let answer: HttpSendResponse;
    try {
      answer = await sender({
        method: token.method,
        url: token.url,
        headers: token.headers,
        body: new TextEncoder().encode(token.body),
        timeoutMs: 30000,
        disableRedirects: true,
        skipTlsVerification: false,
      });
    } catch (failure) {
      throw asError(failure);
    }
    return { statusCode: answer.statusCode, body: new TextDecoder().decode(answer.body) };
  };
  const authorize = options.authorize === undefined ? (isDesktopApp() ? desktopAuthorize : undefined) : options.authorize;
  return fetchOAuth2Token({ settings, resolve, send, authorize: authorize ?? undefined, now: options.now });
}
