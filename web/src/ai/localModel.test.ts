// @vitest-environment node
// Both routes of the local-model client against a fake model server on loopback: the browser route
// with the page's own fetch, the desktop route through the real host's commands.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { hostAvailable, invokeHostCommand } from "../../tests/host/ombrelanCmd";
import { closedPort, startFakeModelServer, type RunningModelServer } from "../../tests/peers/fakeModelServer";
import {
  isLocalModelUrl,
  listLocalModels,
  runLocalModel,
  withJsonSchemaPrompt,
  type LocalModelPrompt,
  type LocalModelRoutes,
} from "./localModel";
import type { LocalModelSettings } from "./localModelSettings";

let server: RunningModelServer;
beforeAll(async () => {
  server = await startFakeModelServer();
});
afterAll(() => server.close());
beforeEach(() => {
  server.replyWith(null);
  server.requests.length = 0;
});

const prompt: LocalModelPrompt = { system: "", prompt: "P", jsonSchema: "S" };
const refusedInvoke = () => Promise.reject(new Error("the host must not be called"));
const browser: LocalModelRoutes = { desktop: () => false, invoke: refusedInvoke, fetch: (input, init) => fetch(input, init) };
const host: LocalModelRoutes = {
  desktop: () => true,
  invoke: invokeHostCommand as LocalModelRoutes["invoke"],
  fetch: () => Promise.reject(new Error("the page must not send")),
};

function settings(change: Partial<LocalModelSettings> = {}): LocalModelSettings {
  return { baseUrl: `${server.baseUrl}/`, mode: "local", model: "llama3.1", runtime: "custom", ...change };
}

describe("addresses and prompts", () => {
  it.each([
    ["http://[::1]:1234/v1", true],
    ["https://127.0.0.1/v1", true],
    ["  http://LOCALHOST:11434/v1 ", true],
    ["http://127.5.0.1:8080", true],
    ["http://192.168.0.10:11434/v1", false],
    ["ftp://localhost/", false],
    ["localhost:11434", false],
    ["127.0.0.1:11434", false],
    ["http://127.0.0.1.evil.example/v1", false],
    ["http://127.evil.example/v1", false],
    ["http://127.0.0.1@evil.example/v1", false],
    ["http://localhost.evil.example/v1", false],
    ["http://[::ffff:127.0.0.1]/v1", false],
  ])("%s is on this computer: %s", (text, local) => {
    expect(isLocalModelUrl(text)).toBe(local);
  });

  it("put the schema after the prompt", () => {
    expect(withJsonSchemaPrompt({ system: "x", prompt: "P", jsonSchema: "S" })).toBe(
      "P\n\nAnswer with one JSON object that follows this JSON schema, and nothing else:\nS",
    );
  });

  it("refuse a remote address and a blank model before sending anything, on either route", async () => {
    const fetchSpy = vi.fn(browser.fetch);
    const invokeSpy = vi.fn(refusedInvoke);
    for (const desktop of [false, true]) {
      const routes = { desktop: () => desktop, invoke: invokeSpy, fetch: fetchSpy };
      await expect(runLocalModel(settings({ baseUrl: "http://10.0.0.2/v1", model: "" }), prompt, routes)).rejects.toThrow(
        "Local models must run on this computer (localhost or 127.0.0.1).",
      );
      await expect(runLocalModel(settings({ model: " \t" }), prompt, routes)).rejects.toThrow("Pick a local model first.");
      await expect(listLocalModels("http://192.168.0.10:11434/v1", routes)).resolves.toEqual([]);
    }
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(invokeSpy).not.toHaveBeenCalled();
  });
});

