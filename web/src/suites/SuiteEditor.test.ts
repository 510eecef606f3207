import { expect, test } from "vitest";
import { createAssertion } from "../model/assertions";
import { settingsWithCheck } from "./SuiteEditor";

test("a check saved on a request follows its stored checks, every other member kept as stored", () => {
  const check = createAssertion({ expected: "201" });
  const stored = JSON.stringify({
    http: { assertions: [{ id: "old", source: "status", custom: true }], headers: [{ key: "A", value: "1" }] },
    grpc: { serviceName: "s" },
    extra: [1],
  });
  expect(JSON.parse(settingsWithCheck(stored, check))).toEqual({
    http: { assertions: [{ id: "old", source: "status", custom: true }, check], headers: [{ key: "A", value: "1" }] },
    grpc: { serviceName: "s" },
    extra: [1],
  });
  for (const empty of ["", "not json", "[1]", JSON.stringify({ http: { assertions: "x" } })])
    expect(JSON.parse(settingsWithCheck(empty, check)).http.assertions).toEqual([check]);
});
