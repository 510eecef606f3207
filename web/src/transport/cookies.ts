// The in-memory cookie jar of one workspace: Set-Cookie parsing, storing with its limits, and the
// selection of the cookies a request carries.

import { parseCookieDate } from "./cookieDate";
import { asciiLower } from "./types";

/** One cookie of a jar. Times are milliseconds since the epoch. */
export interface StoredCookie {
  /** May be empty when the value is not. */
  name: string;
  value: string;
  /** Lower case, no leading "."; the request host for a host-only cookie. */
  domain: string;
  /** True: sent only to exactly `domain`; false: also to its subdomains. */
  hostOnly: boolean;
  /** Begins with "/". */
  path: string;
  /** Sent only over https, or to a local host. */
  secure: boolean;
  /** Recorded, not used for matching. */
  httpOnly: boolean;
  /** Recorded as given, not used for matching. */
  sameSite?: string;
  /** Absent: a session cookie, kept until the jar is cleared. */
  expires?: number;
  /** When first stored; kept when the cookie is replaced. */
  creation: number;
  /** When last stored or selected for a request. */
  lastAccessed: number;
}

/** The saved form of a jar. */
export interface SavedCookieJar {
  version: 1;
  cookies: StoredCookie[];
}

export const MAX_COOKIES_PER_DOMAIN = 180;
export const MAX_COOKIES_PER_JAR = 3000;

function parseUrl(text: string): URL | undefined {
  try {
    return new URL(text);
  } catch {
    return undefined;
  }
}

/** The URL's host in lower case, without the square brackets of an IPv6 address. */
function hostOf(url: URL): string {
  const host = asciiLower(url.hostname);
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

/** A host on this computer: cookies marked Secure may travel to it over plain http. */
export function isLocalHost(host: string): boolean {
  return host === "localhost" || host.endsWith(".localhost") || host === "127.0.0.1" || host === "::1";
}

function isIpAddress(host: string): boolean {
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host) || host.includes(":");
}

/** Whether `host` is `domain` or, unless it is an IP address, one of its subdomains. */
export function domainMatches(host: string, domain: string): boolean {
  return host === domain || (!isIpAddress(host) && host.endsWith("." + domain));
}

/** The directory part of the URL's path, where a cookie without a Path attribute applies. */
export function defaultCookiePath(url: URL): string {
  const path = url.pathname || "/";
  if (!path.startsWith("/")) return "/";
  const slash = path.lastIndexOf("/");
  return slash <= 0 ? "/" : path.slice(0, slash);
}

/** Whether a cookie with path `cookiePath` goes with a request for `requestPath`. */
export function pathMatches(requestPath: string, cookiePath: string): boolean {
  if (requestPath === cookiePath) return true;
  if (!requestPath.startsWith(cookiePath)) return false;
  return cookiePath.endsWith("/") || requestPath[cookiePath.length] === "/";
}

function unquote(value: string): string {
  return value.length >= 2 && value.startsWith('"') && value.endsWith('"') ? value.slice(1, -1) : value;
}

/**
 * Parses one Set-Cookie value received from `url` at time `now`; undefined when the value is
 * refused (no name and no value, a foreign Domain, a Secure cookie from a plain remote site, or a
 * "__Secure-" or "__Host-" name that breaks its prefix's rules).
 */
export function parseSetCookie(setCookie: string, url: string, now: number = Date.now()): StoredCookie | undefined {
  const target = parseUrl(url);
  if (!target) return undefined;

  const [first, ...attributes] = setCookie.split(";");
  const eq = first.indexOf("=");
  const name = eq < 0 ? "" : first.slice(0, eq).trim();
  const rawValue = (eq < 0 ? first : first.slice(eq + 1)).trim();
  if (name === "" && rawValue === "") return undefined;

  const host = hostOf(target);
  const cookie: StoredCookie = {
    name,
    value: unquote(rawValue),
    domain: host,
    hostOnly: true,
    path: defaultCookiePath(target),
    secure: false,
    httpOnly: false,
    creation: now,
    lastAccessed: now,
  };

  let maxAge: number | undefined;
  let expires: number | undefined;
  for (const piece of attributes) {
    const at = piece.indexOf("=");
    const key = asciiLower((at < 0 ? piece : piece.slice(0, at)).trim());
    const value = at < 0 ? "" : piece.slice(at + 1).trim();
    switch (key) {
      case "domain": {
        if (value === "") break;
        let domain = asciiLower(value);
        if (domain.startsWith(".")) domain = domain.slice(1);
        if (!domainMatches(host, domain)) return undefined;
        if (!domain.includes(".") && domain !== host) return undefined;
        cookie.domain = domain;
        cookie.hostOnly = false;
        break;
      }
      case "path":
        cookie.path = value.startsWith("/") ? value : defaultCookiePath(target);
        break;
      case "secure":
        cookie.secure = true;
        break;
      case "httponly":
        cookie.httpOnly = true;
        break;
      case "samesite":
        cookie.sameSite = value;
        break;
      case "max-age":
        if (/^-?\d+$/.test(value)) maxAge = Number(value);
        break;
      case "expires":
        if (expires === undefined) expires = parseCookieDate(value);
        break;
    }
  }
  if (maxAge !== undefined) cookie.expires = maxAge <= 0 ? 0 : now + maxAge * 1000;
  else if (expires !== undefined) cookie.expires = expires;

  if (cookie.secure && target.protocol !== "https:" && !isLocalHost(host)) return undefined;
  if (cookie.name.startsWith("__Secure-") && !cookie.secure) return undefined;
  if (cookie.name.startsWith("__Host-") && (!cookie.secure || !cookie.hostOnly || cookie.path !== "/")) {
    return undefined;
  }
  return cookie;
}

