/// <reference types="node" />
// The public conformance data that tests read in place: "../shared/testdata" beside this checkout, or
// the folder OMBRELAN_TESTDATA_DIR names. Where it is missing, only the tests over it are skipped.
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const wanted = process.env.OMBRELAN_TESTDATA_DIR || resolve(repoRoot, "../shared/testdata");

/** The data's folder, or undefined when it is not there. */
export const testdataDir: string | undefined = existsSync(wanted) ? wanted : undefined;

if (!testdataDir) {
  console.warn(`Public conformance data not found at ${wanted}: the tests over it are skipped.`);
}
