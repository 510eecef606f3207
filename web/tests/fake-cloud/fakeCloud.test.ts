// @vitest-environment node
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { Code, ConnectError, createClient, createRouterTransport } from "@connectrpc/connect";
import { OmbrelanService } from "../../src/gen/ombrelan/v1/ombrelan_pb";
import { apiErrorMessage, cloudErrorAppCode } from "../../src/api/errors";
import { FakeCloud } from "./fakeCloud";
import { startFakeCloudServer } from "./server";

const ORG = "org-1";
const WS = "ws-1";

function inProcess(fake = new FakeCloud()) {
  return { fake, api: createClient(OmbrelanService, createRouterTransport(fake.routes)) };
}

const codeOf = (p: Promise<unknown>) => p.then(() => "resolved", (e: unknown) => Code[(e as ConnectError).code]);

describe("fake cloud records", () => {
  test("unknown ids are NotFound with the error detail", async () => {
    const { api } = inProcess();
    const cases: [string, Promise<unknown>][] = [
      ["updateCollection", api.updateCollection({ collection: { id: "nope", name: "x" } })],
      ["deleteCollection", api.deleteCollection({ id: "nope" })],
      ["createFolder", api.createFolder({ collectionId: "nope", name: "x" })],
      ["updateFolder", api.updateFolder({ folder: { id: "nope" } })],
      ["deleteFolder", api.deleteFolder({ id: "nope" })],
      ["saveRequest", api.saveRequest({ request: { collectionId: "nope" } })],
      ["deleteRequest", api.deleteRequest({ id: "nope" })],
      ["deleteEnvironment", api.deleteEnvironment({ id: "nope" })],
    ];
    for (const [name, call] of cases) expect([name, await codeOf(call)]).toEqual([name, "NotFound"]);
    const error = await api.deleteRequest({ id: "nope" }).catch((e: unknown) => e);
    expect(apiErrorMessage(error)).toBe("The request was not found.");
    expect(cloudErrorAppCode(error)).toBe("REQUEST_NOT_FOUND");
  });

  test("deleting a folder removes its subfolders and their requests; cycles are refused", async () => {
    const { api, fake } = inProcess();
    const { collection } = await api.createCollection({ organizationId: ORG, workspaceId: WS, name: "C" });
    const cid = collection!.id;
    await api.createFolder({ collectionId: cid, id: "top", name: "Top" });
    await api.createFolder({ collectionId: cid, id: "sub", name: "Sub", parentId: "top" });
    await api.createFolder({ collectionId: cid, id: "other", name: "Other" });
    await api.saveRequest({ request: { collectionId: cid, id: "r1", folderId: "sub", name: "deep" } });
    await api.saveRequest({ request: { collectionId: cid, id: "r2", folderId: "other", name: "kept" } });

    expect(await codeOf(api.updateFolder({ folder: { id: "top", name: "Top", parentId: "sub" } }))).toBe("InvalidArgument");
    expect(await codeOf(api.createFolder({ collectionId: cid, id: "top", name: "again" }))).toBe("AlreadyExists");

    await api.deleteFolder({ id: "top" });
    expect([...fake.folders.keys()]).toEqual(["other"]);
    expect([...fake.requests.keys()]).toEqual(["r2"]);
  });

  test("an environment save replaces its variables and stamps them with its id", async () => {
    const { api } = inProcess();
    const { environment } = await api.saveEnvironment({
      environment: { organizationId: ORG, workspaceId: WS, name: "Dev", variables: [{ key: "host", value: "a" }] },
    });
    await api.saveEnvironment({
      environment: { id: environment!.id, organizationId: ORG, workspaceId: WS, name: "Dev", variables: [{ key: "token", value: "t", isSecret: true }] },
    });
    const { environments } = await api.listEnvironments({ organizationId: ORG, workspaceId: WS, groupId: "" });
    expect(environments).toHaveLength(1);
    expect(environments[0].variables.map((v) => [v.environmentId, v.key, v.isSecret])).toEqual([
      [environment!.id, "token", true],
    ]);
  });
});

