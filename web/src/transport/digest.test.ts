/// <reference types="node" />
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  digestAuthorization,
  digestHash,
  parseDigestChallenge,
  withDigestAuth,
  type DigestChallenge,
  type DigestRequest,
} from "./digest";
import { md5Hex } from "./md5";
import type { HttpHeader } from "./types";

const enc = (text: string) => new TextEncoder().encode(text);

describe("md5Hex", () => {
  it.each([
    ["", "d41d8cd98f00b204e9800998ecf8427e"],
    ["a", "0cc175b9c0f1b6a831c399e269772661"],
    ["abc", "900150983cd24fb0d6963f7d28e17f72"],
    ["message digest", "f96b697d7cb7938d525a2f31aaf161d0"],
    ["abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"],
    ["ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"],
    ["1234567890".repeat(8), "57edf4a22be3c955ac49da2e2107b67a"],
  ])("RFC 1321 %j", (text, hex) => {
    expect(md5Hex(enc(text))).toBe(hex);
  });

  it("agrees with an independent MD5 at every padding boundary and on large input", () => {
    const data = new Uint8Array(70_000).map((_, i) => (i * 31 + 7) & 0xff);
    for (const n of [55, 56, 57, 63, 64, 65, 119, 120, 128, 70_000]) {
      expect(md5Hex(data.subarray(0, n)), `${n} bytes`).toBe(createHash("md5").update(data.subarray(0, n)).digest("hex"));
    }
  });
});

describe("parseDigestChallenge", () => {
  const www = (...values: string[]): HttpHeader[] => values.map((value) => ({ name: "WWW-Authenticate", value }));

  it.each([
    [
      "Basic before Digest in one field; auth preferred over auth-int",
      www('Basic realm="b", Digest realm="r", nonce="n1", qop="auth,auth-int"'),
      { realm: "r", nonce: "n1", algorithm: "MD5", qop: "auth", userhash: false },
    ],
    [
      "fields in order, any case, later duplicates win, escapes taken literally",
      [
        { name: "www-authenticate", value: "Negotiate" },
        { name: "Www-Authenticate", value: 'DIGEST realm="a\\"b\\\\c", nonce=x, nonce="n2", opaque="o", algorithm=sha-256-sess, userhash=TRUE' },
      ],
      { realm: 'a"b\\c', nonce: "n2", opaque: "o", algorithm: "SHA-256-SESS", qop: "", userhash: true },
    ],
    [
      "only auth-int offered",
      www('Digest nonce="n3", qop="auth-int"'),
      { realm: "", nonce: "n3", algorithm: "MD5", qop: "auth-int", userhash: false },
    ],
    [
      "an unusable Digest challenge is skipped for a later one",
      www('Digest realm="r", nonce="n", algorithm=SHA-512-256, Digest realm="r", nonce="n4", algorithm=MD5-sess'),
      { realm: "r", nonce: "n4", algorithm: "MD5-SESS", qop: "", userhash: false },
    ],
    [
      "a quoted comma does not split the challenge",
      www('Digest realm="a, Digest nonce=evil", nonce="n5"'),
      { realm: "a, Digest nonce=evil", nonce: "n5", algorithm: "MD5", qop: "", userhash: false },
    ],
  ])("%s", (_, headers, expected) => {
    expect(parseDigestChallenge(headers)).toEqual(expected);
  });

  it.each([
    ["no nonce", www('Digest realm="r", qop="auth"')],
    ["an empty nonce", www('Digest realm="r", nonce=""')],
    ["an unknown algorithm", www('Digest realm="r", nonce="n", algorithm=SHA-512-256')],
    ["a qop list with neither auth nor auth-int", www('Digest nonce="n", qop="auth-conf"')],
    ["only Basic", www('Basic realm="r"')],
    ["no field at all", [{ name: "Content-Type", value: "text/plain" }]],
  ])("finds nothing with %s", (_, headers) => {
    expect(parseDigestChallenge(headers)).toBeUndefined();
  });
});

