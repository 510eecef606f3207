// Every file the sync writes, read by other YAML readers: Debian's PyYAML and ruamel.yaml (python3-yaml,
// python3-ruamel.yaml), run as Debian's own interpreter, which sees the packaged modules.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it, vi } from "vitest";
import { parse } from "yaml";

import { writeSyncFiles } from "./files";
import { parseRepoSyncConfig, writeRepoSyncConfig } from "./repoConfig";
import { environment, folder, request, snapshot } from "../testing/testSnapshots";

// Prints, for each file named, what PyYAML and ruamel.yaml read from it, or why they could not.
const readers = `
import json, sys, yaml
from ruamel.yaml import YAML
def read(load, path):
    try:
        with open(path, encoding="utf-8") as f:
            return {"value": load(f.read())}
    except Exception as error:
        return {"error": str(error)}
print(json.dumps([{"pyyaml": read(yaml.safe_load, p), "ruamel": read(lambda t: YAML().load(t), p)} for p in sys.argv[1:]]))
`;

// Characters YAML allows only escaped, those YAML 1.1 reads as line breaks, lone surrogates, C0 controls.
const characters: [string, string][] = [
  ["DEL", "\u007f"], ["C1 U+0080", "\u0080"], ["NEL", "\u0085"], ["C1 U+009F", "\u009f"], ["LS", "\u2028"],
  ["PS", "\u2029"], ["BOM", "\ufeff"], ["U+FFFE", "\ufffe"], ["U+FFFF", "\uffff"], ["lone high surrogate", "\ud800"],
  ["lone low surrogate", "\udc00"], ["U+0001", "\u0001"], ["ESC", "\u001b"], ["CR", "\r"],
];
// Texts YAML 1.1 readers take for other values when written plain.
const otherValues = ["yes", "No", "on", "OFF", "y", "1_000", "0b11", "0_7", "1:20", "190:20:30.15", "2001-12-14", "=", "<<", "~"];
const cases: [string, string][] = [
  ...characters.flatMap(([name, char]): [string, string][] => [
    [`${name} alone`, char],
    [`${name} inside`, `a${char}b`],
    [`${name} on a line of its own`, `x\n${char}\ny\n`],
  ]),
  ...otherValues.map((text): [string, string] => [text, text]),
];

// A collection with the text in every field the format writes.
function collectionWith(text: string) {
  const settings = { [text]: text, list: [text, { [text]: text }] };
  return snapshot({
    collection: { id: "c1", name: text, description: text, settings },
    folders: [folder("f1", { name: text, order: 1, settings })],
    requests: [request("r1", { name: text, method: text, url: text, body: text, docs: text, folderId: "f1", settings })],
    environments: [environment("e1", { name: text, variables: [{ key: text, value: text, secret: false }] })],
  });
}

const forbidden = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]|\p{Surrogate}/u;
const dir = mkdtempSync(join(tmpdir(), "ombrelan-yaml-peers-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe("written files in other YAML readers", () => {
  it("hold no character YAML forbids and read back identical in every reader", async () => {
    const written: { name: string; text: string }[] = [];
    const originals = new Map<string, ReturnType<typeof collectionWith>>();
    cases.forEach(([name, text], i) => {
      const original = collectionWith(text);
      originals.set(name, original);
      for (const [path, content] of Object.entries(writeSyncFiles(original).files)) {
        written.push({ name: `${name}: ${path}`, text: content });
        written.push({ name: `${name}: ${path} with CRLF line ends`, text: content.replace(/\n/g, "\r\n") });
      }
      const entry = { name: `a${text}b`, path: `dir${i}${text}x`, id: "", environments: true };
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

    const paths = written.map(({ text }, i) => {
      expect(text.replace(/\r\n/g, "\n"), written[i].name).not.toMatch(forbidden);
      const path = join(dir, `${i}.yaml`);
      writeFileSync(path, text);
      return path;
    });
    const peers = JSON.parse(execFileSync("/usr/bin/python3", ["-c", readers, ...paths], { encoding: "utf8", maxBuffer: 64 << 20 }));
    written.forEach(({ name, text }, i) => {
      const expected = { value: parse(text.replace(/\r\n/g, "\n")) };
      expect(peers[i].pyyaml, `PyYAML, ${name}`).toEqual(expected);
      expect(peers[i].ruamel, `ruamel.yaml, ${name}`).toEqual(expected);
    });

    // The project's reader, loaded afresh, so that it parses every file.
    vi.resetModules();
    const { readSyncFiles } = await import("./files");
    for (const [name, original] of originals) {
      const back = readSyncFiles(writeSyncFiles(original).files);
      expect(back.warnings, name).toEqual([]);
      expect(back.snapshot, name).toEqual(original);
    }
  });
});
