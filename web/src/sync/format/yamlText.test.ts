import { describe, expect, it } from "vitest";

import { libraryDocumentText, plainDocumentText } from "./yamlText";
import { seededRandom } from "../testing/testSnapshots";

// Texts, numbers and shapes that each take another path of the YAML writer.
const texts = ["Get user", "{{baseUrl}}/orders/1?x=y", "", " ", "a: b", "a #b", "#x", "- a", "-", "?", ":", "x:", "'q'", '"dq"',
  `say "hi"`, `it's "x"`, "tab\there", "\ttab", "yes", "No", "on", "1_000", "1:20", "2001-12-14", "=", "<<", "~", "null", "e1",
  "0x1F", ".inf", "12", "1.5", "--- x", "...", "%x", "€ ünï 😀", "line\nnext", "two\n", "ends\n\n\n", "  lead\n  two\n",
  "\n\nfirst", " \n", "x\n \n", "trail  \nx", "a\n\n\nb", "a\t\nb", "# Title\n\nText.\n", "{\n  \"a\": 1\n}\n", "x".repeat(1100),
  "-_1", "+_", "._", "1_e5", "a\tb", `say "\t"`, "x\n\ty\n"];
const numbers = [0, -0, 2, -3, 1.5, 1e21, -1e21, 1e-7, 1.5e-7, 5e-324, 2 ** 53 + 2, Number.NaN, Infinity, -Infinity];

const random = seededRandom(0x5eed);
const pick = <T,>(list: readonly T[]): T => list[Math.floor(random() * list.length)];

function randomValue(depth: number): unknown {
  const roll = random();
  if (depth < 3 && roll < 0.2) return new Map(Array.from({ length: Math.floor(random() * 4) }, () => [pick(texts), randomValue(depth + 1)]));
  if (depth < 3 && roll < 0.35) return Array.from({ length: Math.floor(random() * 4) }, () => randomValue(depth + 1));
  if (roll < 0.5) return pick(numbers);
  if (roll < 0.55) return pick([true, false, null]);
  return pick(texts);
}

describe("the sync files' YAML writer", () => {
  // The common cases are written without the library; what is written must be byte for byte its text.
  it("writes what the library writes", () => {
    let written = 0;
    for (let round = 0; round < 3000; round += 1) {
      const value = new Map([["format", "ombrelan.sync/1"], [pick(texts), randomValue(0)], [pick(texts), randomValue(0)]]);
      const text = plainDocumentText(value);
      if (text === undefined) continue;
      written += 1;
      expect(text).toBe(libraryDocumentText(value));
    }
    expect(written).toBeGreaterThan(500);
  });

  it("writes a usual request without the library", () => {
    const request = new Map<string, unknown>([
      ["format", "ombrelan.sync/1"],
      ["id", "0193e4f2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"],
      ["name", "Create order"],
      ["url", "{{baseUrl}}/orders?expand=items"],
      ["order", 3],
      ["body", '{\n  "order": 1\n}\n'],
      ["settings", new Map([["http", new Map<string, unknown>([["headers", [new Map([["key", "Accept"], ["value", "*/*"]])]], ["timeoutMs", 30000]])]])],
    ]);
    expect(plainDocumentText(request)).toBe(libraryDocumentText(request));
  });
});