describe("digestAuthorization", () => {
  it("matches RFC 7616's SHA-256 and MD5 examples", async () => {
    const challenge = (algorithm: "MD5" | "SHA-256"): DigestChallenge => ({
      realm: "http-auth@example.org",
      nonce: "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
      opaque: "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS",
      algorithm,
      qop: "auth",
      userhash: false,
    });
    const cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const creds = { username: "Mufasa", password: "Circle of Life" };
    const sha = await digestAuthorization(challenge("SHA-256"), creds, "GET", "/dir/index.html", cnonce);
    expect(sha).toBe(
      'Digest username="Mufasa", realm="http-auth@example.org", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", ' +
        'uri="/dir/index.html", algorithm=SHA-256, response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", ' +
        'opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", qop=auth, nc=00000001, cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"',
    );
    const md5 = await digestAuthorization(challenge("MD5"), creds, "GET", "/dir/index.html", cnonce);
    expect(md5).toContain('response="8ca523f5e9506fed4657c9700eebdbec"');
  });

  it("matches RFC 2617's example", async () => {
    const value = await digestAuthorization(
      {
        realm: "testrealm@host.com",
        nonce: "dcd98b7102dd2f0e8b11d0f600bfb0c093",
        opaque: "5ccc069c403ebaf9f0171e9517f40e41",
        algorithm: "MD5",
        qop: "auth",
        userhash: false,
      },
      { username: "Mufasa", password: "Circle Of Life" },
      "GET",
      "/dir/index.html",
      "0a4f113b",
    );
    expect(value).toContain('response="6629fae49393a05397450978507c4ef1"');
  });

  // An independent computation of the same formulas, with node's hashes.
  function reference(c: DigestChallenge, user: string, pass: string, method: string, uri: string, cnonce: string, body: string) {
    const H = (s: string) => createHash(c.algorithm.startsWith("SHA-256") ? "sha256" : "md5").update(s).digest("hex");
    let ha1 = H(`${user}:${c.realm}:${pass}`);
    if (c.algorithm.endsWith("-SESS")) ha1 = H(`${ha1}:${c.nonce}:${cnonce}`);
    const ha2 = c.qop === "auth-int" ? H(`${method}:${uri}:${H(body)}`) : H(`${method}:${uri}`);
    return c.qop ? H(`${ha1}:${c.nonce}:00000001:${cnonce}:${c.qop}:${ha2}`) : H(`${ha1}:${c.nonce}:${ha2}`);
  }

  const algorithms = ["MD5", "MD5-SESS", "SHA-256", "SHA-256-SESS"] as const;
  const qops = ["", "auth", "auth-int"] as const;
  it.each(algorithms.flatMap((algorithm) => qops.map((qop) => [algorithm, qop] as const)))(
    "%s with qop %j",
    async (algorithm, qop) => {
      const c: DigestChallenge = { realm: "r@h", nonce: "abc123", algorithm, qop, userhash: false };
      const value = await digestAuthorization(c, { username: "ü", password: "pw" }, "POST", "/a?b=1", "cn", 1, "body ✓");
      expect(value).toContain(`response="${reference(c, "ü", "pw", "POST", "/a?b=1", "cn", "body ✓")}"`);
      expect(value).toContain(`algorithm=${algorithm.replace("-SESS", "-sess")},`);
      if (qop) expect(value.endsWith(`qop=${qop}, nc=00000001, cnonce="cn"`)).toBe(true);
      else expect(value).not.toMatch(/qop=|nc=|cnonce=/);
    },
  );

  it("hashes the user name with userhash, quotes and escapes texts, and counts nonces in hex", async () => {
    const c: DigestChallenge = { realm: 'r"\\', nonce: "n", algorithm: "SHA-256", qop: "auth", userhash: true };
    const value = await digestAuthorization(c, { username: "Mufasa", password: "p" }, "GET", "/", "cn", 26);
    const userhash = createHash("sha256").update('Mufasa:r"\\').digest("hex");
    expect(value.startsWith(`Digest username="${userhash}", realm="r\\"\\\\", nonce="n"`)).toBe(true);
    expect(value).toContain("nc=0000001a");
    expect(value.endsWith(", userhash=true")).toBe(true);
  });

  it("hashes text as UTF-8 and bytes as they are", async () => {
    expect(await digestHash("SHA-256", "ü")).toBe(createHash("sha256").update("ü").digest("hex"));
    expect(await digestHash("MD5-SESS", new Uint8Array([0xff, 0]))).toBe(
      createHash("md5").update(Buffer.from([0xff, 0])).digest("hex"),
    );
  });
});

