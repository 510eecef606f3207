import type { Invoke } from "./types";

/** The shell's opener: URLs and files handed to the desktop's own applications. */
export function createOpenerApi(invoke: Invoke) {
  return {
    /** Opens an http, https, mailto or tel URL with the system's handler. */
    openUrl: (url: string) => invoke<void>("plugin:opener|open_url", { url }),
    /** Shows a file or folder in the file manager. */
    revealItemInDir: (path: string) => invoke<void>("plugin:opener|reveal_item_in_dir", { path }),
  };
}
export type OpenerApi = ReturnType<typeof createOpenerApi>;

/**
 * Opens `url` outside the app: with the system's handler through the opener on the desktop, in a new
 * browser tab (without access to this page) elsewhere.
 */
export async function openExternalUrlWith(
  url: string,
  desktop: { isDesktop: () => boolean; opener: Pick<OpenerApi, "openUrl"> | null },
): Promise<void> {
  if (desktop.isDesktop() && desktop.opener) {
    await desktop.opener.openUrl(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
