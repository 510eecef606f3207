// A linked folder kept in memory, for tests of the sync engine.
import type { FolderSyncIo } from "./folderIo";

/** `list` gives the files below `dir` in insertion order; `ops` records every write and remove. */
export function memoryFolder(initial: Record<string, string> = {}): FolderSyncIo & {
  files: Map<string, string>;
  ops: string[];
} {
  const files = new Map(Object.entries(initial));
  const ops: string[] = [];
  return {
    files,
    ops,
    list: async (dir) =>
      [...files]
        .filter(([path]) => dir === "" || path.startsWith(`${dir}/`))
        .map(([path, content]) => ({ path: dir === "" ? path : path.slice(dir.length + 1), content })),
    read: async (path) => files.get(path),
    write: async (path, content) => {
      ops.push(`write ${path}`);
      files.set(path, content);
    },
    remove: async (path) => {
      ops.push(`remove ${path}`);
      files.delete(path);
    },
  };
}
