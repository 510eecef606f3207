// Random texts, keys and numbers in every field of every file the sync writes, read back by this project's
// reader, PyYAML and ruamel.yaml. The seed changes from run to run; a failure names it, and
// OMBRELAN_YAML_SEED=<seed> runs those documents again.
import { describe, expect, it } from "vitest";
import { parse, stringify } from "yaml";

import type { RequestProtocolName } from "../../model/protocols";
import { readSyncFiles, writeSyncFiles } from "./files";
import { SyncPlanMemo } from "./planMemo";
import { cleanBasePath, parseRepoSyncConfig, writeRepoSyncConfig, type SyncRepoConfigCollection } from "./repoConfig";
import type { SyncMapping, SyncSnapshot, SyncVariable } from "./types";
import { setMember, unsignedZeros } from "./values";
import { seededRandom } from "../testing/testSnapshots";
import { readWithPeers } from "../testing/yamlPeers";

const seed = Number(process.env.OMBRELAN_YAML_SEED) || Math.floor(Math.random() * 2 ** 31);
const rounds = 500;

// Pieces of texts: characters and words that decide how a text is written and read.
const pieces = [
  "a", "Z", "x", "e", "E", "b", "o", "n", "N", "y", "Y", "T", "t", "f", "O", "0", "1", "7", "9", "_", ".", ":", "-", "+", "~",
  "<", "=", ",", "?", "!", "&", "*", "|", ">", "%", "@", "`", "#", "'", '"', "\\", "[", "]", "{", "}", "/", " ", "  ", "\t",
  "\n", "\r", "\r\n", "yes", "No", "on", "OFF", "true", "null", "inf", ".inf", ".NaN", "0x", "0o", "0b", "1e5", "e-7", "e+21",
  "2001-12-14", "12:30", "1:20:30", "<<", "---", "...", "- ", "? ", ": ", " #", "{{baseUrl}}", "é", "€", "😀", "中", "\u00a0",
  "\u0085", "\u2028", "\u2029", "\ufeff", "\u007f", "\u0080", "\u009f", "\u0000", "\u0001", "\u001b", "\u000b", "\ud800",
  "\udc00", "\ufffe", "\uffff", "\u3000", "\u200b",
];
const protocols: RequestProtocolName[] = ["HTTP", "GraphQL", "gRPC", "WebSocket", "Kafka", "MQTT", "RabbitMQ", "NATS"];
// Numbers whose text is at the edges of the forms: exponents, -0, beyond 2^53, the smallest and largest.
const edgeNumbers = [0, -0, 1e-7, 1.5e-7, 1e21, -1e21, 1e20, 5e-324, Number.MIN_VALUE, Number.MAX_VALUE, 2 ** 53, 2 ** 53 + 2,
  123456789012345680000, 0.1, 1 / 3, -2.5];

function documents(random: () => number) {
  const int = (n: number) => Math.floor(random() * n);
  const pick = <T,>(list: readonly T[]): T => list[int(list.length)];

  function text(): string {
    const roll = random();
    if (roll < 0.05) return "";
    // Now and then a long one, to pass the 1024 characters an implicit key may take (escapes included).
    if (roll < 0.1) return pick(pieces).repeat(200 + int(900));
    let result = "";
    for (let n = roll < 0.5 ? 1 + int(3) : 1 + int(12); n > 0; n--) result += pick(pieces);
    return result;
  }
  // Ids and names are read back trimmed or derived when blank.
  function nonBlank(): string {
    const value = text().trim();
    return value === "" ? `n${int(1000)}` : value;
  }
  function number(finiteOnly: boolean): number {
    const roll = random();
    if (roll < 0.25) return int(2001) - 1000;
    if (roll < 0.5) return pick(edgeNumbers);
    if (roll < 0.7) return (random() - 0.5) * 10 ** (int(60) - 30);
    if (roll < 0.9 || finiteOnly) {
      const bits = new DataView(new ArrayBuffer(8));
      bits.setUint32(0, int(2 ** 32));
      bits.setUint32(4, int(2 ** 32));
      const value = bits.getFloat64(0);
      return Number.isFinite(value) ? value : 0;
    }
    return pick([Number.NaN, Infinity, -Infinity]);
  }
  function value(depth: number): unknown {
    const roll = random();
    if (depth < 3 && roll < 0.15) return mapping(depth + 1);
    if (depth < 3 && roll < 0.3) return Array.from({ length: int(4) }, () => value(depth + 1));
    if (roll < 0.5) return number(false);
    if (roll < 0.55) return pick([true, false, null]);
    return text();
  }
  function mapping(depth: number): SyncMapping {
    const result: SyncMapping = {};
    for (let n = int(5); n > 0; n--) setMember(result, text(), value(depth));
    return result;
  }
  const order = () => number(true);

  const snapshots: SyncSnapshot[] = [];
  const entries: SyncRepoConfigCollection[] = [];
  const userFiles: string[] = [];
  for (let round = 0; round < rounds; round++) {
    const folderId = nonBlank();
    snapshots.push({
      collection: { id: nonBlank(), name: nonBlank(), description: text(), settings: mapping(0) },
      folders: [{ id: folderId, name: nonBlank(), parentId: "", order: order(), settings: mapping(0) }],
      requests: [
        {
          id: `${nonBlank()}r`, name: nonBlank(), folderId, protocol: pick(protocols), method: text(), url: text(), order: order(),
          body: text(), docs: text(), settings: mapping(0),
        },
      ],
      environments: [
        {
          id: nonBlank(),
          name: nonBlank(),
          isDefault: random() < 0.5,
          variables: Array.from({ length: int(4) }, (): SyncVariable =>
            random() < 0.2 ? { key: nonBlank(), secret: true } : { key: nonBlank(), value: text(), secret: false },
          ),
        },
      ],
    });
    // A collection's entry in .ombrelan/sync.yaml, as the settings file's reader would give it back.
    const name = [...nonBlank()].slice(0, 200).join("").trim() || "name";
    const path = cleanBasePath(`p${round}/${text()}`);
    const clean = !path.problem && cleanBasePath(path.path).path === path.path;
    const id = random() < 0.5 ? "" : "0193e4f2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
    entries.push({ name, path: clean ? path.path : `p${round}`, id, environments: random() < 0.5 });
    // A settings file written by hand, which the entry is added to.
    const variables = Array.from({ length: int(4) }, () => [...text().replace(/[\s{}]/gu, "")].slice(0, 200).join("") || "v");
    const other = [...nonBlank()].slice(0, 200).join("").trim() || "other";
    userFiles.push(
      `# written by hand\n${stringify({
        version: 1,
        secrets: { policy: "mask", allowedVariables: variables },
        collections: [{ name: other, path: `q${round}` }],
      })}`,
    );
  }
  return { snapshots, entries, userFiles };
}

