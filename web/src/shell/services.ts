/** The shell's services as the web UI uses them, bound to the desktop bridge. */
import { createAppApi } from "./app";
import { callbacks, invoke, isDesktopApp, listen } from "./bridge";
import { createDeepLinkApi } from "./deepLink";
import { createOpenerApi, openExternalUrlWith } from "./opener";
import { createProcessApi } from "./process";
import { createUpdaterApi } from "./updater";

export const appApi = createAppApi(invoke);
export const processApi = createProcessApi(invoke);
export const deepLinkApi = createDeepLinkApi(invoke, listen);
export const openerApi = createOpenerApi(invoke);
export const updaterApi = createUpdaterApi(invoke, callbacks);

/** Opens `url` with the system's handler on the desktop, else in a new tab without access to this page. */
export function openExternalUrl(url: string): Promise<void> {
  return openExternalUrlWith(url, { isDesktop: isDesktopApp, opener: openerApi });
}
