// The token request of every grant and the reading of the provider's answer.

import { parseHttpUrl } from "./authorize";
import { base64OfText, formEncode } from "./encoding";
import { normalizeScope, type OAuth2Settings } from "./settings";

export interface TokenRequest {
  url: string;
  method: "POST";
  headers: { name: string; value: string }[];
  /** Form-encoded. */
  body: string;
}

export interface TokenAnswer {
  accessToken: string;
  tokenType: string;
  /** "" when none. */
  refreshToken: string;
  /** Milliseconds since the epoch; 0 when unknown. */
  expiresAt: number;
  /** "" when none. */
  scope: string;
}

/** What the browser sign-in of the code grant brought back. */
export interface AuthorizationResult {
  code: string;
  codeVerifier?: string;
}

/** Builds the token request for the settings' grant (settings already variable-resolved). */
export function buildTokenRequest(settings: OAuth2Settings, authorization?: AuthorizationResult): TokenRequest {
  const tokenUrl = settings.tokenUrl.trim();
  parseHttpUrl(tokenUrl, {
    empty: "Enter the token URL.",
    invalid: "The token URL is not a valid URL: ",
    scheme: "The token URL must start with https:// or http://",
  });
  const clientId = settings.clientId.trim();
  if (clientId === "") throw new Error("Enter the client ID.");

  const form: [string, string][] = [["grant_type", settings.grantType]];
  switch (settings.grantType) {
    case "password":
      if (settings.username.trim() === "") throw new Error("Enter the username for the password grant.");
      form.push(["username", settings.username.trim()], ["password", settings.password]);
      break;
    case "refresh_token":
      if (settings.refreshToken.trim() === "") {
        throw new Error("There is no refresh token yet. Get a token with another grant first.");
      }
      form.push(["refresh_token", settings.refreshToken.trim()]);
      break;
    case "authorization_code":
      if (!authorization) {
        throw new Error("The authorization code grant signs in through the browser first: use Get new access token.");
      }
      form.push(["code", authorization.code], ["redirect_uri", settings.callbackUrl.trim()]);
      if (authorization.codeVerifier) form.push(["code_verifier", authorization.codeVerifier]);
      break;
    case "client_credentials":
      break;
  }
  if (settings.grantType !== "authorization_code") {
    if (settings.scope.trim() !== "") form.push(["scope", normalizeScope(settings.scope)]);
    if (settings.audience.trim() !== "") form.push(["audience", settings.audience.trim()]);
  }

  const headers = [
    { name: "Content-Type", value: "application/x-www-form-urlencoded" },
    { name: "Accept", value: "application/json" },
  ];
  if (settings.clientAuth === "basic") {
    const credentials = `${formEncode(clientId)}:${formEncode(settings.clientSecret)}`;
    headers.push({ name: "Authorization", value: `Basic ${base64OfText(credentials)}` });
  } else {
    form.push(["client_id", clientId]);
    if (settings.clientSecret !== "") form.push(["client_secret", settings.clientSecret]);
  }

  const body = form.map(([name, value]) => `${formEncode(name)}=${formEncode(value)}`).join("&");
  return { url: tokenUrl, method: "POST", headers, body };
}

/** The answer as an object: a JSON object, or form parameters holding `access_token` or `error`. */
function readAnswer(body: string): Record<string, unknown> | undefined {
  let json: unknown;
  try {
    json = JSON.parse(body);
  } catch {
    const form = new URLSearchParams(body);
    return form.has("access_token") || form.has("error") ? Object.fromEntries(form) : undefined;
  }
  return typeof json === "object" && json !== null && !Array.isArray(json) ? (json as Record<string, unknown>) : undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** Reads the token endpoint's answer; a refusal or an answer without a token fails with its text. */
export function parseTokenResponse(statusCode: number, body: string, now: number): TokenAnswer {
  const answer = readAnswer(body);
  const error = text(answer?.error);
  if (statusCode < 200 || statusCode >= 300 || error !== undefined) {
    const parts = [error, text(answer?.error_description)].filter((part): part is string => !!part);
    let detail = parts.join(": ");
    if (detail === "") detail = Array.from(body.trim()).slice(0, 300).join("") || "empty response";
    throw new Error(`Token request failed (${statusCode}): ${detail}`);
  }
  const accessToken = text(answer?.access_token);
  if (!accessToken) throw new Error("The token response has no access_token.");

  const expiresIn = answer?.expires_in;
  const seconds = typeof expiresIn === "number" || typeof expiresIn === "string" ? Number(expiresIn) : NaN;
  return {
    accessToken,
    tokenType: text(answer?.token_type) ?? "Bearer",
    refreshToken: text(answer?.refresh_token) ?? "",
    expiresAt: Number.isFinite(seconds) && seconds > 0 ? now + seconds * 1000 : 0,
    scope: text(answer?.scope) ?? "",
  };
}
