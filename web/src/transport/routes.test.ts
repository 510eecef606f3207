// @vitest-environment node
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createOmbrelanClient } from "../api/clients";
import { createApiTransport } from "../api/transport";
import { FakeCloud } from "../../tests/fake-cloud/fakeCloud";
import { startFakeCloudServer, type RunningFakeCloud } from "../../tests/fake-cloud/server";
import { executeHttpLocalWith, executeViaServerWith, type InvokeCommand } from "./routes";
import { SERVER_CANNOT_REACH_TEXT, sendHttpRequest } from "./send";
import type { HttpSendRequest } from "./types";

/** A loopback target that echoes what it received. */
let target: http.Server;
let targetUrl: string;
const clouds: RunningFakeCloud[] = [];

beforeAll(async () => {
  target = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      res.writeHead(201, [
        ["Content-Type", "application/octet-stream"],
        ["X-Echo-Method", req.method ?? ""],
        ["X-Echo-Header", String(req.headers["x-a"] ?? "")],
        ["Set-Cookie", "a=1"],
        ["Set-Cookie", "b=2"],
      ]);
      res.end(Buffer.concat([Buffer.from([0, 0xff]), ...chunks]));
    });
  });
  await new Promise<void>((resolve) => target.listen(0, "127.0.0.1", resolve));
  targetUrl = `http://127.0.0.1:${(target.address() as AddressInfo).port}/echo`;
});

afterAll(async () => {
  await Promise.all(clouds.map((c) => c.close()));
  await new Promise((resolve) => target.close(resolve));
});

async function cloudClient(fake: FakeCloud) {
  const running = await startFakeCloudServer(fake);
  clouds.push(running);
  return createOmbrelanClient(createApiTransport({ baseUrl: running.url, desktop: () => false, accessToken: () => null }));
}

function request(url: string): HttpSendRequest {
  return {
    method: "PUT",
    url,
    headers: [{ name: "X-A", value: "1" }],
    body: new TextEncoder().encode("hello"),
    timeoutMs: 5000,
    disableRedirects: true,
    skipTlsVerification: false,
  };
}

describe("the server route", () => {
  it("has the cloud server send the request and reads its answer", async () => {
    const client = await cloudClient(new FakeCloud());
    const answer = await executeViaServerWith(client, request(targetUrl));
    expect(answer).toMatchObject({ status: "201 Created", statusCode: 201, truncated: false, sentVia: "server" });
    expect(typeof answer.durationMs).toBe("number");
    expect([...answer.body]).toEqual([0, 0xff, ...new TextEncoder().encode("hello")]);
    const headers = answer.headers.map((h) => `${h.name.toLowerCase()}: ${h.value}`);
    expect(headers).toEqual(expect.arrayContaining(["x-echo-method: PUT", "x-echo-header: 1"]));
  });

  it("turns the server's refusal of a private target into the advice in the hosted app", async () => {
    const client = await cloudClient(new FakeCloud({ refusePrivateTargets: true }));
    const failure = (await sendHttpRequest(request(targetUrl), {
      local: () => Promise.reject(new Error("not on the desktop")),
      server: (r) => executeViaServerWith(client, r),
      desktop: () => false,
      preference: () => "local",
      webPreference: () => "auto",
      extension: () => Promise.reject(new Error("no extension")),
      extensionStatus: async () => ({ available: false }),
    }).catch((e: unknown) => e)) as Error;
    expect(failure.message).toMatch(/destination address is not allowed/);
    expect(failure.message.endsWith(`\n\n${SERVER_CANNOT_REACH_TEXT}`)).toBe(true);
  });
});

describe("the local route", () => {
  it("passes the request to execute_http as it is and reads the host's answer", async () => {
    const invoked: [string, Record<string, unknown>][] = [];
    const invoke: InvokeCommand = async (command, args) => {
      invoked.push([command, args]);
      return { statusCode: 200, status: "200 OK", headers: [{ name: "a", value: "b" }], bodyBase64: "AP8=", durationMs: 3, truncated: true };
    };
    const answer = await executeHttpLocalWith(invoke, { ...request(" http://h.test/ "), method: " patch " });
    expect(invoked).toEqual([
      [
        "execute_http",
        {
          request: {
            bodyBase64: "aGVsbG8=",
            disableRedirects: true,
            headers: [{ name: "X-A", value: "1" }],
            method: " patch ",
            skipTlsVerification: false,
            timeoutMs: 5000,
            url: " http://h.test/ ",
          },
        },
      ],
    ]);
    expect({ ...answer, body: [...answer.body] }).toEqual({
      body: [0, 0xff],
      durationMs: 3,
      headers: [{ name: "a", value: "b" }],
      status: "200 OK",
      statusCode: 200,
      truncated: true,
      sentVia: "local",
    });
  });

  it("lets the host's rejection text through unchanged", async () => {
    const invoke: InvokeCommand = () => Promise.reject("Could not connect: error sending request for url (http://127.0.0.1:9/)");
    await expect(executeHttpLocalWith(invoke, request("http://127.0.0.1:9/"))).rejects.toBe(
      "Could not connect: error sending request for url (http://127.0.0.1:9/)",
    );
  });
});
