// @vitest-environment node
// Every grant end to end against oauth2-mock-server, an OAuth 2.0 server written apart from this
// project: the real host sends the token requests (execute_http) and receives the browser's
// redirect (oauth2_authorize); this file plays the system browser the host opens.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { OAuth2Server } from "oauth2-mock-server";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { executeHttpLocalWith } from "../transport/routes";
import { desktopAuthorize, fetchTokenForRequest } from "./fetch";
import { defaultOAuth2Settings, type OAuth2Settings } from "./settings";

// The one client and user the server knows. The mock server checks neither, so its hook below
// refuses what a real server would: a wrong client secret, a wrong password, a refresh token it
// never issued.
const CLIENT = { id: "app", secret: "s e&1" };
const USERS: Record<string, string> = { ada: "pw 1" };

interface TokenRequestSeen {
  authorization?: string;
  form: Record<string, string>;
}

/** The system browser's part: it is handed the authorization URL and follows the sign-in. */
interface Browser {
  /** Changes the authorization URL before it is loaded (an attacker on the way). */
  tamper?: (url: URL) => void;
  opened: string[];
  authorizeQuery?: URLSearchParams;
  callback?: { path: string; status: number; body: string };
  failed: Promise<never>;
  fail: (why: unknown) => void;
}

let server: OAuth2Server;
let base: string;
let browserServer: http.Server;
let folder: string;
let browser: Browser;
let tokenRequests: TokenRequestSeen[];
const issuedRefreshTokens = new Set<string>();

const formDecode = (text: string) => decodeURIComponent(text.replace(/\+/g, " "));

/** The client as RFC 6749 lets it authenticate: Basic with form-encoded parts, or in the form. */
function clientOf(authorization: string | undefined, form: Record<string, string>) {
  const basic = /^Basic (.*)$/.exec(authorization ?? "");
  if (basic) {
    const [id, secret = ""] = Buffer.from(basic[1], "base64").toString("utf8").split(":");
    return { id: formDecode(id), secret: formDecode(secret) };
  }
  return { id: form.client_id, secret: form.client_secret };
}

function refusal(seen: TokenRequestSeen): { status: number; error: string; description: string } | undefined {
  const client = clientOf(seen.authorization, seen.form);
  if (client.id !== CLIENT.id || client.secret !== CLIENT.secret) {
    return { status: 401, error: "invalid_client", description: "Client authentication failed" };
  }
  const { grant_type: grant, username, password, refresh_token: refreshToken } = seen.form;
  if (grant === "password" && (!Object.hasOwn(USERS, username) || USERS[username] !== password)) {
    return { status: 400, error: "invalid_grant", description: "Wrong user name or password" };
  }
  if (grant === "refresh_token" && !issuedRefreshTokens.has(refreshToken)) {
    return { status: 400, error: "invalid_grant", description: "Unknown refresh token" };
  }
  return undefined;
}

function newBrowser(): Browser {
  let fail: (why: unknown) => void = () => {};
  const failed = new Promise<never>((_, reject) => (fail = reject));
  failed.catch(() => {});
  return { opened: [], failed, fail };
}

async function visit(authorizationUrl: string): Promise<void> {
  browser.opened.push(authorizationUrl);
  try {
    const target = new URL(authorizationUrl);
    browser.tamper?.(target);
    browser.authorizeQuery = target.searchParams;
    const login = await fetch(target, { redirect: "manual" });
    const location = login.headers.get("location");
    if (login.status !== 302 || !location) throw new Error(`the provider answered ${login.status}: ${await login.text()}`);
    const callback = new URL(location);
    const reply = await fetch(callback);
    browser.callback = { path: callback.pathname, status: reply.status, body: await reply.text() };
  } catch (failure) {
    browser.fail(failure);
  }
}

