import { describe, expect, it } from "vitest";
import { assertionLabel, createAssertion, type Assertion } from "./assertions";

describe("check labels", () => {
  it.each<[Partial<Assertion>, string]>([
    [{}, "Status code equals 200"],
    [{ label: "  Logged in  " }, "Logged in"],
    [{ source: "header" }, "Header Content-Type contains json"],
    [{ source: "header", path: " ", operator: "exists" }, "Header ? exists"],
    [{ source: "json", path: "" }, "JSON $ exists"],
    [{ source: "json", operator: "jsonSchema", expected: "{}" }, "JSON $.id matches schema"],
    [{ source: "body" }, "Body contains"],
    [{ source: "duration", operator: "lessThanOrEqual", expected: " 300 " }, "Response time is at most 300 ms"],
    [{ source: "duration", operator: "equals", expected: "5" }, "Response time equals 5"],
    [{ source: "size", operator: "greaterThan" }, "Response size is greater than 1048576"],
    [{ operator: "notEquals", expected: "500" }, "Status code does not equal 500"],
    // Parts are joined as they are: blanks inside a value are never collapsed, so these stay apart.
    [{ source: "body", expected: "took   ms" }, "Body contains took   ms"],
    [{ source: "body", expected: "took ms" }, "Body contains took ms"],
    [{ source: "duration", expected: "" }, "Response time is less than  ms"],
  ])("%j reads %j", (fields, label) => {
    expect(assertionLabel(createAssertion(fields))).toBe(label);
  });
});
