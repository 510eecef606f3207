// @vitest-environment node
// The sync folders import one way: a file imports its own folder and the folders listed before it, never
// one listed after it. testing/ holds test helpers: only tests import it, and it may import any folder.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const folders = ["format", "merge", "engine", "service", "repo", "folder", "dialog", "health"];
const helpers = "testing";
const here = dirname(fileURLToPath(import.meta.url));
const self = "layers.test.ts";

const specifiers = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.(?:mock|doMock|importActual)\s*(?:<[^>]*>)?\s*\(\s*)["'](\.{1,2}\/[^"'\n]*)["']/g;

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return filesUnder(path);
    return [relative(here, path).split("\\").join("/")];
  });
}

/** The imports that break the rule, as "<file> -> <specifier>: <reason>"; and every folder-to-folder edge seen. */
function checkLayers(files: { path: string; text: string }[]): { faults: string[]; edges: Set<string> } {
  const faults: string[] = [];
  const edges = new Set<string>();
  for (const { path, text } of files) {
    const from = path.split("/")[0];
    if (!path.includes("/")) {
      if (path !== self) faults.push(`${path}: lies at the top, outside every folder`);
      continue;
    }
    if (from !== helpers && !folders.includes(from)) faults.push(`${path}: folder ${from}/ is not in the list`);
    if (!/\.tsx?$/.test(path)) continue;
    const test = /\.test\.tsx?$/.test(path);
    for (const [, specifier] of text.matchAll(specifiers)) {
      const target = posix.normalize(posix.join(posix.dirname(path), specifier));
      if (target.startsWith("../")) continue;
      const to = target.split("/")[0];
      edges.add(`${from} -> ${to}`);
      if (to === helpers) {
        if (!test && from !== helpers) faults.push(`${path} -> ${specifier}: only tests import ${helpers}/`);
      } else if (from !== helpers && folders.indexOf(to) > folders.indexOf(from)) {
        faults.push(`${path} -> ${specifier}: ${from}/ may not import ${to}/, listed after it`);
      }
    }
  }
  return { faults, edges };
}

describe("the sync folders", () => {
  it("import one way, lowest first", () => {
    const files = filesUnder(here).map((path) => ({ path, text: readFileSync(join(here, path), "utf8") }));
    const { faults, edges } = checkLayers(files);
    expect(faults).toEqual([]);
    // The check sees the imports it is meant to judge.
    expect([...edges]).toEqual(expect.arrayContaining(["merge -> format", "engine -> merge", "dialog -> folder", "health -> dialog"]));
  });

  it("catch an upward import, a product file importing a test helper and a file at the top", () => {
    const { faults } = checkLayers([
      { path: "format/files.ts", text: 'import { plan } from "../engine/plan";' },
      { path: "folder/folderIo.ts", text: 'import { memoryFolder } from "../testing/testFolder";' },
      { path: "engine/plan.test.ts", text: 'import { snapshot } from "../testing/testSnapshots";\nvi.mock("../format/files");' },
      { path: "other.css", text: "" },
    ]);
    expect(faults).toEqual([
      "format/files.ts -> ../engine/plan: format/ may not import engine/, listed after it",
      "folder/folderIo.ts -> ../testing/testFolder: only tests import testing/",
      "other.css: lies at the top, outside every folder",
    ]);
  });
});
