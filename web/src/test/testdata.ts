/// <reference types="node" />
// Finds the public conformance data that tests read in place: the first "shared/testdata" folder
// beside this checkout or one of its parents (a worktree may sit a level deeper than the main
// checkout). OMBRELAN_TESTDATA names the folder outright.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function testdataDir(): string {
  const fromEnv = process.env.OMBRELAN_TESTDATA;
  if (fromEnv) return fromEnv;
  for (let dir = dirname(fileURLToPath(import.meta.url)); ; dir = dirname(dir)) {
    const candidate = join(dir, "shared", "testdata");
    if (existsSync(candidate)) return candidate;
    if (dirname(dir) === dir) throw new Error("shared/testdata not found above " + fileURLToPath(import.meta.url));
  }
}
