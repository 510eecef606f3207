// @vitest-environment node
// The serving host behind invokeHostCommand: calls run side by side in one process, answers find their
// calls, rejections are the command's text, and stopping lets the calls still running finish.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostAvailable, invokeHostCommand, stopHost } from "./ombrelanCmd";

let server: http.Server;
let base: string;
// Answers of /held wait here until the test lets them go.
const held: http.ServerResponse[] = [];
let heldArrived: () => void = () => {};

beforeAll(async () => {
  server = http.createServer((req, res) => {
    if (req.url === "/held") {
      held.push(res);
      heldArrived();
      return;
    }
    res.end(req.url);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise((resolve) => server.close(resolve)));

const get = (path: string) => invokeHostCommand("execute_http", { request: { method: "GET", url: `${base}${path}` } });

describe.skipIf(!hostAvailable)("the serving host", () => {
  it("answers calls while an earlier one still waits, each with its own answer", async () => {
    const arrived = new Promise<void>((resolve) => (heldArrived = resolve));
    const slow = get("/held");
    await arrived;
    // The held call has reached the server and gets no answer until the others are done.
    const [a, b, unknown] = await Promise.allSettled([get("/a"), get("/b"), invokeHostCommand("no_such_command", {})]);
    expect(a).toMatchObject({ status: "fulfilled", value: { status: "200 OK", bodyBase64: btoa("/a") } });
    expect(b).toMatchObject({ status: "fulfilled", value: { bodyBase64: btoa("/b") } });
    expect(unknown).toEqual({ status: "rejected", reason: "Command no_such_command not found" });
    held.shift()!.end("late");
    await expect(slow).resolves.toMatchObject({ bodyBase64: btoa("late") });
  });

  it("rejects with the command's own text", async () => {
    await expect(invokeHostCommand("execute_http", {})).rejects.toBe(
      "invalid args `request` for command `execute_http`: command execute_http missing required key request",
    );
  });

  it("lets a call still running finish when stopped, and starts afresh on the next call", async () => {
    const arrived = new Promise<void>((resolve) => (heldArrived = resolve));
    const slow = get("/held");
    await arrived;
    const stopped = stopHost();
    held.shift()!.end("after the stop");
    await stopped;
    await expect(slow).resolves.toMatchObject({ bodyBase64: btoa("after the stop") });
    await expect(get("/again")).resolves.toMatchObject({ bodyBase64: btoa("/again") });
  });
});
