// The check behind the layer tests: folders under a root import one way, a file importing its own folder
// and the folders listed before it, never one listed after it. A helpers folder holds test helpers: only
// tests import it, and it may import any folder.
import { readdirSync, readFileSync } from "node:fs";
import { join, posix, relative } from "node:path";

export interface LayerRules {
  /** The folders, lowest first. */
  folders: string[];
  /** The folder of test helpers. */
  helpers: string;
  /** The files that may lie at the top, outside every folder. */
  topFiles: string[];
}

export interface SourceFile {
  path: string;
  text: string;
}

const specifiers = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.(?:mock|doMock|importActual)\s*(?:<[^>]*>)?\s*\(\s*)["'](\.{1,2}\/[^"'\n]*)["']/g;

/** Every file under `root`, as paths relative to it with "/" between folders; `skip` names top folders to leave out. */
export function sourcesUnder(root: string, skip: string[] = []): SourceFile[] {
  const walk = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) return dir === root && skip.includes(entry.name) ? [] : walk(path);
      return [relative(root, path).split("\\").join("/")];
    });
  return walk(root).map((path) => ({ path, text: readFileSync(join(root, path), "utf8") }));
}

/** The imports that break the rules, as "<file> -> <specifier>: <reason>"; and every folder-to-folder edge seen. */
export function checkLayers(files: SourceFile[], rules: LayerRules): { faults: string[]; edges: Set<string> } {
  const { folders, helpers, topFiles } = rules;
  const faults: string[] = [];
  const edges = new Set<string>();
  for (const { path, text } of files) {
    if (!path.includes("/")) {
      if (!topFiles.includes(path)) faults.push(`${path}: lies at the top, outside every folder`);
      continue;
    }
    const from = path.split("/")[0];
    if (from !== helpers && !folders.includes(from)) faults.push(`${path}: folder ${from}/ is not in the list`);
    if (!/\.[cm]?[jt]sx?$/.test(path)) continue;
    const test = /\.test\.[cm]?[jt]sx?$/.test(path);
    for (const [, specifier] of text.matchAll(specifiers)) {
      const target = posix.normalize(posix.join(posix.dirname(path), specifier.split("?")[0]));
      if (target.startsWith("../") || !target.includes("/")) continue;
      const to = target.split("/")[0];
      if (to === from) continue;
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
