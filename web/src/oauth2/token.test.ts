import { describe, expect, it } from "vitest";
import { defaultOAuth2Settings, type OAuth2Settings } from "./settings";
import { buildTokenRequest, parseTokenResponse } from "./token";

function settings(fields: Partial<OAuth2Settings> = {}): OAuth2Settings {
  return { ...defaultOAuth2Settings(), tokenUrl: " https://id.test/token ", clientId: " app ", clientSecret: "s3cret", ...fields };
}

const FORM_HEADERS = [
  { name: "Content-Type", value: "application/x-www-form-urlencoded" },
  { name: "Accept", value: "application/json" },
];

function basic(credentials: string) {
  return { name: "Authorization", value: `Basic ${Buffer.from(credentials, "utf8").toString("base64")}` };
}

describe("buildTokenRequest", () => {
  it("client credentials with Basic authentication", () => {
    const request = buildTokenRequest(settings({ scope: "read, write", audience: " api ", clientSecret: "a b&c" }));
    expect(request).toEqual({
      url: "https://id.test/token",
      method: "POST",
      headers: [...FORM_HEADERS, basic("app:a+b%26c")],
      body: "grant_type=client_credentials&scope=read+write&audience=api",
    });
  });

  it("puts the client in the body, without an empty secret", () => {
    expect(buildTokenRequest(settings({ clientAuth: "body", clientSecret: "" }))).toMatchObject({
      headers: FORM_HEADERS,
      body: "grant_type=client_credentials&client_id=app",
    });
    expect(buildTokenRequest(settings({ clientAuth: "body", clientSecret: " x&y " })).body).toBe(
      "grant_type=client_credentials&client_id=app&client_secret=+x%26y+",
    );
  });

  it.each([
    [
      "password",
      { grantType: "password", username: " ann ", password: " p w ", scope: "a" },
      undefined,
      "grant_type=password&username=ann&password=+p+w+&scope=a",
    ],
    [
      "refresh",
      { grantType: "refresh_token", refreshToken: " r1 ", audience: "api" },
      undefined,
      "grant_type=refresh_token&refresh_token=r1&audience=api",
    ],
    [
      "code with verifier (no scope or audience)",
      { grantType: "authorization_code", scope: "a", audience: "b", callbackUrl: " http://127.0.0.1:8765/cb " },
      { code: "c/1", codeVerifier: "v" },
      "grant_type=authorization_code&code=c%2F1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcb&code_verifier=v",
    ],
    [
      "code without PKCE",
      { grantType: "authorization_code" },
      { code: "c" },
      "grant_type=authorization_code&code=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback",
    ],
  ] as const)("%s grant", (_name, fields, authorization, body) => {
    expect(buildTokenRequest(settings(fields as Partial<OAuth2Settings>), authorization).body).toBe(body);
  });

  it.each([
    [{ tokenUrl: " " }, "Enter the token URL."],
    [{ tokenUrl: "/token" }, "The token URL is not a valid URL: /token"],
    [{ tokenUrl: "file:///etc/passwd" }, "The token URL must start with https:// or http://"],
    [{ clientId: "" }, "Enter the client ID."],
    [{ grantType: "password", username: "  " }, "Enter the username for the password grant."],
    [{ grantType: "refresh_token", refreshToken: " " }, "There is no refresh token yet. Get a token with another grant first."],
    [
      { grantType: "authorization_code" },
      "The authorization code grant signs in through the browser first: use Get new access token.",
    ],
  ] as const)("refuses %j", (fields, text) => {
    expect(() => buildTokenRequest(settings(fields as Partial<OAuth2Settings>))).toThrow(new Error(text));
  });
});

describe("parseTokenResponse", () => {
  const now = 1_000_000;

  it("reads a JSON answer", () => {
    expect(
      parseTokenResponse(200, '{"access_token":"t","token_type":"mac","refresh_token":"r","expires_in":"3600","scope":"a"}', now),
    ).toEqual({ accessToken: "t", tokenType: "mac", refreshToken: "r", expiresAt: now + 3_600_000, scope: "a" });
    expect(parseTokenResponse(201, '{"access_token":"t","expires_in":0,"refresh_token":5}', now)).toEqual({
      accessToken: "t",
      tokenType: "Bearer",
      refreshToken: "",
      expiresAt: 0,
      scope: "",
    });
  });

  it("reads a form-encoded answer", () => {
    expect(parseTokenResponse(200, "access_token=t%2B1&token_type=bearer&expires_in=60", now)).toMatchObject({
      accessToken: "t+1",
      tokenType: "bearer",
      expiresAt: now + 60_000,
    });
  });

  it.each([
    [400, '{"error":"invalid_grant"}', "Token request failed (400): invalid_grant"],
    [200, '{"error":"invalid_scope","error_description":"no admin"}', "Token request failed (200): invalid_scope: no admin"],
    [200, "error=bad&error_description=", "Token request failed (200): bad"],
    [500, "", "Token request failed (500): empty response"],
    [502, `  <html>${"x".repeat(400)}</html> `, `Token request failed (502): <html>${"x".repeat(294)}`],
    [401, '{"error":{"message":"no"}}', 'Token request failed (401): {"error":{"message":"no"}}'],
    [200, '{"token_type":"bearer"}', "The token response has no access_token."],
    [200, '{"access_token":""}', "The token response has no access_token."],
    [200, "[1]", "The token response has no access_token."],
    [200, "plain text", "The token response has no access_token."],
  ])("refuses %i %j", (status, body, text) => {
    expect(() => parseTokenResponse(status, body, now)).toThrow(new Error(text));
  });
});
