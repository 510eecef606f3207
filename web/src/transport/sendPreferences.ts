// Where requests are sent from: the stored preferences and the choices made from them.

export type DesktopSendVia = "local" | "server";
export type WebSendVia = "auto" | "server" | "extension";
export type WebSendRoute = "server" | "extension";

export const DESKTOP_SEND_VIA_KEY = "ombrelan.desktop.sendVia";
export const WEB_SEND_VIA_KEY = "ombrelan.web.sendVia";

/** The documentation page on where requests are sent from. */
export const sendViaHelpLink = "https://docs.ombrelan.cloud/ombrelan/collections#where-requests-are-sent-from";

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused (private mode, quota): the preference stays as it was.
  }
}

/** "server" only when stored exactly so; anything else is "local". */
export function getDesktopSendVia(): DesktopSendVia {
  return read(DESKTOP_SEND_VIA_KEY) === "server" ? "server" : "local";
}

export function setDesktopSendVia(value: string): void {
  write(DESKTOP_SEND_VIA_KEY, value);
}

/** "server" or "extension" when stored exactly so; anything else is "auto". */
export function getWebSendVia(): WebSendVia {
  const stored = read(WEB_SEND_VIA_KEY);
  return stored === "server" || stored === "extension" ? stored : "auto";
}

export function setWebSendVia(value: string): void {
  write(WEB_SEND_VIA_KEY, value);
}

/** This computer inside the desktop shell unless the user chose the server. */
export function resolveDesktopSendRoute(desktop: boolean, preference: DesktopSendVia): DesktopSendVia {
  return desktop && preference === "local" ? "local" : "server";
}

/** The hosted web app's route: the extension for targets the server cannot reach, or when chosen. */
export function webSendRoute(preference: WebSendVia, extensionAvailable: boolean, url: string): WebSendRoute {
  if (!extensionAvailable || preference === "server") return "server";
  return preference === "extension" || isPrivateTarget(url) ? "extension" : "server";
}

const PRIVATE_NAME_SUFFIXES = [".localhost", ".local", ".internal", ".lan", ".home.arpa"];

function isPrivateIpv4(host: string): boolean | undefined {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return undefined;
  const octets = m.slice(1).map(Number);
  if (octets.some((o) => o > 255)) return undefined;
  const [a, b] = octets;
  return (
    a === 127 ||
    a === 10 ||
    a === 0 ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 169 && b === 254) ||
    (a === 100 && b >= 64 && b <= 127)
  );
}

function isPrivateIpv6(host: string): boolean {
  if (host === "::1" || host === "::") return true;
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(host);
  if (mapped) {
    const high = parseInt(mapped[1], 16);
    const low = parseInt(mapped[2], 16);
    return isPrivateIpv4(`${high >> 8}.${high & 255}.${low >> 8}.${low & 255}`) === true;
  }
  return /^f[cd][0-9a-f]{0,2}:/.test(host) || /^fe[89ab][0-9a-f]?:/.test(host);
}

/** Whether the URL's host is on this computer or in a private or link-local network. */
export function isPrivateTarget(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  let host = parsed.hostname.toLowerCase();
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  if (host === "") return false;
  if (host === "localhost" || PRIVATE_NAME_SUFFIXES.some((suffix) => host.endsWith(suffix))) return true;
  const v4 = isPrivateIpv4(host);
  if (v4 !== undefined) return v4;
  if (host.includes(":")) return isPrivateIpv6(host);
  return false;
}
