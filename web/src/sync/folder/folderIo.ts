// File access to a linked folder on this computer, through the host's folder commands.

import { invoke as shellInvoke, isDesktopApp } from "../../shell/bridge";

/** One file of a folder listing: its path below the listed folder and its text. */
export interface FolderFile {
  path: string;
  content: string;
}

/** Something a listing left out although it may hold collection files (the host's listing limits). */
export interface FolderSkippedEntry {
  /**
   * Below the listed folder: the file, for "too-deep" and "link" the folder that was not walked, for
   * "folder" a folder named like a ".yaml" file (walked all the same).
   */
  path: string;
  reason: "too-large" | "too-deep" | "unreadable" | "denied" | "link" | "folder";
}

/** A listing: the files read, and what could not be read. */
export interface FolderListing {
  files: FolderFile[];
  skipped: FolderSkippedEntry[];
}

/** The host's listing reads files of at most this many bytes, in folders at most this many levels down. */
export const folderListingLimits = { maxFileBytes: 1_048_576, maxFolderDepth: 32 } as const;

/** The files of one linked folder; paths are "/"-separated and relative to the folder's root. */
export interface FolderSyncIo {
  list(dir: string): Promise<FolderListing>;
  /** The file's text, or undefined when it does not exist. */
  read(path: string): Promise<string | undefined>;
  write(path: string, content: string): Promise<void>;
  remove(path: string): Promise<void>;
}

export type HostInvoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

// The host rejects with its text; the page works with error objects carrying that text unchanged.
async function call<T>(hostInvoke: HostInvoke, cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await hostInvoke<T>(cmd, args);
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

/** The file access of the folder at `root` (a full path on this computer). */
export function folderSyncIoFor(root: string, hostInvoke: HostInvoke = shellInvoke): FolderSyncIo {
  return {
    list: (dir) => call<FolderListing>(hostInvoke, "folder_sync_list", { root, dir }),
    read: async (path) => (await call<string | null>(hostInvoke, "folder_sync_read", { root, path })) ?? undefined,
    write: async (path, content) => {
      await call(hostInvoke, "folder_sync_write", { root, path, content });
    },
    remove: async (path) => {
      await call(hostInvoke, "folder_sync_remove", { root, path });
    },
  };
}

const maxDeviceNameLength = 100;

/** This computer's name (at most 100 characters), or "" when the host cannot tell. */
export async function folderSyncDeviceName(hostInvoke: HostInvoke = shellInvoke): Promise<string> {
  try {
    const name = await hostInvoke<string>("folder_sync_device_name", {});
    return typeof name === "string" ? Array.from(name).slice(0, maxDeviceNameLength).join("") : "";
  } catch {
    return "";
  }
}

/** True for a full path of some platform: "/…", "C:\…" or "C:/…", or "\\server\…". */
export function isAbsoluteFolderPath(text: string): boolean {
  const path = text.trim();
  return path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\");
}

/** Folder links can be made and used only in the desktop app. */
export function supportsLocalFolderSync(): boolean {
  return isDesktopApp();
}

/** The members of a sync link that tell where its folder is. */
export interface FolderLinkPlace {
  provider: string;
  /** For a folder link: the folder's full path on the owning computer. */
  repoName: string;
  /** For a folder link: the device id of the folder when the link was made. */
  repoOwner: string;
  basePath: string;
  localDeviceName: string;
}

export function isLocalLink(link: Pick<FolderLinkPlace, "provider"> | null | undefined): boolean {
  return link?.provider === "local";
}

/** The folder of a link as its owner would write it: the root, then the base path in the root's separator. */
export function localFolderLabel(link: Pick<FolderLinkPlace, "repoName" | "basePath">): string {
  if (link.basePath === "") return link.repoName;
  const separator = link.repoName.includes("\\") && !link.repoName.includes("/") ? "\\" : "/";
  return `${link.repoName.replace(/[\\/]+$/, "")}${separator}${link.basePath.replaceAll("/", separator)}`;
}
