// One entry for every HTTP request the web UI sends for the user: it picks the route (this
// computer, the cloud server or the browser extension) and returns the route's answer.

import { isDesktopApp } from "../shell/bridge";
import { BrowserExtensionError, checkBrowserExtension, executeViaExtension, type ExtensionStatus } from "./extensionBridge";
import { executeHttpLocal, executeViaServer } from "./routes";
import {
  getDesktopSendVia,
  getWebSendVia,
  isPrivateTarget,
  resolveDesktopSendRoute,
  webSendRoute,
  type DesktopSendVia,
  type WebSendVia,
} from "./sendPreferences";
import type { HttpSendRequest, HttpSendResponse } from "./types";

type Route = (request: HttpSendRequest) => Promise<HttpSendResponse>;

/** The functions `sendHttpRequest` uses; a caller may substitute any of them. */
export interface SendRoutes {
  local: Route;
  server: Route;
  extension?: Route;
  /** Whether the page runs in the desktop shell. */
  desktop: () => boolean;
  /** The desktop send preference. */
  preference: () => DesktopSendVia;
  extensionStatus?: () => Promise<ExtensionStatus>;
  /** The hosted web app's send preference. */
  webPreference?: () => WebSendVia;
}

export const defaultSendRoutes: SendRoutes = {
  local: executeHttpLocal,
  server: executeViaServer,
  extension: async (request) => ({ ...(await executeViaExtension(request)), sentVia: "extension" }),
  desktop: isDesktopApp,
  preference: getDesktopSendVia,
  extensionStatus: () => checkBrowserExtension(),
  webPreference: getWebSendVia,
};

export const EXTENSION_REQUIRED_TEXT =
  "Settings say to send requests from this browser, but the Ombrelan browser extension was not found. " +
  "Install or enable it and reload this page, or switch Settings | Requests back to Auto.";

export const SERVER_CANNOT_REACH_TEXT =
  "The Ombrelan server cannot reach localhost, your private network or VPN. Install the Ombrelan browser " +
  "extension (then reload this page) to send such requests from this browser, or use the desktop app.";

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}

/** Whether a failure of the server route means the server will not reach this target. */
export function serverRefusedPrivateTarget(url: string, failure: unknown): boolean {
  return messageOf(failure).toLowerCase().includes("destination address is not allowed") || isPrivateTarget(url);
}

/** Sends one request by the route the page and the user's preferences choose. */
export async function sendHttpRequest(
  request: HttpSendRequest,
  routes: SendRoutes = defaultSendRoutes,
): Promise<HttpSendResponse> {
  if (routes.desktop()) {
    return resolveDesktopSendRoute(true, routes.preference()) === "local" ? routes.local(request) : routes.server(request);
  }

  const preference: WebSendVia = routes.webPreference ? routes.webPreference() : "server";
  let available = false;
  if (preference !== "server" && routes.extension && routes.extensionStatus) {
    available = (await routes.extensionStatus()).available;
  }
  if (preference === "extension" && !available) {
    throw new BrowserExtensionError("unavailable", EXTENSION_REQUIRED_TEXT);
  }
  if (routes.extension && webSendRoute(preference, available, request.url) === "extension") {
    return routes.extension(request);
  }

  try {
    return await routes.server(request);
  } catch (failure) {
    if (preference !== "server" && !available && serverRefusedPrivateTarget(request.url, failure)) {
      throw new Error(`${messageOf(failure)}\n\n${SERVER_CANNOT_REACH_TEXT}`, { cause: failure });
    }
    throw failure;
  }
}
