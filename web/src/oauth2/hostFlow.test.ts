// @vitest-environment node
// The code grant end to end: the real host receives the redirect on a loopback port and sends the
// token request; a provider on loopback plays the browser's part by calling the callback itself.
import { createHash } from "node:crypto";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { executeHttpLocalWith } from "../transport/routes";
import { desktopAuthorize, fetchTokenForRequest } from "./fetch";
import { defaultOAuth2Settings, type OAuth2Settings } from "./settings";

interface Provider {
  base: string;
  /** What the provider answers the sign-in with, as callback parameters (state added). */
  callbackParams: Record<string, string>;
  authorizeQuery?: URLSearchParams;
  tokenForm?: URLSearchParams;
  tokenAuthorization?: string;
  callbackReply?: { status: number; body: string };
}

let provider: Provider;
let server: http.Server;
let folder: string;

function base64Url(bytes: Buffer): string {
  return bytes.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function read(req: http.IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

async function freePort(): Promise<number> {
  const probe = http.createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address() as AddressInfo;
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

beforeAll(async () => {
  server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", provider.base);
    if (url.pathname === "/authorize") {
      provider.authorizeQuery = url.searchParams;
      res.end("signed in");
      // The provider's redirect, as the browser would follow it.
      const callback = new URL(url.searchParams.get("redirect_uri") ?? "");
      for (const [name, value] of Object.entries({ ...provider.callbackParams, state: url.searchParams.get("state") ?? "" })) {
        callback.searchParams.set(name, value);
      }
      const reply = await fetch(callback);
      provider.callbackReply = { status: reply.status, body: await reply.text() };
      return;
    }
    provider.tokenForm = new URLSearchParams(await read(req));
    provider.tokenAuthorization = req.headers.authorization;
    const challenge = base64Url(createHash("sha256").update(provider.tokenForm.get("code_verifier") ?? "").digest());
    const good = provider.tokenForm.get("code") === "code-1" && challenge === provider.authorizeQuery?.get("code_challenge");
    res.writeHead(good ? 200 : 400, { "Content-Type": "application/json" });
    res.end(good ? '{"access_token":"at-1","refresh_token":"rt-1","expires_in":120}' : '{"error":"invalid_grant"}');
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));

  // The "browser": the host hands it the authorization URL, and it loads that page.
  folder = mkdtempSync(join(tmpdir(), "oauth-opener-"));
  const opener = join(folder, "open.sh");
  writeFileSync(opener, '#!/bin/sh\nexec curl --noproxy "*" -s -o /dev/null "$1"\n');
  chmodSync(opener, 0o755);
  process.env.OMBRELAN_CMD_OPENER = opener;
});

afterAll(async () => {
  delete process.env.OMBRELAN_CMD_OPENER;
  rmSync(folder, { recursive: true, force: true });
  await new Promise((resolve) => server.close(resolve));
});

async function signIn(callbackParams: Record<string, string>) {
  provider = { base: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, callbackParams };
  const settings: OAuth2Settings = {
    ...defaultOAuth2Settings(),
    grantType: "authorization_code",
    authUrl: `${provider.base}/authorize?prompt=login`,
    tokenUrl: `${provider.base}/token`,
    clientId: "app",
    clientSecret: "s e",
    scope: "openid,email",
    callbackUrl: `http://localhost:${await freePort()}/callback`,
  };
  const result = fetchTokenForRequest(settings, (text) => text, {
    send: (request) => executeHttpLocalWith(invokeHostCommand, request),
    authorize: (authorizationUrl, callbackUrl) => desktopAuthorize(authorizationUrl, callbackUrl, invokeHostCommand),
    now: () => 1_000,
  });
  return { settings, result };
}

describe.skipIf(!hostAvailable)("the code grant through the real host", { timeout: 30_000 }, () => {
  it("receives the redirect, checks the state and exchanges the code with the PKCE verifier", async () => {
    const { settings, result } = await signIn({ code: "code-1" });
    await expect(result).resolves.toEqual({
      bearerToken: "at-1",
      oauth2: { ...settings, refreshToken: "rt-1", expiresAt: 121_000 },
    });
    expect(provider.authorizeQuery?.get("prompt")).toBe("login");
    expect(provider.authorizeQuery?.get("scope")).toBe("openid email");
    expect(provider.callbackReply?.status).toBe(200);
    expect(provider.callbackReply?.body).toContain("You can close this tab");
    expect(provider.tokenForm?.get("redirect_uri")).toBe(settings.callbackUrl);
    expect(provider.tokenAuthorization).toBe(`Basic ${btoa("app:s+e")}`);
  });

  it("reports the provider's refusal and sends no token request", async () => {
    const { result } = await signIn({ error: "access_denied", error_description: "User cancelled" });
    await expect(result).rejects.toThrow(new Error("The provider refused: access_denied: User cancelled"));
    expect(provider.tokenForm).toBeUndefined();
  });
});
