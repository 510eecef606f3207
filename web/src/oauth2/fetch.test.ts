import { afterEach, describe, expect, it, vi } from "vitest";
import type { HttpSendRequest, HttpSendResponse } from "../transport/types";
import { createPkcePair } from "./encoding";
import { desktopAuthorize, fetchOAuth2Token, fetchTokenForRequest, NO_AUTHORIZER_TEXT, type TokenSend } from "./fetch";
import { defaultOAuth2Settings, type OAuth2Settings } from "./settings";
import type { TokenRequest } from "./token";

const variables: Record<string, string> = { clientId: "app", clientSecret: "s", tokenHost: "id.test" };
const resolve = (text: string) => text.replace(/\{\{(\w+)\}\}/g, (ref, name: string) => variables[name] ?? ref);

function settings(fields: Partial<OAuth2Settings> = {}): OAuth2Settings {
  return { ...defaultOAuth2Settings(), tokenUrl: "https://{{tokenHost}}/token", ...fields };
}

function sendAnswering(statusCode: number, body: string) {
  const sent: TokenRequest[] = [];
  const send: TokenSend = async (request) => {
    sent.push(request);
    return { statusCode, body };
  };
  return { sent, send };
}

/** Deterministic "random" bytes: the first call gives all 1s, the next all 2s, … */
function counterRandom() {
  let n = 0;
  return () => new Uint8Array(32).fill(++n);
}

describe("fetchOAuth2Token", () => {
  it.each(["client_credentials", "authorization_code", "password", "refresh_token"] as const)(
    "refuses %s while a variable is left unresolved",
    async (grantType) => {
      const { sent, send } = sendAnswering(200, '{"access_token":"t"}');
      const authorize = vi.fn();
      await expect(
        fetchOAuth2Token({ settings: settings({ grantType, tokenUrl: "https://id.test/token" }), resolve: (t) => t, send, authorize }),
      ).rejects.toThrow(new Error("Add {{clientId}} to the environment, or replace it, before getting a token."));
      expect(sent).toEqual([]);
      expect(authorize).not.toHaveBeenCalled();
    },
  );

  it("looks for references only in the fields the grant sends", async () => {
    const { send } = sendAnswering(200, '{"access_token":"t"}');
    const stored = settings({ username: "{{user}}", authUrl: "{{auth}}", refreshToken: "{{r}}" });
    await expect(fetchOAuth2Token({ settings: stored, resolve, send })).resolves.toMatchObject({ bearerToken: "t" });
    await expect(
      fetchOAuth2Token({ settings: { ...stored, grantType: "password" }, resolve, send }),
    ).rejects.toThrow("Add {{user}} to the environment");
  });

  it("returns the token with the stored settings, unresolved, and the answer's expiry", async () => {
    const { sent, send } = sendAnswering(200, '{"access_token":"t1","refresh_token":"r2","expires_in":60}');
    const stored = settings({ grantType: "refresh_token", refreshToken: "r1", expiresAt: 5 });
    const result = await fetchOAuth2Token({ settings: stored, resolve, send, now: () => 1000 });
    expect(result).toEqual({ bearerToken: "t1", oauth2: { ...stored, refreshToken: "r2", expiresAt: 61_000 } });
    expect(sent[0].url).toBe("https://id.test/token");
    expect(sent[0].body).toBe("grant_type=refresh_token&refresh_token=r1");
  });

  it("keeps the stored refresh token when the answer brings none", async () => {
    const { send } = sendAnswering(200, '{"access_token":"t1"}');
    const stored = settings({ grantType: "refresh_token", refreshToken: "r1", expiresAt: 5 });
    const result = await fetchOAuth2Token({ settings: stored, resolve, send });
    expect(result.oauth2).toEqual({ ...stored, refreshToken: "r1", expiresAt: 0 });
  });

  describe("authorization code grant", () => {
    const code = settings({ grantType: "authorization_code", authUrl: "https://id.test/authorize" });

    it("signs in through the authorizer and sends the code with the PKCE verifier", async () => {
      const { sent, send } = sendAnswering(200, '{"access_token":"t"}');
      const authorize = vi.fn(async (authorizationUrl: string) => {
        const params = new URL(authorizationUrl).searchParams;
        return { code: "c1", state: params.get("state") ?? "" };
      });
      const result = await fetchOAuth2Token({ settings: code, resolve, send, authorize, random: counterRandom() });
      expect(result.bearerToken).toBe("t");

      const pkce = createPkcePair(new Uint8Array(32).fill(1));
      const [authorizationUrl, callbackUrl] = authorize.mock.calls[0] as unknown as [string, string];
      const params = new URL(authorizationUrl).searchParams;
      expect(params.get("code_challenge")).toBe(pkce.challenge);
      expect(params.get("state")).toBe("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI");
      expect(callbackUrl).toBe("http://127.0.0.1:8765/callback");
      expect(sent[0].body).toBe(
        "grant_type=authorization_code&code=c1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback" +
          `&code_verifier=${pkce.verifier}`,
      );
    });

    it("sends no verifier without PKCE", async () => {
      const { sent, send } = sendAnswering(200, '{"access_token":"t"}');
      const authorize = async (url: string) => ({ code: "c1", state: new URL(url).searchParams.get("state") ?? "" });
      await fetchOAuth2Token({ settings: { ...code, usePkce: false }, resolve, send, authorize });
      expect(sent[0].body).not.toContain("code_verifier");
    });

    it.each([
      ["without an authorizer", {}, undefined, NO_AUTHORIZER_TEXT],
      ["with an empty token URL", { tokenUrl: "" }, vi.fn(), "Enter the token URL."],
      ["with a bad callback URL", { callbackUrl: "http://127.0.0.1:80/callback" }, vi.fn(), "The callback URL must be"],
    ])("fails %s before the browser opens", async (_name, fields, authorize, text) => {
      const { sent, send } = sendAnswering(200, '{"access_token":"t"}');
      await expect(fetchOAuth2Token({ settings: { ...code, ...fields }, resolve, send, authorize })).rejects.toThrow(text);
      if (authorize) expect(authorize).not.toHaveBeenCalled();
      expect(sent).toEqual([]);
    });

    it.each([
      [{ code: "c1", state: "forged" }, "The callback state does not match this sign-in."],
      [{ error: "access_denied", error_description: "User cancelled" }, "The provider refused: access_denied: User cancelled"],
    ])("sends nothing when the callback is %j", async (params, text) => {
      const { sent, send } = sendAnswering(200, '{"access_token":"t"}');
      await expect(fetchOAuth2Token({ settings: code, resolve, send, authorize: async () => params })).rejects.toThrow(
        new Error(text),
      );
      expect(sent).toEqual([]);
    });
  });
});

