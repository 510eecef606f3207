import { describe, expect, it } from "vitest";
import { buildAuthorizationUrl, CALLBACK_URL_TEXT, parseLoopbackCallback, readCallbackCode } from "./authorize";
import { defaultOAuth2Settings, type OAuth2Settings } from "./settings";

function codeSettings(fields: Partial<OAuth2Settings> = {}): OAuth2Settings {
  return {
    ...defaultOAuth2Settings(),
    grantType: "authorization_code",
    authUrl: "https://id.test/authorize",
    tokenUrl: "https://id.test/token",
    clientId: "app",
    clientSecret: "secret",
    ...fields,
  };
}

describe("parseLoopbackCallback", () => {
  it.each([
    ["http://127.0.0.1:8765/callback", { host: "127.0.0.1", port: 8765, path: "/callback" }],
    [" http://localhost:8765/cb ", { host: "localhost", port: 8765, path: "/cb" }],
    ["http://LOCALHOST:9000", { host: "localhost", port: 9000, path: "/" }],
    ["http://[::1]:9000/x?y#z", { host: "::1", port: 9000, path: "/x" }],
  ])("accepts %j", (url, expected) => {
    expect(parseLoopbackCallback(url)).toEqual(expected);
  });

  it.each([
    "http://127.0.0.1:80/callback",
    "http://127.0.0.1/callback",
    "https://127.0.0.1:8765/callback",
    "http://192.168.1.2:8765/x",
    "http://[::2]:8765/x",
    "127.0.0.1:8765",
    "",
  ])("refuses %j", (url) => {
    expect(parseLoopbackCallback(url)).toBeUndefined();
  });
});

describe("buildAuthorizationUrl", () => {
  it("sets the grant's parameters in order, replacing those already in the URL", () => {
    const url = buildAuthorizationUrl(
      codeSettings({
        authUrl: " https://id.test/authorize?prompt=login&client_id=x ",
        clientId: " app ",
        scope: "openid, profile",
        audience: " api ",
        callbackUrl: " http://127.0.0.1:8765/callback ",
      }),
      "st",
      "ch",
    );
    expect(url).toBe(
      "https://id.test/authorize?prompt=login&client_id=app&response_type=code" +
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&state=st&scope=openid+profile&audience=api" +
        "&code_challenge=ch&code_challenge_method=S256",
    );
  });

  it("leaves out an empty scope and audience and the challenge without PKCE", () => {
    expect(buildAuthorizationUrl(codeSettings(), "st")).toBe(
      "https://id.test/authorize?response_type=code&client_id=app" +
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&state=st",
    );
  });

  it.each([
    [{ authUrl: "  " }, "Enter the auth URL."],
    [{ authUrl: " id.test/authorize " }, "The auth URL is not a valid URL: id.test/authorize"],
    [{ authUrl: "ftp://id.test/" }, "The auth URL must start with https:// or http://"],
    [{ clientId: " " }, "Enter the client ID."],
    [{ callbackUrl: "http://127.0.0.1:80/callback" }, CALLBACK_URL_TEXT],
  ])("refuses %j", (fields, text) => {
    expect(() => buildAuthorizationUrl(codeSettings(fields), "st")).toThrow(new Error(text));
  });
});

describe("readCallbackCode", () => {
  it("gives the code when the state matches", () => {
    expect(readCallbackCode({ code: "c1", state: "s" }, "s")).toBe("c1");
  });

  it.each([
    [{ error: "access_denied", error_description: "User cancelled", state: "s" }, "The provider refused: access_denied: User cancelled"],
    [{ error: "access_denied", error_description: "" }, "The provider refused: access_denied"],
    [{ code: "c1", state: "other" }, "The callback state does not match this sign-in."],
    [{ code: "c1" }, "The callback state does not match this sign-in."],
    [{ code: "", state: "s" }, "The callback has no authorization code."],
    [{ state: "s" }, "The callback has no authorization code."],
  ])("refuses %j", (params, text) => {
    expect(() => readCallbackCode(params, "s")).toThrow(new Error(text));
  });

  it("does not take inherited members for parameters", () => {
    expect(() => readCallbackCode({ state: "s" }, "s")).toThrow("no authorization code");
    expect(() => readCallbackCode(JSON.parse('{"__proto__": {"code": "x"}, "state": "s"}'), "s")).toThrow(
      "no authorization code",
    );
  });
});
