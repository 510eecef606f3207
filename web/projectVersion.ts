// The program's version, read from the project() line of the host's CMakeLists.txt, the one place it
// is written. Every build of the page (vite.config.ts, the test page of the screen walks) puts it in
// the page's code as __OMBRELAN_VERSION__.
import { readFileSync } from "node:fs";

export function projectVersion(): string {
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /^project\(ombrelan VERSION ([0-9A-Za-z.+-]+)/m.exec(cmake);
  if (!found) throw new Error("../CMakeLists.txt names no project version");
  return found[1];
}

/** Vite's `define` entries that put the version in the page's code. */
export function versionDefine(): Record<string, string> {
  return { __OMBRELAN_VERSION__: JSON.stringify(projectVersion()) };
}
