import { describe, expect, it } from "vitest";
import {
  defaultOAuth2Settings,
  normalizeScope,
  oauth2GrantTypes,
  parseOAuth2Settings,
  resolveOAuth2Settings,
} from "./settings";

describe("parseOAuth2Settings", () => {
  it("fills what is missing or of the wrong kind with the defaults", () => {
    expect(parseOAuth2Settings({})).toEqual(defaultOAuth2Settings());
    expect(
      parseOAuth2Settings({
        grantType: "implicit",
        tokenUrl: 5,
        clientId: "",
        callbackUrl: "",
        clientAuth: "BODY",
        usePkce: "no",
        expiresAt: Number.POSITIVE_INFINITY,
        scope: null,
      }),
    ).toEqual({ ...defaultOAuth2Settings(), clientId: "" });
  });

  it("keeps every stored member of the right kind", () => {
    const stored = {
      grantType: "password",
      tokenUrl: "https://id.test/token",
      clientId: "app",
      clientSecret: "s",
      scope: "a b",
      audience: "api",
      username: "u",
      password: " p ",
      clientAuth: "body",
      authUrl: "https://id.test/auth",
      callbackUrl: "http://localhost:9000/cb",
      usePkce: false,
      refreshToken: "r",
      expiresAt: 1700000000000,
    };
    expect(parseOAuth2Settings({ ...stored, unknown: 1 })).toEqual(stored);
  });

  it.each([null, undefined, "x", 3, true])("gives nothing for %j", (value) => {
    expect(parseOAuth2Settings(value)).toBeUndefined();
  });

  it("lists the grants in the form's order", () => {
    expect(oauth2GrantTypes.map((g) => `${g.value}: ${g.label}`)).toEqual([
      "client_credentials: Client credentials",
      "authorization_code: Authorization code (PKCE)",
      "password: Password (resource owner)",
      "refresh_token: Refresh token",
    ]);
  });
});

describe("normalizeScope and resolveOAuth2Settings", () => {
  it.each([
    ["read, write  admin", "read write admin"],
    [" ,a,,b\t\nc, ", "a b c"],
    ["", ""],
  ])("normalizes %j", (scope, expected) => {
    expect(normalizeScope(scope)).toBe(expected);
  });

  it("resolves the text fields only, without changing the input", () => {
    const settings = { ...defaultOAuth2Settings(), grantType: "password" as const, expiresAt: 5 };
    const resolved = resolveOAuth2Settings(settings, (text) => text.replace("{{clientId}}", "app"));
    expect(resolved).toEqual({ ...settings, clientId: "app" });
    expect(settings.clientId).toBe("{{clientId}}");
  });
});