describe("the browser route", () => {
  it("sends the whole prompt, with a system message even when it is empty, and gives the answer's text", async () => {
    await expect(runLocalModel(settings({ model: " llama3.1" }), prompt, browser)).resolves.toBe(
      `echo: ${withJsonSchemaPrompt(prompt)}`,
    );
    expect(server.requests).toHaveLength(1);
    const [request] = server.requests;
    expect(request.url).toBe("/v1/chat/completions");
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.body).toBe(
      JSON.stringify({
        messages: [
          { content: "", role: "system" },
          { content: withJsonSchemaPrompt(prompt), role: "user" },
        ],
        model: " llama3.1",
        response_format: { type: "json_object" },
        stream: false,
        temperature: 0.2,
      }),
    );
  });

  it("sends to the address it checked: spaces around the stored one, a non-breaking one too, are left out", async () => {
    const sent: string[] = [];
    const routes = { ...browser, fetch: ((input, init) => (sent.push(String(input)), fetch(input, init))) as typeof fetch };
    const padded = settings({ baseUrl: `\u00a0 ${server.baseUrl}/\u00a0` });
    await expect(runLocalModel(padded, prompt, routes)).resolves.toBe(`echo: ${withJsonSchemaPrompt(prompt)}`);
    server.replyWith(() => ({ status: 200, body: JSON.stringify({ data: [{ id: "m" }] }) }));
    await expect(listLocalModels(padded.baseUrl, routes)).resolves.toEqual(["m"]);
    expect(sent).toEqual([`${server.baseUrl}/chat/completions`, `${server.baseUrl}/models`]);
    expect(server.requests.map((r) => r.url)).toEqual(["/v1/chat/completions", "/v1/models"]);
  });

  it.each([
    [404, JSON.stringify({ error: "model not found" }), "The local model answered 404: request failed"],
    [500, JSON.stringify({ error: { message: "out of memory" } }), "The local model answered 500: out of memory"],
    [502, "<html>Bad gateway</html>", "The local model answered 502: request failed"],
    [200, "<html></html>", "The local model's answer has no message."],
    [200, JSON.stringify({ choices: [{ message: { content: 3 } }] }), "The local model's answer has no message."],
  ])("a %i answer %s fails with its text", async (status, body, text) => {
    server.replyWith(() => ({ status, body }));
    await expect(runLocalModel(settings(), prompt, browser)).rejects.toThrow(text);
  });

  it("fails with the advice text when nothing answers, and does not follow a redirect elsewhere", async () => {
    const port = await closedPort();
    const advice = "Could not reach the local model. Is it running, and does it allow this page (for Ollama, set OLLAMA_ORIGINS)?";
    await expect(runLocalModel(settings({ baseUrl: `http://127.0.0.1:${port}/v1` }), prompt, browser)).rejects.toThrow(advice);

    const elsewhere = await startFakeModelServer();
    try {
      server.replyWith(() => ({ status: 307, body: "", headers: { Location: `${elsewhere.baseUrl}/chat/completions` } }));
      await expect(runLocalModel(settings(), prompt, browser)).rejects.toThrow(advice);
      expect(elsewhere.requests).toEqual([]);
    } finally {
      await elsewhere.close();
    }
  });

  it("lists the text ids sorted, and fails on lists it cannot read", async () => {
    server.replyWith(() => ({ status: 200, body: JSON.stringify({ data: [{ id: "b" }, { id: 7 }, {}, { id: "B" }, { id: "a" }] }) }));
    await expect(listLocalModels(`${server.baseUrl}//`, browser)).resolves.toEqual(["B", "a", "b"]);
    expect(server.requests.map((r) => `${r.method} ${r.url}`)).toEqual(["GET /v1/models"]);

    server.replyWith(() => ({ status: 500, body: JSON.stringify({ data: null }) }));
    await expect(listLocalModels(server.baseUrl, browser)).resolves.toEqual([]);
    for (const body of [JSON.stringify({ data: {} }), JSON.stringify({ data: [null] }), "not json"]) {
      server.replyWith(() => ({ status: 200, body }));
      await expect(listLocalModels(server.baseUrl, browser)).rejects.toThrow();
    }
  });
});

describe.skipIf(!hostAvailable)("the desktop route through the real host", { timeout: 30_000 }, () => {
  it("runs the prompt with the host's command, which leaves an empty system message out", async () => {
    await expect(runLocalModel(settings(), prompt, host)).resolves.toBe(`echo: ${withJsonSchemaPrompt(prompt)}`);
    const sent = JSON.parse(server.requests[0].body);
    expect(sent.messages).toEqual([{ content: withJsonSchemaPrompt(prompt), role: "user" }]);
    expect(sent.response_format).toEqual({ type: "json_object" });
    await expect(listLocalModels(server.baseUrl, host)).resolves.toEqual(["llama3.1", "qwen2.5"]);
  });

  it("fails with the host's texts", async () => {
    const port = await closedPort();
    await expect(runLocalModel(settings({ baseUrl: `http://127.0.0.1:${port}/v1` }), prompt, host)).rejects.toThrow(
      "Could not reach the local model. Is Ollama or LM Studio running?",
    );
    server.replyWith(() => ({ status: 404, body: JSON.stringify({ error: "model not found" }) }));
    await expect(runLocalModel(settings(), prompt, host)).rejects.toThrow("The local model answered 404 Not Found: model not found");
    await expect(listLocalModels(server.baseUrl, host)).rejects.toThrow("The local model answered 404 Not Found: model not found");
  });
});