describe("written files read by three YAML readers", () => {
  it("hold what was written, for random texts, keys and numbers", { timeout: 240_000 }, async () => {
    try {
      await writeAndReadBack();
    } catch (error) {
      if (error instanceof Error) error.message += ` (seed ${seed}; OMBRELAN_YAML_SEED=${seed} writes the same documents)`;
      throw error;
    }
  });
});

async function writeAndReadBack() {
  const { snapshots, entries, userFiles } = documents(seededRandom(seed));

  const written: { name: string; text: string }[] = [];
  snapshots.forEach((original, round) => {
    for (const [path, text] of Object.entries(writeSyncFiles(original).files)) written.push({ name: `document ${round}: ${path}`, text });
  });
  entries.forEach((entry, round) => {
    const created = writeRepoSyncConfig(undefined, entry) as string;
    const second = { ...entry, name: `${[...entry.name].slice(0, 190).join("")} 2`, path: `o${round}`, id: "" };
    const added = writeRepoSyncConfig(created, second) as string;
    const edited = writeRepoSyncConfig(userFiles[round], entry) as string;
    written.push(
      { name: `document ${round}: new .ombrelan/sync.yaml`, text: created },
      { name: `document ${round}: .ombrelan/sync.yaml with an entry added`, text: added },
      { name: `document ${round}: .ombrelan/sync.yaml written by hand, with the entry added`, text: edited },
    );
    expect(parseRepoSyncConfig(created).collections, `document ${round}`).toEqual([entry]);
    expect(parseRepoSyncConfig(added).collections, `document ${round}`).toEqual([entry, second]);
    const { problems, collections, allowedVariables } = parseRepoSyncConfig(edited);
    const kept = parseRepoSyncConfig(userFiles[round]);
    expect({ problems, collections, allowedVariables }, `document ${round}`).toEqual({
      problems: [], collections: [...kept.collections, entry], allowedVariables: kept.allowedVariables,
    });
  });

  const peers = await readWithPeers(written.map(({ text }) => text));
  written.forEach(({ name, text }, i) => {
    const expected = { value: parse(text, { mapAsMap: true }) };
    expect(peers[i].pyyaml, `PyYAML, ${name}`).toEqual(expected);
    expect(peers[i].ruamel, `ruamel.yaml, ${name}`).toEqual(expected);
  });

  // The reader with the writer's memo takes them, and their CRLF copies, by their text; one without parses
  // each of them. Both give back what was written (a zero without its sign, as the sync compares values).
  const memo = new SyncPlanMemo();
  snapshots.forEach((original, round) => {
    const { files } = writeSyncFiles(original, memo);
    const crlf = Object.fromEntries(Object.entries(files).map(([path, text]) => [path, text.replace(/\n/g, "\r\n")]));
    for (const [reader, set] of [["writer's", files], ["writer's, CRLF", crlf], ["fresh", files], ["fresh, CRLF", crlf]] as const) {
      const back = readSyncFiles(set, reader.startsWith("fresh") ? {} : { memo });
      expect(back, `document ${round}, the ${reader} reader`).toEqual({ snapshot: unsignedZeros(original), warnings: [] });
    }
  });
}
