import { describe, expect, it } from "vitest";
import { messageText, schemaSummary } from "./text";

describe("schemaSummary", () => {
  it.each([
    ["  ", "No schema saved"],
    [JSON.stringify({ data: { __schema: { types: [{}, {}, {}], directives: [{}] } } }), "3 types · 1 directives"],
    [JSON.stringify({ data: { __schema: { types: [{}], directives: "x" } } }), "1 types · 0 directives"],
    [JSON.stringify({ data: { __schema: { types: [], directives: [] } } }), "Saved GraphQL schema"],
    ["type Query { a: Int }\n  input In { b: Int }\nenum E { X }\nextend type Query { c: Int }\nscalar Date", "4 SDL definitions"],
    ["schema { query: Query }", "Saved GraphQL schema"],
    ["{ not json", "Saved GraphQL schema"],
  ])("%j", (schema, summary) => {
    expect(schemaSummary(schema)).toBe(summary);
  });
});

describe("messageText", () => {
  it("shows texts, bytes, blobs and other values", () => {
    const bytes = new TextEncoder().encode("héllo");
    expect(messageText("as is")).toBe("as is");
    expect(messageText(bytes)).toBe("héllo");
    expect(messageText(bytes.buffer)).toBe("héllo");
    expect(messageText(new Blob([new Uint8Array(5)]))).toBe("[binary blob: 5 B]");
    expect(messageText(42)).toBe("42");
    expect(messageText(null)).toBe("null");
  });
});