describe("fetchTokenForRequest", () => {
  afterEach(() => {
    delete window.__OMBRELAN__;
  });

  function answer(statusCode: number, body: string): HttpSendResponse {
    return {
      body: new TextEncoder().encode(body),
      durationMs: 1,
      headers: [],
      status: String(statusCode),
      statusCode,
      truncated: false,
      sentVia: "local",
    };
  }

  it("sends the token request with redirects off, certificate checks on and a 30 s limit", async () => {
    const sent: HttpSendRequest[] = [];
    const send = async (request: HttpSendRequest) => {
      sent.push(request);
      return answer(200, '{"access_token":"tök"}');
    };
    const result = await fetchTokenForRequest(settings({ scope: "é" }), resolve, { send });
    expect(result.bearerToken).toBe("tök");
    expect(sent).toHaveLength(1);
    const { body, ...rest } = sent[0];
    expect(rest).toEqual({
      method: "POST",
      url: "https://id.test/token",
      headers: [
        { name: "Content-Type", value: "application/x-www-form-urlencoded" },
        { name: "Accept", value: "application/json" },
        { name: "Authorization", value: `Basic ${btoa("app:s")}` },
      ],
      timeoutMs: 30000,
      disableRedirects: true,
      skipTlsVerification: false,
    });
    expect(new TextDecoder().decode(body)).toBe("grant_type=client_credentials&scope=%C3%A9");
  });

  it("hands the send route's text rejection on as an Error", async () => {
    const send = () => Promise.reject("Could not connect: refused");
    await expect(fetchTokenForRequest(settings(), resolve, { send })).rejects.toThrow(new Error("Could not connect: refused"));
  });

  it("has no authorizer in the hosted web app and the host's inside the desktop shell", async () => {
    const code = settings({ grantType: "authorization_code", authUrl: "https://id.test/authorize" });
    const send = vi.fn(async () => answer(200, '{"access_token":"t"}'));
    await expect(fetchTokenForRequest(code, resolve, { send })).rejects.toThrow(new Error(NO_AUTHORIZER_TEXT));
    expect(send).not.toHaveBeenCalled();

    const invoke = vi.fn(async () => Promise.reject("No sign-in arrived within 5 minutes."));
    window.__OMBRELAN__ = { invoke, transformCallback: () => 0, unregisterCallback: () => {}, runCallback: () => {} };
    await expect(fetchTokenForRequest(code, resolve, { send })).rejects.toThrow(new Error("No sign-in arrived within 5 minutes."));
    expect(invoke).toHaveBeenCalledWith("oauth2_authorize", {
      authorizationUrl: expect.stringMatching(/^https:\/\/id\.test\/authorize\?response_type=code&client_id=app&/),
      callbackUrl: "http://127.0.0.1:8765/callback",
    });
  });

  it("desktopAuthorize passes the host's parameters through", async () => {
    const invoke = vi.fn(async () => ({ code: "c", state: "s" }));
    await expect(desktopAuthorize("https://a/", "http://127.0.0.1:1/", invoke)).resolves.toEqual({ code: "c", state: "s" });
    expect(invoke).toHaveBeenCalledWith("oauth2_authorize", { authorizationUrl: "https://a/", callbackUrl: "http://127.0.0.1:1/" });
  });
});
