// The sync files' YAML read without the library: for every text it reads, what the library reads, member
// order, signs of zeros and NaN included; every text the library refuses, or reads in ways not covered
// (collections nested past the reader's bound among them), is left to it. The random documents' seed
// changes from run to run; a failure names it, and OMBRELAN_YAML_READ_SEED=<seed> reads the same
// documents again.
import { parse } from "yaml";
import { describe, expect, it } from "vitest";

import { maxNesting, plainDocumentValue } from "./yamlRead";
import { documentText, libraryDocumentText } from "./yamlText";
import { seededRandom } from "../testing/testSnapshots";

// What the library reads, or that it refuses the text.
function libraryRead(text: string): { value: unknown } | { refused: string } {
  try {
    return { value: parse(text) };
  } catch (error) {
    return { refused: String(error) };
  }
}

// The same plain data: own members in the same order, lists alike, primitives the same to the sign of zero.
function sameData(a: unknown, b: unknown): boolean {
  if (typeof a !== "object" || a === null || typeof b !== "object" || b === null) return Object.is(a, b);
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((item, i) => sameData(item, b[i]));
  if (Array.isArray(b) || Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  const keys = Object.keys(a);
  const others = Object.keys(b);
  return (
    keys.length === others.length &&
    keys.every((key, i) => key === others[i] && sameData((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]))
  );
}

// Read without the library, the value is the library's; a text it refuses is never read.
function expectAsLibrary(text: string, label: string): boolean {
  const fast = plainDocumentValue(text);
  if (fast === undefined) return false;
  const library = libraryRead(text);
  expect("value" in library ? undefined : library.refused, label).toBeUndefined();
  expect(sameData(fast, (library as { value: unknown }).value), `${label}: ${JSON.stringify(fast)}`).toBe(true);
  return true;
}

describe("the sync files' YAML read without the library", () => {
  it.each([
    ["a file as written, with comments and blank lines", "# Top\nformat: x\n\nid: r1  # the id\nname: Get user\n   # indented\n", true],
    ["CR LF line ends", "a: 1\r\nb:\r\n  - x\r\n", true],
    ["plain values of every kind", "a: ~\nb: null\nc:\nd: true\ne: False\nf: 0x1F\ng: 0o17\nh: -0\ni: -0.0\nj: .nan\nk: -.inf\nl: 1e3\nm: 012\nn: 2001-12-14\n", true],
    ["keys read as other values", "1.0: a\n~: b\ntrue: c\n-0: d\n0x10: e\n\"1\": f\n", true],
    ["a key named __proto__ and one named toString", "__proto__: 1\ntoString: 2\n", true],
    ["quoted texts and keys", "\"k y\": \"a\\tb\\u00e9\\\"\"\n'q': 'it''s'\nc: \"\"  # empty\n", true],
    ["nested mappings, sequences at the key's column and below it", "a:\n  b:\n    c: 1\nd:\n- x\n- y: 1\n  z: [] # none\ne:\n  -\n    f: {}\n  - - nested\n", false],
    ["sequences of mappings and of null items", "a:\n  - k: v\n    l:\n      m: 1\n  -\n  - # only a comment\n", true],
    ["literal texts with every header", "a: |\n  x\n\n  y\nb: |-\n  x\n\nc: |+\n  x\n\n\nd: |2\n    more\n  less\ne: |\n\n  after a blank\n", true],
    ["a literal text indented beyond its indicator, then a blank line as deep", "a: |1\n   x\n   \nb: 1\n", true],
    ["literal texts with trailing and leading blanks", "a: |+\n  x\n   \n  \nb: |\n  \n    deep\n      deeper\n\n   \nc: 1\n", true],
    ["plain texts with colons, hashes and brackets inside", "url: http://a.test/x#y\nb: a#b\nc: x, [y] {z}\nd: -x\n", true],
    ["plain texts and keys with Unicode spaces at their ends", "a: \u00a0\nb: x\u3000\n\u2000c\u00a0: d\n", true],
    ["a key given twice", "a: 1\na: 2\n", false],
    ["a zero given twice as a key", "0: a\n-0: b\n", false],
    ["a nested mapping in a plain value", "a: b: c\n", false],
    ["a plain value ending with a colon", "a: b:\nc: d\n", false],
    ["a plain text going on on the next line", "a: b\n  c\n", false],
    ["a comment more indented after a value", "a: b\n    # c\nd: 1\n", true],
    ["a line more indented after a comment after a value", "a: b\n  # c\n  d\n", false],
    ["a multi-line quoted text", "a: \"b\n  c\"\n", false],
    ["a quoted text with a comment and no space", "a: 'b'#c\n", false],
    ["a tab", "a:\tb\n", false],
    ["an anchor and an alias", "a: &x 1\nb: *x\n", false],
    ["a tag", "a: !!str 1\n", false],
    ["a flow mapping", "a: {b: 1}\n", false],
    ["a folded text", "a: >\n  b\n", false],
    ["an explicit key", "? a\n: b\n", false],
    ["a document marker", "---\na: 1\n", false],
    ["a text without a final line break", "a: 1", false],
    ["a byte order mark", "\ufeffa: 1\n", false],
    ["a CR alone", "a: 1\rb: 2\n", false],
    ["a next-line character", "a: b\u0085c\n", false],
    ["a list at the top", "- a\n", false],
    ["comments only", "# a\n", false],
    ["an indented first line", "  a: 1\n", false],
    ["a literal text in a sequence", "a:\n  - |\n    x\n", false],
    ["a literal text after its key's dash", "a:\n  - k: |\n      x\n", false],
    ["a literal header with a comment", "a: | # c\n  x\n", false],
    ["a literal text with more-indented leading blank lines", "a: |\n      \n  x\n", false],
    ["an empty literal text", "a: |\nb: 1\n", false],
    ["a mapping item less indented than the first", "a:\n    b: 1\n  c: 2\n", false],
    ["a merge key", "<<: 1\n", false],
  ])("reads %s as the library does", (name, text, read) => {
    expect(expectAsLibrary(text, name)).toBe(read);
    // Whatever it left to the library, the library either reads or refuses; nothing is lost.
    if (!read) expect(plainDocumentValue(text)).toBeUndefined();
  });
});

// A mapping whose collections nest `depth` deep, each a mapping or a sequence, indented by one or two spaces
// as people do (a key's sequence now and then at the key's own column), its innermost value a number.
function nestedText(depth: number, random: () => number): string {
  const lines: string[] = [];
  let column = 0;
  let kind: "mapping" | "sequence" = "mapping";
  for (let level = 1; level <= depth; level++) {
    const innermost = level === depth;
    const pad = " ".repeat(column);
    lines.push(kind === "mapping" ? `${pad}k${level % 3}:${innermost ? " 1" : ""}` : `${pad}-${innermost ? " 1" : ""}`);
    const next = random() < 0.3 ? "sequence" : "mapping";
    column += kind === "mapping" && next === "sequence" && random() < 0.5 ? 0 : 1 + Math.floor(random() * 2);
    kind = next;
  }
  return `${lines.join("\n")}\nend: 0\n`;
}

// A sync file whose settings nest `depth` mappings deep, as the sync's writer writes it.
function deepSettingsFile(depth: number): string {
  let value: unknown = 1;
  for (let level = 0; level < depth; level++) value = new Map([["a", value]]);
  return documentText(new Map<string, unknown>([["format", "ombrelan.sync/1"], ["settings", value]]));
}

describe("collections nested deep", () => {
  // Up to the reader's own bound it reads what the library reads; past it, the library answers: it reads
  // what it can, and refuses what it nests too deep for (its stack runs out some 900 mappings deep). A file
  // the sync's writer made that deep (settings nested so in the app) is refused so too.
  it.each([
    ["at the bound", (seed: number) => nestedText(maxNesting, seededRandom(seed)), true, false],
    ["one past the bound", (seed: number) => nestedText(maxNesting + 1, seededRandom(seed)), false, false],
    ["past the library's bound", (seed: number) => nestedText(2000, seededRandom(seed)), false, true],
    ["past the library's bound, as the sync's writer writes it", () => deepSettingsFile(1500), false, true],
  ])("reads a text nested %s as the library does", (name, text, read, refused) => {
    for (let seed = 1; seed <= 8; seed++) expect(expectAsLibrary(text(seed), `${name}, seed ${seed}`)).toBe(read);
    const library = libraryRead(text(1));
    expect("refused" in library ? library.refused : "read").toMatch(refused ? /Maximum call stack size exceeded/ : /^read$/);
  });
});

// Random documents: the writer's texts of random values, then edited as people do (comments, blank lines,
// other indents, sequences at their key's column, other literal headers, CR LF, spaces, stray characters).
const seed = Number(process.env.OMBRELAN_YAML_READ_SEED) || Math.floor(Math.random() * 2 ** 31);
const documents = Number(process.env.OMBRELAN_YAML_READ_DOCS) || 6000;

const keys = ["a", "id", "name", "1", "1.0", "-0", "~", "null", "true", "__proto__", "a b", "a:b", "x #y", "é", "", "k'q", "0x1F", "- x"];
const texts = ["Get user", "", " ", "yes", "0", "-0", "-0.0", "1e3", ".nan", "~", "a: b", "a #b", "#x", "- a", "x:", "'q'", '"dq"',
  "it's", "line\nnext", "two\n", "ends\n\n\n", "  lead\n  two\n", "\n\nfirst", "a\n\n\nb", "{\n  \"a\": 1\n}\n", "€ 😀", "[x]",
  "{y}", "http://a.test/#f", "x".repeat(300), "|", "> x", "  spaced  ", "\u00a0", "a\u3000", "\u2000b\u00a0"];
const numbers = [0, -0, 1, -3, 1.5, 1e21, 1e-7, Number.NaN, Infinity, -Infinity, 2 ** 53 + 2];
const pieces = [" ", "  ", "#", "# c", ":", ": ", "-", "- ", "|", "|-", "|+", "|2", "'", '"', "{", "}", "[", "]", "&a", "*a", "!", "?",
  "\t", "\r", "\n", "x", "1", "-0", "~", "\\", "\u0085", "%", "---", "\u00a0", "\u3000"];

describe("random documents read without the library", () => {
  it(`read as the library reads them, over ${documents} documents`, () => {
    const random = seededRandom(seed);
    const int = (n: number) => Math.floor(random() * n);
    const pick = <T,>(list: readonly T[]): T => list[int(list.length)];
    const value = (depth: number): unknown => {
      const roll = random();
      if (depth < 3 && roll < 0.2) return new Map(Array.from({ length: int(4) }, () => [pick(keys), value(depth + 1)]));
      if (depth < 3 && roll < 0.35) return Array.from({ length: int(4) }, () => value(depth + 1));
      if (roll < 0.5) return pick(numbers);
      if (roll < 0.55) return pick([true, false, null]);
      if (roll < 0.8) return pick(texts);
      // A text of pieces of the YAML syntax and of characters read in ways of their own.
      return Array.from({ length: 1 + int(6) }, () => pick([...pieces, ...texts])).join("");
    };
    const edits: ((lines: string[]) => void)[] = [
      (lines) => lines.splice(int(lines.length + 1), 0, `${" ".repeat(int(6))}# ${pick(texts).split("\n")[0]}`),
      (lines) => lines.splice(int(lines.length + 1), 0, " ".repeat(int(6))),
      (lines) => {
        const i = int(lines.length);
        lines[i] += pick([" # c", "  #", "#c", " ", ""]);
      },
      (lines) => {
        for (let i = 0; i < lines.length; i++) lines[i] = lines[i].replace(/^ +/, (spaces) => spaces + spaces);
      },
      (lines) => {
        for (let i = 0; i < lines.length; i++) if (random() < 0.5) lines[i] = lines[i].replace(/^( *) {2}- /, "$1- ");
      },
      (lines) => {
        for (let i = 0; i < lines.length; i++) lines[i] = lines[i].replace(/: \|[-+0-9]*$/, `: ${pick(["|", "|-", "|+", "|2", "|2-", "|-2", "|4+", "|1"])}`);
      },
      (lines) => {
        const i = int(lines.length);
        const at = int(lines[i].length + 1);
        lines[i] = lines[i].slice(0, at) + pick(pieces) + lines[i].slice(at);
      },
      (lines) => {
        const i = int(lines.length);
        lines[i] = lines[i].replace(/^( *)([^ :]+):/, "$1$2 :");
      },
      (lines) => lines.splice(int(lines.length), 1),
      (lines) => {
        const i = int(lines.length);
        lines[i] = random() < 0.5 ? `${" ".repeat(1 + int(3))}${lines[i]}` : lines[i].replace(/^ {1,3}/, "");
      },
    ];
    let read = 0;
    let tried = 0;
    try {
      for (let n = 0; n < documents; n++) {
        const key = () => (random() < 0.8 ? pick(keys) : String(value(3)));
        const mapping = new Map([["format", "ombrelan.sync/1"], ...Array.from({ length: 1 + int(4) }, (): [string, unknown] => [key(), value(0)])]);
        let written: string;
        try {
          // Now and then collections nested about as deep as the reader reads them, or past what the library reads.
          if (random() < 0.01) written = nestedText(pick([maxNesting, maxNesting + 1, 900 + int(1600)]), random);
          else written = n % 4 === 0 ? libraryDocumentText(mapping) : documentText(mapping);
        } catch {
          continue;
        }
        const lines = written.slice(0, -1).split("\n");
        for (let k = int(4); k > 0 && lines.length > 0; k--) pick(edits)(lines);
        let text = `${lines.join("\n")}\n`;
        if (random() < 0.1) text = text.replace(/\n/g, "\r\n");
        if (random() < 0.03) text = text.slice(0, -1);
        tried++;
        const shown = text.length > 2000 ? `${JSON.stringify(text.slice(0, 500))}… (${text.length} characters)` : JSON.stringify(text);
        if (expectAsLibrary(text, `document ${n}: ${shown}`)) read++;
      }
    } catch (error) {
      if (error instanceof Error) error.message += ` (seed ${seed}; OMBRELAN_YAML_READ_SEED=${seed} reads the same documents)`;
      throw error;
    }
    if (process.env.OMBRELAN_YAML_READ_DOCS) console.log("read", read, "of", tried);
    // Most documents, even edited, are read without the library.
    expect(read / tried).toBeGreaterThan(0.4);
  });
});