/**
 * The Cookie value to send: the caller's own value, followed by the jar's pairs whose names the
 * caller did not set.
 */
export function mergeCookieHeader(own: string, fromJar: string): string {
  if (fromJar === "") return own;
  if (own.trim() === "") return fromJar;
  const ownNames = new Set(
    own
      .split(";")
      .map((pair) => pair.split("=", 1)[0].trim())
      .filter((name) => name !== ""),
  );
  const kept = fromJar.split("; ").filter((pair) => !ownNames.has(pair.split("=", 1)[0]));
  return [own.trim().replace(/[;\s]+$/, ""), ...kept].join("; ");
}

export interface SetCookieOptions {
  domain?: string;
  path?: string;
  secure?: boolean;
  httpOnly?: boolean;
  expires?: number;
}

function normaliseDomain(domain: string): string {
  const lower = asciiLower(domain);
  return lower.startsWith(".") ? lower.slice(1) : lower;
}

/** A cookie of a saved form, or undefined when its name or domain is not a text. */
function fromSaved(entry: unknown): StoredCookie | undefined {
  if (typeof entry !== "object" || entry === null) return undefined;
  const c = entry as Partial<Record<keyof StoredCookie, unknown>>;
  if (typeof c.name !== "string" || typeof c.domain !== "string") return undefined;
  const time = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const cookie: StoredCookie = {
    name: c.name,
    value: typeof c.value === "string" ? c.value : "",
    domain: c.domain,
    hostOnly: c.hostOnly === true,
    path: typeof c.path === "string" && c.path.startsWith("/") ? c.path : "/",
    secure: c.secure === true,
    httpOnly: c.httpOnly === true,
    creation: time(c.creation),
    lastAccessed: time(c.lastAccessed),
  };
  if (typeof c.sameSite === "string") cookie.sameSite = c.sameSite;
  if (typeof c.expires === "number" && !Number.isNaN(c.expires)) cookie.expires = c.expires;
  return cookie;
}

/**
 * The cookies of one workspace, in the order they were stored (a replaced cookie moves to the end),
 * at most one per name, domain and path. Lives in memory only.
 */
export class CookieJar {
  private cookies: StoredCookie[] = [];
  private readonly listeners = new Set<() => void>();

  /** Builds a jar from a saved form: a list of cookies or an object holding them under `cookies`. */
  constructor(saved?: unknown) {
    const entries = Array.isArray(saved)
      ? saved
      : typeof saved === "object" && saved !== null && Array.isArray((saved as { cookies?: unknown }).cookies)
        ? (saved as { cookies: unknown[] }).cookies
        : [];
    for (const entry of entries) {
      const cookie = fromSaved(entry);
      if (cookie) this.cookies.push(cookie);
    }
  }

  /** Adds a change listener; returns the function that removes it. */
  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  /** Stores a parsed cookie with the jar's replacement, expiry and limit rules. No notification. */
  put(stored: StoredCookie): void {
    const cookie = { ...stored };
    const old = this.cookies.findIndex(
      (c) => c.name === cookie.name && c.domain === cookie.domain && c.path === cookie.path,
    );
    if (old >= 0) {
      cookie.creation = this.cookies[old].creation;
      this.cookies.splice(old, 1);
    }
    // A past date or Max-Age=0 only deletes.
    if (cookie.expires !== undefined && cookie.expires <= cookie.lastAccessed) return;
    this.cookies.push(cookie);

    let sameDomain = 0;
    for (const c of this.cookies) if (c.domain === cookie.domain) sameDomain++;
    if (sameDomain > MAX_COOKIES_PER_DOMAIN) {
      this.cookies.splice(this.cookies.findIndex((c) => c.domain === cookie.domain), 1);
    }
    if (this.cookies.length > MAX_COOKIES_PER_JAR) this.cookies.shift();
  }

