// @vitest-environment node
// The sync folders import one way: a file imports its own folder and the folders listed before it, never
// one listed after it. testing/ holds test helpers: only tests import it, and it may import any folder.
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { checkLayers, sourcesUnder, type LayerRules } from "../test/importLayers";

const rules: LayerRules = {
  folders: ["format", "merge", "engine", "service", "repo", "folder", "dialog", "health", "frame"],
  helpers: "testing",
  topFiles: ["layers.test.ts"],
};
const here = dirname(fileURLToPath(import.meta.url));

describe("the sync folders", () => {
  it("import one way, lowest first", () => {
    const { faults, edges } = checkLayers(sourcesUnder(here), rules);
    expect(faults).toEqual([]);
    // The check sees the imports it is meant to judge.
    expect([...edges]).toEqual(
      expect.arrayContaining(["merge -> format", "engine -> merge", "dialog -> folder", "health -> dialog", "frame -> health"]),
    );
  });

  it("catch an upward import, a product file importing a test helper and a file at the top", () => {
    const { faults } = checkLayers(
      [
        { path: "format/files.ts", text: 'import { plan } from "../engine/plan";' },
        { path: "folder/folderIo.ts", text: 'import { memoryFolder } from "../testing/testFolder";' },
        { path: "engine/plan.test.ts", text: 'import { snapshot } from "../testing/testSnapshots";\nvi.mock("../format/files");' },
        { path: "other.css", text: "" },
      ],
      rules,
    );
    expect(faults).toEqual([
      "format/files.ts -> ../engine/plan: format/ may not import engine/, listed after it",
      "folder/folderIo.ts -> ../testing/testFolder: only tests import testing/",
      "other.css: lies at the top, outside every folder",
    ]);
  });
});
