// The one cloud transport of the web UI and the shared clients built on it.
import { isDesktopApp } from "../shell/bridge";
import { readApiBaseUrl } from "./baseUrl";
import { collectionApiOf, createOmbrelanClient } from "./clients";
import { useAuthStore } from "./session";
import { createApiTransport, type ClientKind } from "./transport";

function localStorageOrNothing(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

/** "desktop" inside the desktop shell, else "web"; sent as `client` of version-checked saves. */
export function clientKind(desktop: () => boolean = isDesktopApp): ClientKind {
  return desktop() ? "desktop" : "web";
}

/** The API base address, read once when the web UI loads (a changed server address reloads the window). */
export const apiBaseUrl = readApiBaseUrl(isDesktopApp(), localStorageOrNothing());

export const apiTransport = createApiTransport({
  baseUrl: apiBaseUrl,
  desktop: isDesktopApp,
  accessToken: () => useAuthStore.getState().session?.accessToken,
  onUnauthenticated: () => useAuthStore.getState().clearSession(),
});

/** The client of the main cloud service. */
export const ombrelanClient = createOmbrelanClient(apiTransport);

/** The collection methods of the main cloud service that the workspaces share. */
export const collectionApi = collectionApiOf(ombrelanClient);
