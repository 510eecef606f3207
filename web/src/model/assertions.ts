// Response checks of requests and suites, their labels, and the checks a request inherits from the
// collection and folders above it.

import { v4 as uuidv4 } from "uuid";

export const assertionSources = ["status", "header", "body", "json", "duration", "size"] as const;
export type AssertionSource = (typeof assertionSources)[number];

export const assertionOperators = [
  "equals",
  "notEquals",
  "contains",
  "notContains",
  "exists",
  "notExists",
  "lessThan",
  "lessThanOrEqual",
  "greaterThan",
  "greaterThanOrEqual",
  "matches",
  "isType",
  "jsonSchema",
] as const;
export type AssertionOperator = (typeof assertionOperators)[number];

export interface Assertion {
  id: string;
  enabled: boolean;
  label: string;
  source: AssertionSource;
  path: string;
  operator: AssertionOperator;
  expected: string;
}

export const isAssertionSource = (value: unknown): value is AssertionSource =>
  typeof value === "string" && (assertionSources as readonly string[]).includes(value);

export const isAssertionOperator = (value: unknown): value is AssertionOperator =>
  typeof value === "string" && (assertionOperators as readonly string[]).includes(value);

const sourceDefaults: Record<AssertionSource, Pick<Assertion, "path" | "operator" | "expected">> = {
  status: { path: "", operator: "equals", expected: "200" },
  header: { path: "Content-Type", operator: "contains", expected: "json" },
  body: { path: "", operator: "contains", expected: "" },
  json: { path: "$.id", operator: "exists", expected: "" },
  duration: { path: "", operator: "lessThan", expected: "1000" },
  size: { path: "", operator: "lessThan", expected: "1048576" },
};

export function createAssertion(fields: Partial<Omit<Assertion, "id">> = {}): Assertion {
  const source = fields.source ?? "status";
  return { id: uuidv4(), enabled: true, label: "", source, ...sourceDefaults[source], ...fields };
}

const sourceLabels: Record<AssertionSource, string> = {
  status: "Status code",
  header: "Header",
  body: "Body",
  json: "JSON",
  duration: "Response time",
  size: "Response size",
};

const operatorLabels: Record<AssertionOperator, string> = {
  equals: "equals",
  notEquals: "does not equal",
  contains: "contains",
  notContains: "does not contain",
  exists: "exists",
  notExists: "does not exist",
  lessThan: "is less than",
  lessThanOrEqual: "is at most",
  greaterThan: "is greater than",
  greaterThanOrEqual: "is at least",
  matches: "matches",
  isType: "is of type",
  jsonSchema: "matches schema",
};

const comparisons: AssertionOperator[] = ["lessThan", "lessThanOrEqual", "greaterThan", "greaterThanOrEqual"];

/** What a check reads as in lists; two checks of a suite are the same check when these are equal. */
export function assertionLabel(assertion: Assertion): string {
  const own = assertion.label.trim();
  if (own) return own;
  const parts = [sourceLabels[assertion.source] ?? assertion.source];
  if (assertion.source === "header") parts.push(assertion.path.trim() || "?");
  if (assertion.source === "json") parts.push(assertion.path.trim() || "$");
  parts.push(operatorLabels[assertion.operator] ?? assertion.operator);
  if (assertion.operator !== "exists" && assertion.operator !== "notExists" && assertion.operator !== "jsonSchema") {
    parts.push(assertion.expected.trim());
    if (assertion.source === "duration" && comparisons.includes(assertion.operator)) parts.push("ms");
  }
  return parts.join(" ").trim();
}

/**
 * `assertionLabel` that works out each check's label once: for an owner that compares new checks with
 * many kept ones (checks are never changed in place; a changed check is a new object). Dropped with
 * its owner.
 */
export function createAssertionLabels(): (assertion: Assertion) => string {
  const known = new WeakMap<Assertion, string>();
  return (assertion) => {
    let label = known.get(assertion);
    if (label === undefined) {
      label = assertionLabel(assertion);
      known.set(assertion, label);
    }
    return label;
  };
}

/** The checks of a stored list, leaving out entries that are not checks. */
export function readAssertions(value: unknown): Assertion[] {
  if (!Array.isArray(value)) return [];
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return value
    .filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null)
    .filter((entry) => isAssertionSource(entry.source) && isAssertionOperator(entry.operator))
    .map((entry) => ({
      id: text(entry.id),
      enabled: entry.enabled !== false,
      label: text(entry.label),
      source: entry.source as AssertionSource,
      path: text(entry.path),
      operator: entry.operator as AssertionOperator,
      expected: text(entry.expected),
    }));
}