describe("fake cloud failure switches", () => {
  test("a method fails with the chosen code for the chosen number of calls, others are untouched", async () => {
    const { api, fake } = inProcess();
    fake.fail("ListCollections", { code: Code.PermissionDenied, message: "No access.", times: 2 });
    for (let i = 0; i < 2; i++) {
      const error = await api.listCollections({}).catch((e: unknown) => e);
      expect((error as ConnectError).code).toBe(Code.PermissionDenied);
      expect(apiErrorMessage(error)).toBe("No access.");
    }
    await expect(api.listCollections({})).resolves.toBeDefined();
    await expect(api.listFolders({ collectionId: "x" })).resolves.toBeDefined();
  });

  test("the control endpoint of the HTTP server flips a failure by code name", async () => {
    const running = await startFakeCloudServer();
    try {
      const post = (action: string, body: unknown) =>
        fetch(`${running.url}/__fake-cloud/${action}`, { method: "POST", body: JSON.stringify(body) });
      expect((await post("fail", { method: "DeleteRequest", code: "Unimplemented" })).status).toBe(200);
      expect((await post("fail", { method: "DeleteRequest", code: "NoSuchCode" })).status).toBe(400);
      await expect(codeOf(createClient(OmbrelanService, createRouterTransport(running.fake.routes)).deleteRequest({ id: "x" }))).resolves.toBe(
        "Unimplemented",
      );
      await post("clear-failures", {});
      await post("seed", { collections: [{ id: "c1", name: "Seeded", organizationId: ORG, workspaceId: WS }] });
      expect(running.fake.collections.get("c1")?.name).toBe("Seeded");

      // Pages of another origin (a dev server, the desktop's own scheme) may call it.
      const preflight = await fetch(`${running.url}/kavro.ombrelan.v1.OmbrelanService/ListCollections`, {
        method: "OPTIONS",
        headers: { Origin: "http://127.0.0.1:1420", "Access-Control-Request-Method": "POST" },
      });
      expect(preflight.status).toBe(204);
      expect(preflight.headers.get("access-control-allow-origin")).toBe("http://127.0.0.1:1420");
      const allowed = preflight.headers.get("access-control-allow-headers")!.toLowerCase().split(/,\s*/);
      expect(allowed).toEqual(expect.arrayContaining(["authorization", "kavro-client", "kavro-client-version", "content-type"]));
    } finally {
      await running.close();
    }
  });
});

describe("fake cloud ExecuteHttpRequest", () => {
  let target: http.Server;
  let base = "";
  beforeAll(async () => {
    target = http.createServer((req, res) => {
      if (req.url === "/moved") {
        res.writeHead(302, { Location: "/echo" });
        res.end();
        return;
      }
      let body = "";
      req.on("data", (c: Buffer) => (body += c));
      req.on("end", () => {
        res.writeHead(201, "Made", { "X-Seen": req.headers["x-test"] ?? "", "Set-Cookie": ["a=1", "b=2"] });
        res.end(`${req.method} ${req.url} ${body}`);
      });
    });
    await new Promise<void>((r) => target.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${(target.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((r) => target.close(() => r())));

  test("sends the request and answers with status, headers in order, body and duration", async () => {
    const { api } = inProcess();
    const answer = await api.executeHttpRequest({
      method: "post",
      url: `${base}/echo`,
      headers: [{ name: "X-Test", value: "yes" }],
      body: new TextEncoder().encode("hello"),
    });
    expect(answer.statusCode).toBe(201);
    expect(answer.status).toBe("201 Made");
    expect(new TextDecoder().decode(answer.body)).toBe("POST /echo hello");
    expect(answer.headers.filter((h) => /x-seen|set-cookie/i.test(h.name)).map((h) => `${h.name}: ${h.value}`)).toEqual([
      "X-Seen: yes",
      "Set-Cookie: a=1",
      "Set-Cookie: b=2",
    ]);
    expect(typeof answer.durationMs).toBe("bigint");
  });

  test("redirects are followed unless turned off", async () => {
    const { api } = inProcess();
    const followed = await api.executeHttpRequest({ method: "GET", url: `${base}/moved` });
    expect(new TextDecoder().decode(followed.body)).toBe("GET /echo ");
    const kept = await api.executeHttpRequest({ method: "GET", url: `${base}/moved`, disableRedirects: true });
    expect(kept.statusCode).toBe(302);
  });

  test("a server that refuses private targets says so", async () => {
    const { api } = inProcess(new FakeCloud({ refusePrivateTargets: true }));
    const error = await api.executeHttpRequest({ method: "GET", url: `${base}/echo` }).catch((e: unknown) => e);
    expect(apiErrorMessage(error)).toContain("destination address is not allowed");
  });
});