async function freePort(): Promise<number> {
  const probe = http.createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address() as AddressInfo;
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

beforeAll(async () => {
  if (!hostAvailable) return;
  server = new OAuth2Server();
  await server.issuer.keys.generate("RS256");
  await server.start(0, "127.0.0.1");
  base = `http://127.0.0.1:${server.address().port}`;
  server.service.on("beforeResponse", (response, req) => {
    const seen = { authorization: req.headers.authorization, form: { ...req.body } as Record<string, string> };
    tokenRequests.push(seen);
    const refused = refusal(seen);
    if (refused) {
      response.statusCode = refused.status;
      response.body = { error: refused.error, error_description: refused.description };
    } else if (typeof response.body === "object" && typeof response.body.refresh_token === "string") {
      issuedRefreshTokens.add(response.body.refresh_token);
    }
  });

  // The host opens the authorization URL with this program, which hands it to the browser below and
  // returns at once, as a desktop's opener does.
  browserServer = http.createServer((req, res) => {
    let url = "";
    req.on("data", (chunk: Buffer) => (url += chunk.toString("utf8")));
    req.on("end", () => {
      res.end();
      void visit(url);
    });
  });
  await new Promise<void>((resolve) => browserServer.listen(0, "127.0.0.1", resolve));
  folder = mkdtempSync(join(tmpdir(), "oauth-browser-"));
  const opener = join(folder, "open.sh");
  const handOver = `fetch(process.argv[1], { method: "POST", body: process.argv[2] }).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))`;
  const browserUrl = `http://127.0.0.1:${(browserServer.address() as AddressInfo).port}/`;
  writeFileSync(opener, `#!/bin/sh\nexec "${process.execPath}" -e '${handOver}' "${browserUrl}" "$1"\n`);
  chmodSync(opener, 0o755);
  process.env.OMBRELAN_CMD_OPENER = opener;
}, 60_000);

afterAll(async () => {
  if (!hostAvailable) return;
  delete process.env.OMBRELAN_CMD_OPENER;
  rmSync(folder, { recursive: true, force: true });
  await new Promise((resolve) => browserServer.close(resolve));
  await server.stop();
});

beforeEach(() => {
  browser = newBrowser();
  tokenRequests = [];
});

function settings(fields: Partial<OAuth2Settings>): OAuth2Settings {
  return { ...defaultOAuth2Settings(), tokenUrl: `${base}/token`, clientId: CLIENT.id, clientSecret: CLIENT.secret, ...fields };
}

async function codeGrantSettings(fields: Partial<OAuth2Settings> = {}): Promise<OAuth2Settings> {
  return settings({
    grantType: "authorization_code",
    authUrl: `${base}/authorize?prompt=login`,
    callbackUrl: `http://localhost:${await freePort()}/callback`,
    scope: "openid,email",
    ...fields,
  });
}

/** The request editor's token fetch, on the desktop, with the host doing the sending and listening. */
function getToken(oauth2: OAuth2Settings) {
  return fetchTokenForRequest(oauth2, (text) => text, {
    send: (request) => executeHttpLocalWith(invokeHostCommand, request),
    authorize: (authorizationUrl, callbackUrl) =>
      Promise.race([desktopAuthorize(authorizationUrl, callbackUrl, invokeHostCommand), browser.failed]),
    now: () => 1_000,
  });
}

function claims(jwt: string): Record<string, unknown> {
  return JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString("utf8"));
}

const HOUR_AHEAD = 1_000 + 3_600_000;

