import { create } from "@bufbuild/protobuf";
import { describe, expect, it } from "vitest";
import { RequestSchema, type Request } from "../gen/ombrelan/v1/ombrelan_pb";
import { createRequestSaves, REQUEST_GONE_TEXT } from "./requestSaves";

// A server that keeps one version per request and refuses a save made on another one; the editor's
// tree is what it last loaded, and it loads only when asked to.
function setup() {
  const server = new Map<string, Request>([["r1", create(RequestSchema, { id: "r1", collectionId: "c1", name: "", version: 1n })]]);
  let tree = new Map(server);
  const sent: bigint[] = [];
  const saveEdited = createRequestSaves({
    loaded: (id) => tree.get(id),
    save: async (request, expectedVersion) => {
      sent.push(expectedVersion);
      await Promise.resolve();
      const stored = server.get(request.id)!;
      if (stored.version !== expectedVersion) throw new Error(`Someone else saved it (version ${stored.version}, yours is ${expectedVersion}).`);
      const saved = { ...request, version: stored.version + 1n };
      server.set(request.id, saved);
      return saved;
    },
    reload: async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      tree = new Map(server);
    },
  });
  const otherWriter = (name: string) => {
    const stored = server.get("r1")!;
    server.set("r1", { ...stored, name: stored.name + name, version: stored.version + 1n });
  };
  const addName = (name: string) => (request: Request) => ({ ...request, name: request.name + name });
  return { server, sent, saveEdited, otherWriter, addName };
}

describe("saving edits of a request from the suite editor", () => {
  it("runs saves to one request one after another, each on the version the one before left", async () => {
    const { server, sent, saveEdited, addName } = setup();
    expect(await Promise.all([saveEdited("r1", addName("a")), saveEdited("r1", addName("b")), saveEdited("r1", addName("c"))])).toEqual(["", "", ""]);
    expect(sent).toEqual([1n, 2n, 3n]);
    expect(server.get("r1")).toMatchObject({ name: "abc", version: 4n });
    expect(await saveEdited("gone", addName("x"))).toBe(REQUEST_GONE_TEXT);
  });

  it("fails on another writer's save, and the next attempt starts from the request as it is now", async () => {
    const { server, sent, saveEdited, otherWriter, addName } = setup();
    await saveEdited("r1", addName("a"));
    otherWriter("X");
    const first = saveEdited("r1", addName("b"));
    const queued = saveEdited("r1", addName("c"));
    await expect(first).rejects.toThrow("Someone else saved it (version 3, yours is 2).");
    // The save queued behind the failed one, and a later try, build on the other writer's version.
    expect(await queued).toBe("");
    expect(await saveEdited("r1", addName("b"))).toBe("");
    expect(sent).toEqual([1n, 2n, 3n, 4n]);
    expect(server.get("r1")).toMatchObject({ name: "aXcb", version: 5n });
  });
});
