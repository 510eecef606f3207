// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { Code, ConnectError } from "@connectrpc/connect";
import { projectVersion } from "../../projectVersion";
import { FakeCloud } from "../../tests/fake-cloud/fakeCloud";
import { startFakeCloudServer, type RunningFakeCloud } from "../../tests/fake-cloud/server";
import { createApiTransport } from "./transport";
import { collectionApiOf, createOmbrelanClient } from "./clients";
import { apiErrorMessage, cloudErrorAppCode } from "./errors";

const ORG = "11111111-1111-4111-8111-111111111111";
const WS = "22222222-2222-4222-8222-222222222222";

let server: RunningFakeCloud;
let fake: FakeCloud;

beforeAll(async () => {
  fake = new FakeCloud();
  server = await startFakeCloudServer(fake);
});
afterAll(() => server.close());
beforeEach(() => fake.reset());

function client(desktop: boolean, token: string | null, onUnauthenticated?: () => void) {
  let contentType = "";
  const transport = createApiTransport({
    baseUrl: server.url,
    desktop: () => desktop,
    accessToken: () => token,
    onUnauthenticated,
    fetch: async (input, init) => {
      contentType = new Headers(init?.headers).get("content-type") ?? "";
      return fetch(input, init);
    },
  });
  return { api: createOmbrelanClient(transport), contentType: () => contentType };
}

describe("the API transport", () => {
  test("sends the token and the desktop client headers as binary protobuf", async () => {
    const { api, contentType } = client(true, "tok-1");
    await api.listCollections({ organizationId: ORG, workspaceId: WS });
    const header = fake.calls[0].header;
    expect(fake.calls[0].method).toBe("ListCollections");
    expect(header.get("authorization")).toBe("Bearer tok-1");
    expect(header.get("kavro-client")).toBe("desktop");
    expect(header.get("kavro-client-version")).toBe(projectVersion());
    expect(header.get("content-type")).toBe("application/proto");
    expect(contentType()).toBe("application/proto");
  });

  test("in the web app: client kind web, no version, no token when signed out", async () => {
    const { api } = client(false, null);
    await api.listCollections({ organizationId: ORG, workspaceId: WS });
    const header = fake.calls[0].header;
    expect(header.get("kavro-client")).toBe("web");
    expect(header.has("kavro-client-version")).toBe(false);
    expect(header.has("authorization")).toBe(false);
  });

  test("a save with a stale version is refused with a cloud error whose text the UI shows", async () => {
    const api = collectionApiOf(client(true, "tok").api);
    const { collection } = await api.createCollection({ organizationId: ORG, workspaceId: WS, name: "Shop" });
    const saved = await api.saveRequest({
      request: { collectionId: collection!.id, name: "List orders", method: "GET", url: "https://shop.test/orders" },
      expectedVersion: 0n,
      client: "desktop",
    });
    expect(saved.request!.version).toBe(1n);
    const again = await api.saveRequest({ request: { ...saved.request!, name: "Orders" }, expectedVersion: 1n, client: "web" });
    expect(again.request!.version).toBe(2n);

    const stale = api.saveRequest({ request: { ...saved.request!, name: "Mine" }, expectedVersion: 1n, client: "desktop" });
    const error = await stale.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ConnectError);
    expect((error as ConnectError).code).toBe(Code.Aborted);
    expect(cloudErrorAppCode(error)).toBe("VERSION_CONFLICT");
    expect(apiErrorMessage(error)).toMatch(/^Someone else saved this request meanwhile \(version 2, yours is 1\)/);
    const { requests } = await api.listRequests({ collectionId: collection!.id });
    expect(requests.map((r) => r.name)).toEqual(["Orders"]);
  });

  test("an unauthenticated answer is reported and passed on unchanged", async () => {
    fake.options.token = "good";
    try {
      let ended = 0;
      const { api } = client(true, "expired", () => ended++);
      const error = await api.listCollections({ organizationId: ORG, workspaceId: WS }).catch((e: unknown) => e);
      expect((error as ConnectError).code).toBe(Code.Unauthenticated);
      expect(ended).toBe(1);
    } finally {
      delete fake.options.token;
    }
  });
});
