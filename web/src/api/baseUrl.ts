/** The hosted cloud endpoint, used by the hosted web app and by the desktop app unless the user
 * chose a self-hosted server. */
export const HOSTED_API_BASE_URL = "https://api.ombrelan.cloud";

/** Browser-storage key of the self-hosted server address chosen on the desktop's sign-in page. */
export const SERVER_URL_KEY = "ombrelan.desktop.serverUrl";

/**
 * The API base address: on the desktop the stored self-hosted address when it is an http(s) URL,
 * else the hosted endpoint. A missing, unreadable or malformed stored value falls back to the
 * hosted endpoint. The result has no trailing slash.
 */
export function readApiBaseUrl(desktop: boolean, storage: Pick<Storage, "getItem"> | undefined): string {
  if (!desktop || !storage) return HOSTED_API_BASE_URL;
  let stored: string | null = null;
  try {
    stored = storage.getItem(SERVER_URL_KEY);
  } catch {
    return HOSTED_API_BASE_URL;
  }
  const text = stored?.trim() ?? "";
  if (!text) return HOSTED_API_BASE_URL;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return HOSTED_API_BASE_URL;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return HOSTED_API_BASE_URL;
  if (url.search || url.hash || url.username || url.password) return HOSTED_API_BASE_URL;
  return url.href.replace(/\/+$/, "");
}
