// Every file the sync writes, read by other YAML readers: Debian's PyYAML and ruamel.yaml (python3-yaml,
// python3-ruamel.yaml).
import { describe, expect, it } from "vitest";
import { parse, stringify } from "yaml";

import { readSyncFiles, writeSyncFiles } from "./files";
import { parseRepoSyncConfig, writeRepoSyncConfig } from "./repoConfig";
import { unsignedZeros } from "./values";
import { readsAsOtherValue } from "./yamlText";
import { environment, folder, request, snapshot } from "../testing/testSnapshots";
import { peersReadAsOtherValue, readWithPeers } from "../testing/yamlPeers";

// Characters YAML allows only escaped, those YAML 1.1 reads as line breaks, lone surrogates, C0 controls.
const characters: [string, string][] = [
  ["DEL", "\u007f"], ["C1 U+0080", "\u0080"], ["NEL", "\u0085"], ["C1 U+009F", "\u009f"], ["LS", "\u2028"],
  ["PS", "\u2029"], ["BOM", "\ufeff"], ["U+FFFE", "\ufffe"], ["U+FFFF", "\uffff"], ["lone high surrogate", "\ud800"],
  ["lone low surrogate", "\udc00"], ["U+0001", "\u0001"], ["ESC", "\u001b"], ["CR", "\r"], ["tab", "\t"],
];
// Texts YAML 1.1 readers take for other values when written plain.
// ruamel.yaml reads "-_1" as -1 and refuses "+_" and "._"; PyYAML reads a date and time with an empty
// fraction.
const otherValues = ["yes", "No", "on", "OFF", "y", "1_000", "0b11", "0_7", "1:20", "190:20:30.15", "2001-12-14", "=", "<<", "~",
  "-_1", "+_1", "-_0", "+_", "-_", "_1", "0o_", "._", "-._1", "1_e5", "1.e5", "2001-12-14 1:00:00.", "2001-12-14 01:00:00 -39"];
// Texts holding a tab: in a URL, a header value, alone.
const tabs = ["a\tb", "text/plain\tcharset=utf-8", "x \t y", "\t"];
// Numbers every reader must read as the same number.
const numbers = [1e-7, 1e21, -1e21, 1.5e-7, 5e-324, Number.MAX_VALUE, -0, 0, 2 ** 53 + 2, 123456789012345680000, 0.1, -2.5,
  Number.NaN, Infinity, -Infinity];
const cases: [string, string][] = [
  ...characters.flatMap(([name, char]): [string, string][] => [
    [`${name} alone`, char],
    [`${name} inside`, `a${char}b`],
    [`${name} on a line of its own`, `x\n${char}\ny\n`],
  ]),
  ...[...otherValues, ...tabs].map((text): [string, string] => [JSON.stringify(text), text]),
  // A key that the library takes for short enough to be written in one line, but whose escapes are not.
  ["300 DEL, over 1024 characters escaped", "\u007f".repeat(300)],
];

// A collection with the text in every field the format writes, and numbers in its settings and orders.
function collectionWith(text: string, number = 1) {
  const settings = { [text]: text, list: [text, { [text]: text }], number, numbers: [number, { n: number }] };
  const order = Number.isFinite(number) ? number : 1;
  return snapshot({
    collection: { id: "c1", name: text, description: text, settings },
    folders: [folder("f1", { name: text, order, settings })],
    requests: [request("r1", { name: text, method: text, url: text, body: text, docs: text, folderId: "f1", order, settings })],
    environments: [environment("e1", { name: text, variables: [{ key: text, value: text, secret: false }] })],
  });
}

const forbidden = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]|\p{Surrogate}/u;