describe("withDigestAuth", () => {
  interface Sent extends DigestRequest {
    body: string;
  }
  function server(answers: { statusCode: number; headers?: HttpHeader[]; durationMs?: number }[]) {
    const sent: Sent[] = [];
    const signals: (AbortSignal | undefined)[] = [];
    const send = async (request: Sent, signal?: AbortSignal) => {
      sent.push(request);
      signals.push(signal);
      const a = answers[Math.min(sent.length - 1, answers.length - 1)];
      return { statusCode: a.statusCode, headers: a.headers ?? [], durationMs: a.durationMs ?? 10 };
    };
    return { send, sent, signals };
  }
  const challenge = (value: string) => ({ statusCode: 401, headers: [{ name: "WWW-Authenticate", value }] });
  const request: Sent = {
    method: "post",
    url: "http://api.test/p/q?x=1#frag",
    headers: [
      { name: "authorization", value: "Bearer caller" },
      { name: "X-Keep", value: "1" },
    ],
    body: "payload",
  };
  const creds = { username: "u", password: "p" };

  it("answers a challenge once, without the caller's Authorization, and sums the durations", async () => {
    const peer = server([
      { ...challenge('Basic realm="x", Digest realm="r", nonce="n", qop="auth,auth-int"'), durationMs: 7 },
      { statusCode: 200, durationMs: 5 },
    ]);
    const signal = new AbortController().signal;
    const answer = await withDigestAuth(peer.send, creds, { cnonce: () => "cn" })(request, signal);
    expect(answer).toEqual({ statusCode: 200, headers: [], durationMs: 12 });
    expect(peer.sent[0].headers).toEqual([{ name: "X-Keep", value: "1" }]);
    const expected = await digestAuthorization(
      { realm: "r", nonce: "n", algorithm: "MD5", qop: "auth", userhash: false },
      creds,
      "POST",
      "/p/q?x=1",
      "cn",
    );
    expect(peer.sent[1].headers).toEqual([
      { name: "X-Keep", value: "1" },
      { name: "Authorization", value: expected },
    ]);
    expect(peer.signals).toEqual([signal, signal]);
  });

  it("hashes the body for auth-int and makes a fresh 32-digit client nonce", async () => {
    const peer = server([challenge('Digest realm="r", nonce="n", qop="auth-int"'), { statusCode: 200 }]);
    await withDigestAuth(peer.send, creds, { body: (r) => r.body })(request);
    const auth = peer.sent[1].headers.at(-1)!.value;
    const cnonce = /cnonce="([0-9a-f]{32})"/.exec(auth)![1];
    const expected = await digestAuthorization(
      { realm: "r", nonce: "n", algorithm: "MD5", qop: "auth-int", userhash: false },
      creds,
      "POST",
      "/p/q?x=1",
      cnonce,
      1,
      "payload",
    );
    expect(auth).toBe(expected);
  });

  it.each([
    ["a second 401", [challenge('Digest nonce="n"'), challenge('Digest nonce="m"')], 2],
    ["an unusable algorithm", [challenge('Digest nonce="n", algorithm=SHA-512-256')], 1],
    ["no nonce", [challenge('Digest realm="r"')], 1],
    ["no challenge", [{ statusCode: 401 }], 1],
    ["a 403 with a challenge", [{ ...challenge('Digest nonce="n"'), statusCode: 403 }], 1],
  ])("returns the answer as it is after %s", async (_, answers, sends) => {
    const peer = server(answers);
    const answer = await withDigestAuth(peer.send, creds)(request);
    expect(answer.statusCode).toBe(answers.at(-1)!.statusCode);
    expect(peer.sent).toHaveLength(sends);
  });

  it("answers no challenge from an origin other than the one the credentials are for", async () => {
    const peer = server([challenge('Digest nonce="n"'), { statusCode: 200 }]);
    const wrapped = withDigestAuth(peer.send, creds, { origin: "http://api.test" });
    expect((await wrapped({ ...request, url: "http://elsewhere.test/" })).statusCode).toBe(401);
    expect(peer.sent).toHaveLength(1);
    expect((await wrapped(request)).statusCode).toBe(200);
  });
});
