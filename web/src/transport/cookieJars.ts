// The page's cookie jars, one per workspace, and the switch that turns a workspace's jar off.

import { CookieJar, type StoredCookie } from "./cookies";

const LOCAL_KEY = "local";
const ENABLED_KEY_PREFIX = "ombrelan.desktop.cookieJar.enabled.";

const jars = new Map<string, CookieJar>();
const listeners = new Set<() => void>();
let version = 0;

function keyOf(workspaceId?: string | null): string {
  return workspaceId ? workspaceId : LOCAL_KEY;
}

function changed(): void {
  version++;
  for (const listener of [...listeners]) listener();
}

/** The jar of a workspace ("local" without one), created empty on first use. */
export function getCookieJar(workspaceId?: string | null): CookieJar {
  const key = keyOf(workspaceId);
  let jar = jars.get(key);
  if (!jar) {
    jar = new CookieJar();
    jar.onChange(changed);
    jars.set(key, jar);
  }
  return jar;
}

/** Whether the workspace's jar is on: only the stored value "off" turns it off. */
export function isCookieJarEnabled(workspaceId?: string | null): boolean {
  try {
    return localStorage.getItem(ENABLED_KEY_PREFIX + keyOf(workspaceId)) !== "off";
  } catch {
    return true;
  }
}

export function setCookieJarEnabled(workspaceId: string | null | undefined, on: boolean): void {
  const key = ENABLED_KEY_PREFIX + keyOf(workspaceId);
  try {
    if (on) localStorage.removeItem(key);
    else localStorage.setItem(key, "off");
  } catch {
    // The switch then stays as it was; nothing else depends on it being written.
  }
  changed();
}

/** Empties and forgets every jar (at sign-out). */
export function clearCookieJars(): void {
  const all = [...jars.values()];
  jars.clear();
  for (const jar of all) jar.clear();
  changed();
}

export interface DomainCookies {
  domain: string;
  cookies: StoredCookie[];
}

/** The jar's live cookies grouped by domain; domains in locale order, cookies by name, then path. */
export function cookiesByDomain(jar: CookieJar, now: number = Date.now()): DomainCookies[] {
  const groups = new Map<string, StoredCookie[]>();
  for (const cookie of jar.list(undefined, now)) {
    const group = groups.get(cookie.domain);
    if (group) group.push(cookie);
    else groups.set(cookie.domain, [cookie]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([domain, cookies]) => ({
      domain,
      cookies: cookies.sort((a, b) => a.name.localeCompare(b.name) || a.path.localeCompare(b.path)),
    }));
}

/** Adds a listener of every change of any jar or switch; returns the function that removes it. */
export function onCookieJarChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Grows by one with every change; views compare it to know when to read the jars again. */
export function cookieJarVersion(): number {
  return version;
}