describe("written files in other YAML readers", () => {
  it("hold no character YAML forbids and read back identical in every reader", async () => {
    const written: { name: string; text: string }[] = [];
    const originals = new Map<string, ReturnType<typeof collectionWith>>();
    const all: [string, string, number?][] = [...cases, ...numbers.map((n): [string, string, number] => [`number ${n}`, "x", n])];
    all.forEach(([name, text, number], i) => {
      const original = collectionWith(text, number);
      originals.set(name, original);
      for (const [path, content] of Object.entries(writeSyncFiles(original).files)) {
        written.push({ name: `${name}: ${path}`, text: content });
        written.push({ name: `${name}: ${path} with CRLF line ends`, text: content.replace(/\n/g, "\r\n") });
      }
      // The settings file takes names of up to 200 characters.
      const part = text.slice(0, 150);
      const entry = { name: `a${part}b`, path: `dir${i}${part}x`, id: "", environments: true };
      const created = writeRepoSyncConfig(undefined, entry) as string;
      written.push({ name: `${name}: new .ombrelan/sync.yaml`, text: created });
      const added = writeRepoSyncConfig(created, { ...entry, path: `other${i}`, id: "0193e4f2-7c3d-7e4f-8a9b-0c1d2e3f4a5b" });
      written.push({ name: `${name}: .ombrelan/sync.yaml with an entry added`, text: added as string });
      for (const config of [created, added as string]) {
        const read = parseRepoSyncConfig(config);
        expect(read.problems, name).toEqual([]);
        expect(read.collections[0], name).toEqual({ ...entry, name: entry.name.trim(), path: entry.path.trim() });
      }
    });

    for (const { name, text } of written) expect(text.replace(/\r\n/g, "\n"), name).not.toMatch(forbidden);
    const peers = await readWithPeers(written.map(({ text }) => text));
    written.forEach(({ name, text }, i) => {
      const expected = { value: parse(text.replace(/\r\n/g, "\n"), { mapAsMap: true }) };
      expect(peers[i].pyyaml, `PyYAML, ${name}`).toEqual(expected);
      expect(peers[i].ruamel, `ruamel.yaml, ${name}`).toEqual(expected);
    });

    // The project's reader, without a memo, so that it parses every file; a zero comes back without sign.
    for (const [name, original] of originals) {
      const back = readSyncFiles(writeSyncFiles(original).files);
      expect(back.warnings, name).toEqual([]);
      expect(back.snapshot, name).toEqual(unsignedZeros(original));
    }
  });
});

describe("readsAsOtherValue", () => {
  // Short texts of the characters numbers, booleans, nulls, dates and keys are made of: the test is true for
  // every text the library writes quoted for YAML 1.1 only and every text PyYAML's or ruamel.yaml's resolvers
  // take for another value, and false for the others the library writes plain.
  it("agrees with the library's rules and the other readers' resolvers", async () => {
    const parts = ["0", "1", "7", "_", ".", ":", "-", "+", "e", "E", "x", "o", "b", "n", "N", "y", "Y", "~", "<", "=", "inf", "T", "Z",
      "2001-12-14", "a", " ", "1:00:00", "01:00:00."];
    const all = new Set([""]);
    for (let length = 0; length < 3; length += 1) {
      for (const text of [...all]) for (const part of parts) all.add(text + part);
    }
    // And the words and longer forms, in every case, with near misses.
    for (const word of ["yes", "no", "true", "false", "on", "off", "null", ".inf", "-.inf", ".nan", "nul", "yess", "0x1f", "0o17",
      "0b101", "1e+5", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 z", "2001-12-14\t1:59:43 +5"]) {
      for (const text of [word, word.toUpperCase(), word[0].toUpperCase() + word.slice(1), word.replace(/^\.?./, (s) => s.toUpperCase())]) {
        all.add(text);
        all.add(`${text}x`);
      }
    }
    const texts = [...all];
    const peers = await peersReadAsOtherValue(texts);
    texts.forEach((text, i) => {
      const plain = stringify(text) === `${text}\n`;
      const quotedFor11 = plain && stringify(text, { compat: "yaml-1.1" }) !== `${text}\n`;
      if (quotedFor11 || peers[i]) expect(readsAsOtherValue(text), JSON.stringify(text)).toBe(true);
      else if (plain) expect(readsAsOtherValue(text), JSON.stringify(text)).toBe(false);
    });
  });
});