// The host is a sanitizer build under `make test`, and the code grant also drives a browser stand-in:
// allow for a busy machine.
describe.skipIf(!hostAvailable)("OAuth 2.0 grants against oauth2-mock-server through the host", { timeout: 60_000 }, () => {
  it.each([
    ["basic", `Basic ${btoa("app:s+e%261")}`, {}],
    ["body", undefined, { client_id: "app", client_secret: "s e&1" }],
  ] as const)("client credentials with %s client authentication", async (clientAuth, authorization, inForm) => {
    const given = settings({ clientAuth, scope: "read, write" });
    const { bearerToken, oauth2 } = await getToken(given);
    expect(claims(bearerToken)).toMatchObject({ iss: expect.any(String), scope: "read write" });
    expect(oauth2).toEqual({ ...given, expiresAt: HOUR_AHEAD });
    expect(tokenRequests).toEqual([
      { authorization, form: { grant_type: "client_credentials", scope: "read write", ...inForm } },
    ]);
  });

  it("password grant, then a refresh with the refresh token it brought", async () => {
    const first = await getToken(settings({ grantType: "password", username: " ada ", password: "pw 1" }));
    expect(claims(first.bearerToken)).toMatchObject({ sub: "ada", amr: ["pwd"] });
    expect(first.oauth2.refreshToken).not.toBe("");
    expect(first.oauth2.expiresAt).toBe(HOUR_AHEAD);

    const second = await getToken({ ...first.oauth2, grantType: "refresh_token" });
    expect(second.bearerToken).not.toBe(first.bearerToken);
    expect(second.oauth2.refreshToken).not.toBe(first.oauth2.refreshToken);
    expect(tokenRequests.map((r) => r.form)).toEqual([
      { grant_type: "password", username: "ada", password: "pw 1" },
      { grant_type: "refresh_token", refresh_token: first.oauth2.refreshToken },
    ]);
  });

  it("authorization code with PKCE S256: the host receives the redirect, the server checks the verifier", async () => {
    const given = await codeGrantSettings({ callbackUrl: `http://127.0.0.1:${await freePort()}/signed-in/r\u00fcck` });
    const { bearerToken, oauth2 } = await getToken(given);
    expect(claims(bearerToken)).toMatchObject({ sub: "johndoe", scope: "dummy" });
    expect(oauth2).toEqual({ ...given, refreshToken: expect.any(String), expiresAt: HOUR_AHEAD });

    expect(browser.opened).toHaveLength(1);
    const query = Object.fromEntries(browser.authorizeQuery ?? []);
    expect(query).toMatchObject({
      prompt: "login",
      response_type: "code",
      client_id: "app",
      redirect_uri: given.callbackUrl,
      scope: "openid email",
      code_challenge_method: "S256",
    });
    // The browser asks for the path in its encoded form, and gets the page.
    expect(browser.callback).toEqual({
      path: "/signed-in/r%C3%BCck",
      status: 200,
      body: expect.stringContaining("You can close this tab"),
    });
    expect(tokenRequests).toEqual([
      {
        authorization: `Basic ${btoa("app:s+e%261")}`,
        form: {
          grant_type: "authorization_code",
          code: expect.any(String),
          redirect_uri: given.callbackUrl,
          code_verifier: expect.any(String),
        },
      },
    ]);
  });

  it.each([
    [
      "the provider's refusal",
      () =>
        server.service.once("beforeAuthorizeRedirect", ({ url }) => {
          url.searchParams.delete("code");
          url.searchParams.set("error", "access_denied");
          url.searchParams.set("error_description", "User cancelled");
        }),
      "The provider refused: access_denied: User cancelled",
    ],
    [
      "a callback whose state is not this sign-in's",
      () => server.service.once("beforeAuthorizeRedirect", ({ url }) => url.searchParams.set("state", "forged")),
      "The callback state does not match this sign-in.",
    ],
    [
      "a code challenge changed on the way to the provider",
      () => (browser.tamper = (url) => url.searchParams.set("code_challenge", "A".repeat(43))),
      "Token request failed (400): invalid_request: code_verifier provided does not match code_challenge",
    ],
  ])("the code grant reports %s", async (_, arrange, message) => {
    arrange();
    await expect(getToken(await codeGrantSettings())).rejects.toThrow(new Error(message));
    expect(browser.callback?.status).toBe(200);
  });

  const badClient = "(401): invalid_client: Client authentication failed";
  it.each<[string, () => Partial<OAuth2Settings>, string]>([
    ["a wrong client secret in Basic", () => ({ clientSecret: "guess" }), badClient],
    ["a wrong client secret in the body", () => ({ clientAuth: "body", clientSecret: "guess" }), badClient],
    ["a wrong password", () => ({ grantType: "password", username: "ada", password: "pw 2" }), "(400): invalid_grant: Wrong user name or password"],
    ["an unknown refresh token", () => ({ grantType: "refresh_token", refreshToken: "made-up" }), "(400): invalid_grant: Unknown refresh token"],
    ["a token URL the server does not serve", () => ({ tokenUrl: `${base}/no-such-endpoint` }), "(404): empty response"],
  ])("a token request refused for %s fails with the server's answer", async (_, fields, detail) => {
    await expect(getToken(settings(fields()))).rejects.toThrow(new Error(`Token request failed ${detail}`));
  });
});