  /** Stores the cookies of an answer's Set-Cookie values received from `url`. */
  storeResponse(url: string, setCookies: readonly string[], now: number = Date.now()): void {
    if (!parseUrl(url)) return;
    let stored = false;
    for (const value of setCookies) {
      const cookie = parseSetCookie(value, url, now);
      if (cookie) {
        this.put(cookie);
        stored = true;
      }
    }
    if (stored) this.notify();
  }

  private removeExpired(now: number): void {
    const live = this.cookies.filter((c) => c.expires === undefined || c.expires > now);
    if (live.length !== this.cookies.length) {
      this.cookies = live;
      this.notify();
    }
  }

  /** The stored cookies (not copies) that go with a request to `url`, in sending order. */
  private select(url: string, now: number): StoredCookie[] {
    this.removeExpired(now);
    const target = parseUrl(url);
    if (!target) return [];
    const host = hostOf(target);
    const secureConnection = target.protocol === "https:" || isLocalHost(host);
    const path = target.pathname || "/";
    return this.cookies
      .filter(
        (c) =>
          (c.hostOnly ? host === c.domain : domainMatches(host, c.domain)) &&
          pathMatches(path, c.path) &&
          (!c.secure || secureConnection),
      )
      .sort((a, b) => b.path.length - a.path.length || a.creation - b.creation);
  }

  /** Copies of the cookies to send to `url`: longer paths first, then older ones first. */
  cookiesFor(url: string, now: number = Date.now()): StoredCookie[] {
    const selected = this.select(url, now);
    for (const c of selected) c.lastAccessed = now;
    return selected.map((c) => ({ ...c }));
  }

  /** The Cookie field value for a request to `url`; "" when no cookie goes with it. */
  headerFor(url: string, now: number = Date.now()): string {
    return this.cookiesFor(url, now)
      .map((c) => `${c.name}=${c.value}`)
      .join("; ");
  }

  /** Stores a cookie made by hand. Throws on a URL that does not parse. */
  set(url: string, name: string, value: string, options: SetCookieOptions = {}, now: number = Date.now()): void {
    const target = new URL(url);
    const cookie: StoredCookie = {
      name,
      value,
      domain: options.domain !== undefined ? normaliseDomain(options.domain) : hostOf(target),
      hostOnly: options.domain === undefined,
      path: options.path ?? "/",
      secure: options.secure ?? false,
      httpOnly: options.httpOnly ?? false,
      creation: now,
      lastAccessed: now,
    };
    if (options.expires !== undefined) cookie.expires = options.expires;
    this.put(cookie);
    this.notify();
  }

  /** The first cookie sent to `url` with that name. */
  get(url: string, name: string, now: number = Date.now()): StoredCookie | undefined {
    return this.cookiesFor(url, now).find((c) => c.name === name);
  }

  /**
   * Without a URL removes every cookie; with one, the cookies sent to it (only those named `name`
   * when given). Returns the number removed.
   */
  clear(url?: string, name?: string, now: number = Date.now()): number {
    let removed: Set<StoredCookie>;
    if (url === undefined) {
      removed = new Set(this.cookies);
    } else {
      removed = new Set(this.select(url, now).filter((c) => name === undefined || c.name === name));
    }
    if (removed.size > 0) {
      this.cookies = this.cookies.filter((c) => !removed.has(c));
      this.notify();
    }
    return removed.size;
  }

  /**
   * Copies of the live cookies of `domain`, of its subdomains and of its parent domains; all live
   * cookies when no domain is given.
   */
  list(domain?: string, now: number = Date.now()): StoredCookie[] {
    this.removeExpired(now);
    const d = domain === undefined ? undefined : normaliseDomain(domain);
    return this.cookies
      .filter((c) => d === undefined || c.domain === d || c.domain.endsWith("." + d) || d.endsWith("." + c.domain))
      .map((c) => ({ ...c }));
  }

  /** Removes the cookie with exactly this name, domain and path; returns the number removed. */
  remove(name: string, domain: string, path: string): number {
    const at = this.cookies.findIndex((c) => c.name === name && c.domain === domain && c.path === path);
    if (at < 0) return 0;
    this.cookies.splice(at, 1);
    this.notify();
    return 1;
  }

  /** Removes the cookies of `domain` and of its subdomains; returns the number removed. */
  clearDomain(domain: string): number {
    const d = normaliseDomain(domain);
    const before = this.cookies.length;
    this.cookies = this.cookies.filter((c) => !(c.domain === d || c.domain.endsWith("." + d)));
    this.notify();
    return before - this.cookies.length;
  }

  /**
   * The saved form; without session cookies when `includeSession` is false. (JSON.stringify passes
   * a key text here, which keeps the session cookies.)
   */
  toJSON(includeSession: boolean | string = true): SavedCookieJar {
    const cookies = this.cookies.filter((c) => includeSession !== false || c.expires !== undefined);
    return { version: 1, cookies: cookies.map((c) => ({ ...c })) };
  }
}
