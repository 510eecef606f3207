import { describe, expect, it } from "vitest";
import { createAssertion } from "./assertions";
import { inheritedAssertions, parseRequestSettings, scopeSettingsByKey } from "./settings";

describe("parseRequestSettings", () => {
  it("fills what is missing or of the wrong type with defaults and keeps every other member", () => {
    expect(parseRequestSettings("")).toMatchObject({
      grpc: {
        serviceName: "",
        methodName: "",
        plaintext: false,
        timeoutMs: 0,
        reflectionTimeoutMs: 0,
        serviceDefinition: "",
        tlsServerName: "",
        useReflection: true,
        emitDefaultValues: false,
        maxResponseMessageMb: 0,
      },
      http: { options: { validateTlsCertificates: true }, headers: [], assertions: [], auth: {} },
    });
    const check = createAssertion({ source: "json", path: "$.name" });
    const settings = parseRequestSettings(
      JSON.stringify({
        grpc: { serviceName: "shop.Items", plaintext: "yes", timeoutMs: -5, useReflection: false, extra: 1 },
        http: { options: { validateTlsCertificates: false }, headers: [{ key: "A", value: "1" }, "bad"], assertions: [check, { source: "x" }] },
        kafka: { password: "p" },
      }),
    );
    expect(settings.grpc).toMatchObject({ serviceName: "shop.Items", plaintext: false, timeoutMs: 0, useReflection: false, extra: 1 });
    expect(settings.http.options.validateTlsCertificates).toBe(false);
    expect(settings.http.headers).toEqual([{ key: "A", value: "1" }]);
    expect(settings.http.assertions).toEqual([check]);
    expect(settings.kafka).toEqual({ password: "p" });
    expect(parseRequestSettings("[1]").grpc.useReflection).toBe(true);
    expect(parseRequestSettings("{not json").http.assertions).toEqual([]);
  });
});

describe("inheritedAssertions", () => {
  const on = (expected: string) => createAssertion({ expected });
  const off = { ...on("off"), enabled: false };
  const collections = [{ id: "c1", settingsJson: JSON.stringify({ assertions: [on("collection"), off] }) }];
  const folders = [
    { id: "top", settingsJson: JSON.stringify({ assertions: [on("top")] }) },
    { id: "mid", parentId: "top", settingsJson: JSON.stringify({ assertions: [on("mid")] }) },
    { id: "leaf", parentId: "mid" },
    { id: "loop-a", parentId: "loop-b" },
    { id: "loop-b", parentId: "loop-a", settingsJson: JSON.stringify({ assertions: [on("loop")] }) },
  ];
  const scopedScripts = scopeSettingsByKey(collections, folders);
  const expectedOf = (folderId?: string) =>
    inheritedAssertions({ collectionId: "c1", collectionName: "Shop", folderId, folders, scopedScripts }).map((a) => a.expected);

  it.each<[string | undefined, string[]]>([
    [undefined, ["collection"]],
    ["leaf", ["collection", "top", "mid"]],
    ["unknown", ["collection"]],
    // A folder cycle ends instead of looping.
    ["loop-a", ["collection", "loop"]],
  ])("a request in folder %s inherits %j", (folderId, expected) => {
    expect(expectedOf(folderId)).toEqual(expected);
  });
});
