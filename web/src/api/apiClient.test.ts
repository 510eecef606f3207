import { afterEach, expect, test, vi } from "vitest";
import { SERVER_URL_KEY } from "./baseUrl";

afterEach(() => {
  delete window.__OMBRELAN__;
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.resetModules();
});

test("the shared client reads the desktop's server address at load and sends the session's token", async () => {
  window.__OMBRELAN__ = {} as NonNullable<Window["__OMBRELAN__"]>;
  localStorage.setItem(SERVER_URL_KEY, "http://127.0.0.1:9/");
  const seen: { url: string; header: Headers }[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    seen.push({ url, header: new Headers(init.headers) });
    return new Response(new Uint8Array(), { status: 200, headers: { "content-type": "application/proto" } });
  });
  const { useAuthStore } = await import("./session");
  const { apiBaseUrl, collectionApi, clientKind } = await import("./apiClient");
  useAuthStore.getState().setSession({ accessToken: "abc", expiresAt: "", userId: "u", organizationId: "o" });

  expect(apiBaseUrl).toBe("http://127.0.0.1:9");
  expect(clientKind()).toBe("desktop");
  await collectionApi.listCollections({ organizationId: "o", workspaceId: "w" });
  expect(seen[0].url).toBe("http://127.0.0.1:9/kavro.ombrelan.v1.OmbrelanService/ListCollections");
  expect(seen[0].header.get("authorization")).toBe("Bearer abc");

  // Leaving the shell changes the client kind at the next call; the address stays as loaded.
  delete window.__OMBRELAN__;
  expect(clientKind()).toBe("web");
  await collectionApi.listCollections({});
  expect(seen[1].header.get("kavro-client")).toBe("web");
  expect(seen[1].url.startsWith("http://127.0.0.1:9/")).toBe(true);
});

test("an unauthenticated answer ends the session", async () => {
  const { useAuthStore } = await import("./session");
  const { ombrelanClient } = await import("./apiClient");
  useAuthStore.getState().setSession({ accessToken: "old", expiresAt: "", userId: "u", organizationId: "o" });
  vi.stubGlobal("fetch", async () =>
    new Response(JSON.stringify({ code: "unauthenticated", message: "expired" }), {
      status: 401,
      headers: { "content-type": "application/json" },
    }),
  );
  await expect(ombrelanClient.listCollections({})).rejects.toThrow("expired");
  expect(useAuthStore.getState().session).toBeNull();
  expect(localStorage.getItem("kavro.accessToken")).toBeNull();
});
