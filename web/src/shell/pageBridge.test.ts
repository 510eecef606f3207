/// <reference types="node" />
// The script the host puts into the app's pages (src/shell/bridge/page_bridge.js), run against a
// fresh window object and document each time, with a stand-in for the bridge's private world.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import type { ShellBridge } from "./bridge";

const source = readFileSync(
  join(dirname(fileURLToPath(import.meta.url)), "../../../src/shell/bridge/page_bridge.js"),
  "utf8",
);

interface Sent {
  id: number;
  cmd: string;
  args?: unknown;
  bytes?: string;
}

type PageWindow = { top?: PageWindow; __OMBRELAN__?: ShellBridge };

function runScript(page: PageWindow, doc: Document) {
  new Function("window", "document", source)(page, doc);
}

function loadPage() {
  const page: PageWindow = {};
  page.top = page;
  const doc = document.implementation.createHTMLDocument("app");
  const sent: Sent[] = [];
  doc.addEventListener("ombrelan:bridge-call", (event) => {
    sent.push(JSON.parse((event as CustomEvent).detail));
  });
  const reply = (detail: unknown) => doc.dispatchEvent(new CustomEvent("ombrelan:bridge-reply", { detail }));
  runScript(page, doc);
  const shell = page.__OMBRELAN__!;
  return { page, doc, shell, sent, reply };
}

describe("page bridge script", () => {
  it("sends each call as JSON text and settles it by its id, in any order", async () => {
    const { shell, sent, reply } = loadPage();
    const first = shell.invoke("execute_http", { request: { url: "http://x/" } });
    const second = shell.invoke("folder_sync_device_name");
    expect(sent).toEqual([
      { id: 1, cmd: "execute_http", args: { request: { url: "http://x/" } } },
      { id: 2, cmd: "folder_sync_device_name", args: {} },
    ]);
    reply(JSON.stringify({ id: 2, ok: true, value: null }));
    reply(JSON.stringify({ id: 1, ok: false, value: "Could not connect: refused" }));
    await expect(second).resolves.toBeNull();
    await expect(first).rejects.toBe("Could not connect: refused");
  });

  it("ignores replies it cannot read or did not ask for", async () => {
    const { shell, reply } = loadPage();
    const call = shell.invoke("x");
    reply({ id: 1, ok: true, value: "not text" });
    reply("{broken");
    reply(JSON.stringify({ id: 99, ok: true, value: 1 }));
    reply(JSON.stringify({ id: 1, ok: true, value: "answer" }));
    reply(JSON.stringify({ id: 1, ok: true, value: "late" }));
    await expect(call).resolves.toBe("answer");
  });

  it("stays out of frames other than the top one", () => {
    const page: PageWindow = { top: {} };
    runScript(page, document.implementation.createHTMLDocument("frame"));
    expect(page.__OMBRELAN__).toBeUndefined();
  });

  it("sends bytes as Base64 and refuses arguments JSON cannot carry", async () => {
    const { shell, sent } = loadPage();
    void shell.invoke("upload", new Uint8Array([0, 1, 2, 255]));
    expect(sent[0]).toEqual({ id: 1, cmd: "upload", bytes: "AAEC/w==" });
    await expect(shell.invoke("x", { n: BigInt(1) })).rejects.toMatch(/BigInt/);
    expect(sent).toHaveLength(1);
  });

  it("keeps its object in place and calls callbacks back, once when asked", () => {
    const { page, doc, shell } = loadPage();
    runScript(page, doc);
    expect(page.__OMBRELAN__).toBe(shell);
    expect(() => {
      page.__OMBRELAN__ = {} as ShellBridge;
    }).toThrow(TypeError);
    expect(Object.isFrozen(shell)).toBe(true);

    const seen: unknown[] = [];
    const every = shell.transformCallback((payload) => seen.push(["every", payload]));
    const once = shell.transformCallback((payload) => seen.push(["once", payload]), true);
    shell.runCallback(every, 1);
    shell.runCallback(once, 2);
    shell.runCallback(once, 3);
    shell.unregisterCallback(every);
    shell.runCallback(every, 4);
    shell.runCallback(12345, 5);
    expect(seen).toEqual([
      ["every", 1],
      ["once", 2],
    ]);
  });
});
