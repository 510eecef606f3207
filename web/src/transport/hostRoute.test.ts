// @vitest-environment node
// The local route end to end: sendHttpRequest → execute_http in the real host → a loopback server.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { executeHttpLocalWith } from "./routes";
import { sendHttpRequest, type SendRoutes } from "./send";
import type { HttpSendRequest } from "./types";

let server: http.Server;
let base: string;

beforeAll(async () => {
  server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      res.writeHead(201, [
        ["X-Seen", `${req.method} ${req.url} ${req.headers["x-trace"]}`],
        ["Set-Cookie", "a=1"],
        ["Set-Cookie", "b=2"],
      ]);
      res.end(Buffer.concat([Buffer.from([0xff, 0]), ...chunks]));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise((resolve) => server.close(resolve)));

const desktop: SendRoutes = {
  local: (r) => executeHttpLocalWith(invokeHostCommand, r),
  server: () => Promise.reject(new Error("the server route must not be used")),
  desktop: () => true,
  preference: () => "local",
};

function request(fields: Partial<HttpSendRequest>): HttpSendRequest {
  return { method: "GET", url: base, headers: [], body: new Uint8Array(0), timeoutMs: 30_000, disableRedirects: false, skipTlsVerification: false, ...fields };
}

describe.skipIf(!hostAvailable)("the local route through the real host", { timeout: 30_000 }, () => {
  it("sends from this computer and returns the whole answer", async () => {
    const body = new Uint8Array([1, 2, 3, 0xfe]);
    const answer = await sendHttpRequest(
      request({ method: " post ", url: `${base}/x?y=1`, headers: [{ name: "X-Trace", value: "t1" }], body }),
      desktop,
    );
    expect(answer).toMatchObject({ status: "201 Created", statusCode: 201, truncated: false, sentVia: "local" });
    expect([...answer.body]).toEqual([0xff, 0, ...body]);
    expect(answer.headers.filter((h) => h.name === "set-cookie").map((h) => h.value)).toEqual(["a=1", "b=2"]);
    expect(answer.headers.find((h) => h.name === "x-seen")?.value).toBe("POST /x?y=1 t1");
    expect(Number.isInteger(answer.durationMs)).toBe(true);
  });

  it.each([
    ["localhost", "Invalid URL: relative URL without a base"],
    ["ftp://127.0.0.1/", "Only http and https URLs can be sent, not ftp:"],
  ])("passes the host's text through for %j", async (url, text) => {
    await expect(sendHttpRequest(request({ url }), desktop)).rejects.toBe(text);
  });
});
