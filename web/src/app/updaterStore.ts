import { useEffect } from "react";
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { createAppApi, type AppApi } from "../shell/app";
import { callbacks, invoke, isDesktopShell } from "../shell/bridge";
import { createProcessApi, type ProcessApi } from "../shell/process";
import { createUpdaterApi, type UpdaterApi } from "../shell/updater";

/** One event of an update's download, as the shell's self-updater reports it. */
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** An update the shell's self-updater found: newer than the running version. */
export interface PendingUpdate {
  version: string;
  body?: string | null;
  date?: string | null;
  downloadAndInstall(onEvent: (event: UpdateDownloadEvent) => void): Promise<void>;
}

/** What the store needs of the desktop shell; tests pass their own. */
export interface UpdaterClient {
  isDesktopShell(): boolean;
  /** The self-updater's check: the update, or null when the running version is the latest. */
  check(): Promise<PendingUpdate | null>;
  /** The application service's version of the running program. */
  getVersion(): Promise<string>;
  /** The process service's restart. */
  relaunch(): Promise<void>;
}

export type UpdaterStatus = "idle" | "checking" | "up-to-date" | "available" | "downloading" | "error";

export interface UpdaterState {
  status: UpdaterStatus;
  currentVersion: string | null;
  latestVersion: string | null;
  releaseNotes: string | null;
  pendingUpdate: PendingUpdate | null;
  dismissedVersion: string | null;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
  checkForUpdate(options?: { silent?: boolean }): Promise<void>;
  installAndRelaunch(): Promise<void>;
  dismiss(): void;
}

export const DESKTOP_ONLY_MESSAGE = "Updates are only available in the installed desktop app.";
export const CHECK_FAILED_MESSAGE = "Could not check for updates.";
export const INSTALL_FAILED_MESSAGE = "The update could not be installed.";

/** The delay after the main layout mounts before the silent update check. */
export const SILENT_CHECK_DELAY_MS = 4000;

/** The shell rejects with plain texts; other failures carry a message. */
function errorMessage(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.trim() !== "") return error;
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  return fallback;
}

export function createUpdaterStore(client: UpdaterClient): UseBoundStore<StoreApi<UpdaterState>> {
  return create<UpdaterState>()((set, get) => ({
    status: "idle",
    currentVersion: null,
    latestVersion: null,
    releaseNotes: null,
    pendingUpdate: null,
    dismissedVersion: null,
    downloadedBytes: 0,
    totalBytes: null,
    error: null,

    async checkForUpdate(options = {}) {
      if (!client.isDesktopShell()) {
        if (!options.silent) set({ status: "error", error: DESKTOP_ONLY_MESSAGE });
        return;
      }
      const { status } = get();
      if (status === "downloading" || status === "checking") return;
      set({ status: "checking", error: null });
      try {
        const [update, currentVersion] = await Promise.all([client.check(), client.getVersion()]);
        if (!update) {
          set({ status: "up-to-date", currentVersion, latestVersion: currentVersion, releaseNotes: null, pendingUpdate: null });
          return;
        }
        const dismissed = update.version === get().dismissedVersion;
        set({
          status: dismissed ? "idle" : "available",
          currentVersion,
          latestVersion: update.version,
          releaseNotes: update.body ?? null,
          pendingUpdate: update,
        });
      } catch (error) {
        set({ status: "error", error: errorMessage(error, CHECK_FAILED_MESSAGE) });
      }
    },

    async installAndRelaunch() {
      const { pendingUpdate, status } = get();
      if (!pendingUpdate || status === "downloading") return;
      set({ status: "downloading", error: null, downloadedBytes: 0, totalBytes: null });
      try {
        await pendingUpdate.downloadAndInstall((event) => {
          if (event.event === "Started") {
            set({ totalBytes: event.data.contentLength ?? null });
          } else if (event.event === "Progress") {
            set((state) => ({ downloadedBytes: state.downloadedBytes + event.data.chunkLength }));
          }
        });
        await client.relaunch();
      } catch (error) {
        set({ status: "error", error: errorMessage(error, INSTALL_FAILED_MESSAGE) });
      }
    },

    dismiss() {
      set((state) => ({ status: "idle", dismissedVersion: state.latestVersion, error: null }));
    },
  }));
}

/** The updater client over the shell's self-updater, application and process services. */
export function shellUpdaterClient(shell: {
  isDesktopShell: () => boolean;
  updater: Pick<UpdaterApi, "check">;
  app: Pick<AppApi, "getVersion">;
  process: Pick<ProcessApi, "relaunch">;
}): UpdaterClient {
  return {
    isDesktopShell: shell.isDesktopShell,
    check: () => shell.updater.check(),
    getVersion: () => shell.app.getVersion(),
    relaunch: () => shell.process.relaunch(),
  };
}

/** The desktop updater's state, over the desktop shell's services. */
export const useUpdaterStore = createUpdaterStore(
  shellUpdaterClient({
    isDesktopShell,
    updater: createUpdaterApi(invoke, callbacks),
    app: createAppApi(invoke),
    process: createProcessApi(invoke),
  }),
);

/** Runs the silent update check once, a few seconds after the calling component mounts. */
export function useSilentUpdateCheck(store: Pick<UseBoundStore<StoreApi<UpdaterState>>, "getState">): void {
  useEffect(() => {
    const timer = setTimeout(() => void store.getState().checkForUpdate({ silent: true }), SILENT_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [store]);
}
