/** Turning links of the "ombrelan" scheme into in-app paths. */

// Links answered by flows that wait for them (a pending sign-in, a pending Drive pick): never pages.
const consumedPrefixes = ["ombrelan://auth/callback", "ombrelan://import/google-drive"];

const workspaceItemKinds = new Set(["collections", "environments", "folders", "requests", "runs"]);

// C0 and C1 control characters and DEL.
// eslint-disable-next-line no-control-regex
const controlCharacter = /[\u0000-\u001f\u007f-\u009f]/;

function isLinkedPlace(pathname: string): boolean {
  const segments = pathname.split("/").slice(1);
  if (segments.some((segment) => segment === "")) return false;
  const [first, id, kind, itemId, ...rest] = segments;
  if (rest.length > 0 || id === undefined) return false;
  if (first === "requests") return kind === undefined;
  if (first !== "workspaces") return false;
  if (kind === undefined) return true;
  if (itemId === undefined) return kind === "collections";
  return workspaceItemKinds.has(kind);
}

/** The in-app path of one link, or null when the link does not name a page of the app. */
export function deepLinkPath(link: string): string | null {
  if (!link.startsWith("ombrelan:")) return null;
  if (consumedPrefixes.some((prefix) => link.startsWith(prefix))) return null;
  const rest = link.slice("ombrelan:".length).replace(/^\/+/, "");
  const path = "/" + rest.split("#", 1)[0];
  if (controlCharacter.test(path) || path.includes("\\")) return null;
  const pathname = path.split("?", 1)[0];
  return isLinkedPlace(pathname) ? path : null;
}

/** The first page among `links`, or null. */
export function firstDeepLinkPath(links: readonly string[]): string | null {
  for (const link of links) {
    const path = deepLinkPath(link);
    if (path !== null) return path;
  }
  return null;
}
