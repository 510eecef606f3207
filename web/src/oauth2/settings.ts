// The OAuth 2.0 settings a request, folder or collection keeps in its auth settings, their defaults
// and how a stored value is read back.

export type OAuth2GrantType = "client_credentials" | "authorization_code" | "password" | "refresh_token";

export interface OAuth2Settings {
  grantType: OAuth2GrantType;
  tokenUrl: string;
  clientId: string;
  clientSecret: string;
  /** Scopes separated by blanks or commas. */
  scope: string;
  audience: string;
  /** Password grant: the resource owner's user name and password. */
  username: string;
  password: string;
  /** "basic": client id and secret in a Basic Authorization header; "body": in the form body. */
  clientAuth: "basic" | "body";
  /** Code grant: the authorization endpoint and the redirect URI on this computer. */
  authUrl: string;
  callbackUrl: string;
  usePkce: boolean;
  /** The last refresh token received. */
  refreshToken: string;
  /** Expiry of the current access token in milliseconds since the epoch; 0 = unknown. */
  expiresAt: number;
}

/** The grants in the order the form lists them, with their labels. */
export const oauth2GrantTypes: ReadonlyArray<{ value: OAuth2GrantType; label: string }> = [
  { value: "client_credentials", label: "Client credentials" },
  { value: "authorization_code", label: "Authorization code (PKCE)" },
  { value: "password", label: "Password (resource owner)" },
  { value: "refresh_token", label: "Refresh token" },
];

export const DEFAULT_CALLBACK_URL = "http://127.0.0.1:8765/callback";

export function defaultOAuth2Settings(): OAuth2Settings {
  return {
    grantType: "client_credentials",
    tokenUrl: "",
    clientId: "{{clientId}}",
    clientSecret: "{{clientSecret}}",
    scope: "",
    audience: "",
    username: "",
    password: "",
    clientAuth: "basic",
    authUrl: "",
    callbackUrl: DEFAULT_CALLBACK_URL,
    usePkce: true,
    refreshToken: "",
    expiresAt: 0,
  };
}

const TEXT_FIELDS = [
  "tokenUrl",
  "clientId",
  "clientSecret",
  "scope",
  "audience",
  "username",
  "password",
  "authUrl",
  "refreshToken",
] as const;

function isGrantType(value: unknown): value is OAuth2GrantType {
  return oauth2GrantTypes.some((grant) => grant.value === value);
}

/** Reads stored settings, any member that is missing or of the wrong kind taking its default. */
export function parseOAuth2Settings(value: unknown): OAuth2Settings | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const stored = value as Record<string, unknown>;
  const settings = defaultOAuth2Settings();
  if (isGrantType(stored.grantType)) settings.grantType = stored.grantType;
  for (const field of TEXT_FIELDS) {
    const text = stored[field];
    if (typeof text === "string") settings[field] = text;
  }
  if (typeof stored.callbackUrl === "string" && stored.callbackUrl !== "") settings.callbackUrl = stored.callbackUrl;
  settings.clientAuth = stored.clientAuth === "body" ? "body" : "basic";
  if (typeof stored.usePkce === "boolean") settings.usePkce = stored.usePkce;
  if (typeof stored.expiresAt === "number" && Number.isFinite(stored.expiresAt)) settings.expiresAt = stored.expiresAt;
  return settings;
}

const RESOLVED_FIELDS = [
  "tokenUrl",
  "clientId",
  "clientSecret",
  "scope",
  "audience",
  "authUrl",
  "callbackUrl",
  "username",
  "password",
  "refreshToken",
] as const;

/** A copy of the settings with the `{{variable}}` references of its text fields substituted. */
export function resolveOAuth2Settings(settings: OAuth2Settings, resolve: (text: string) => string): OAuth2Settings {
  const resolved = { ...settings };
  for (const field of RESOLVED_FIELDS) resolved[field] = resolve(settings[field]);
  return resolved;
}

/** "read, write  admin" → "read write admin". */
export function normalizeScope(scope: string): string {
  return scope
    .trim()
    .split(/[\s,]+/)
    .filter((part) => part !== "")
    .join(" ");
}
