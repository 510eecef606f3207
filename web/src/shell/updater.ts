import type { Callbacks, Invoke } from "./types";

/** One event of a download, as the host's self-updater reports it on the call's channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** What the host's check answers when a newer version exists. */
interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export interface Update {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

/** The shell's self-updater. */
export function createUpdaterApi(invoke: Invoke, callbacks: Callbacks) {
  // Runs one call that reports progress on a channel of its own, and releases the channel after.
  async function withChannel(cmd: string, rid: number, onEvent?: (event: DownloadEvent) => void) {
    const channel = callbacks.register((message) => onEvent?.(message as DownloadEvent));
    try {
      await invoke<void>(cmd, { rid, onEvent: channel });
    } finally {
      callbacks.release(channel);
    }
  }

  return {
    /** The newer update the feed offers, or null when this version is the latest. */
    async check(): Promise<Update | null> {
      const found = await invoke<UpdateMetadata | null>("plugin:updater|check");
      if (!found) return null;
      const { rid, ...metadata } = found;
      return {
        ...metadata,
        download: (onEvent) => withChannel("plugin:updater|download", rid, onEvent),
        install: () => invoke<void>("plugin:updater|install", { rid }),
        downloadAndInstall: (onEvent) => withChannel("plugin:updater|download_and_install", rid, onEvent),
      };
    },
  };
}
export type UpdaterApi = ReturnType<typeof createUpdaterApi>;
