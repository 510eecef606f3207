// The browser half of the authorization code grant: the authorization URL and the code the
// provider sends back to the loopback callback.

import { normalizeScope, type OAuth2Settings } from "./settings";

export const CALLBACK_URL_TEXT =
  "The callback URL must be a loopback address with a port, e.g. http://127.0.0.1:8765/callback.";

export interface LoopbackCallback {
  host: string;
  port: number;
  path: string;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "::1"]);

/** The loopback host, port and path of a callback URL; undefined unless it is http on a loopback host with a port. */
export function parseLoopbackCallback(callbackUrl: string): LoopbackCallback | undefined {
  let url: URL;
  try {
    url = new URL(callbackUrl.trim());
  } catch {
    return undefined;
  }
  const host = url.hostname.replace(/^\[(.*)\]$/, "$1");
  // The parser drops a default port, so ":80" counts as none.
  if (url.protocol !== "http:" || !LOOPBACK_HOSTS.has(host) || url.port === "") return undefined;
  return { host, port: Number(url.port), path: url.pathname || "/" };
}

/** Parses the trimmed text as an http or https URL, failing with the given texts. */
export function parseHttpUrl(
  text: string,
  texts: { empty: string; invalid: string; scheme: string },
): URL {
  const trimmed = text.trim();
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new Error(trimmed === "" ? texts.empty : texts.invalid + trimmed);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") throw new Error(texts.scheme);
  return url;
}

/**
 * The URL the browser opens for the code grant: the auth URL with the grant's parameters set (a
 * parameter of the same name already in it is replaced, others stay).
 */
export function buildAuthorizationUrl(settings: OAuth2Settings, state: string, codeChallenge?: string): string {
  const url = parseHttpUrl(settings.authUrl, {
    empty: "Enter the auth URL.",
    invalid: "The auth URL is not a valid URL: ",
    scheme: "The auth URL must start with https:// or http://",
  });
  const clientId = settings.clientId.trim();
  if (clientId === "") throw new Error("Enter the client ID.");
  if (!parseLoopbackCallback(settings.callbackUrl)) throw new Error(CALLBACK_URL_TEXT);

  const params = url.searchParams;
  params.set("response_type", "code");
  params.set("client_id", clientId);
  params.set("redirect_uri", settings.callbackUrl.trim());
  params.set("state", state);
  if (settings.scope.trim() !== "") params.set("scope", normalizeScope(settings.scope));
  if (settings.audience.trim() !== "") params.set("audience", settings.audience.trim());
  if (codeChallenge !== undefined) {
    params.set("code_challenge", codeChallenge);
    params.set("code_challenge_method", "S256");
  }
  return url.toString();
}

/** The authorization code of the callback, once the provider's answer and the state are checked. */
export function readCallbackCode(params: Record<string, string>, expectedState: string): string {
  const param = (name: string) => (Object.hasOwn(params, name) && typeof params[name] === "string" ? params[name] : undefined);
  const error = param("error");
  if (error !== undefined) {
    const description = param("error_description");
    throw new Error(`The provider refused: ${error}${description ? `: ${description}` : ""}`);
  }
  if (param("state") !== expectedState) throw new Error("The callback state does not match this sign-in.");
  const code = param("code");
  if (!code) throw new Error("The callback has no authorization code.");
  return code;
}
