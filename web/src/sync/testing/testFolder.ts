// A linked folder kept in memory, for tests of the sync engine.
import { folderListingLimits, type FolderSkippedEntry, type FolderSyncIo } from "../folder/folderIo";

/**
 * `list` gives the files below `dir` in insertion order, leaving out (and naming) those the host's listing
 * would: files over its size limit and folders beyond its depth; `ops` records every write and remove.
 */
export function memoryFolder(initial: Record<string, string> = {}): FolderSyncIo & {
  files: Map<string, string>;
  ops: string[];
} {
  const files = new Map(Object.entries(initial));
  const ops: string[] = [];
  return {
    files,
    ops,
    list: async (dir) => {
      const listed = [...files]
        .filter(([path]) => dir === "" || path.startsWith(`${dir}/`))
        .map(([path, content]) => ({ path: dir === "" ? path : path.slice(dir.length + 1), content }));
      const skipped: FolderSkippedEntry[] = [];
      const kept = listed.filter(({ path, content }) => {
        const segments = path.split("/");
        if (segments.length - 1 > folderListingLimits.maxFolderDepth) {
          const folder = segments.slice(0, folderListingLimits.maxFolderDepth + 1).join("/");
          if (!skipped.some((entry) => entry.path === folder)) skipped.push({ path: folder, reason: "too-deep" });
          return false;
        }
        if (new TextEncoder().encode(content).length > folderListingLimits.maxFileBytes) {
          skipped.push({ path, reason: "too-large" });
          return false;
        }
        return true;
      });
      return { files: kept, skipped };
    },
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
