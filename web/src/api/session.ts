import { create } from "zustand";

/** Browser-storage keys of the signed-in session. */
export const SESSION_KEY = "kavro.authSession";
export const ACCESS_TOKEN_KEY = "kavro.accessToken";

/** The signed-in session, as far as the web UI's frame and cloud client use it. */
export interface AuthSession {
  accessToken: string;
  /** ISO 8601 time at which the access token expires; empty when unknown. */
  expiresAt: string;
  userId: string;
  organizationId: string;
}

interface AuthState {
  session: AuthSession | null;
  setSession: (session: AuthSession) => void;
  clearSession: () => void;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** Reads the stored session; a missing, malformed or token-less value gives none. */
export function readStoredSession(storage: Pick<Storage, "getItem"> | undefined): AuthSession | null {
  if (!storage) return null;
  try {
    const raw = storage.getItem(SESSION_KEY);
    if (!raw) return null;
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== "object") return null;
    const record = parsed as Record<string, unknown>;
    const accessToken = text(record.accessToken) || text(storage.getItem(ACCESS_TOKEN_KEY));
    if (!accessToken) return null;
    return {
      accessToken,
      expiresAt: text(record.expiresAt),
      userId: text(record.userId),
      organizationId: text(record.organizationId),
    };
  } catch {
    return null;
  }
}

function browserStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

function writeStoredSession(session: AuthSession | null): void {
  const storage = browserStorage();
  if (!storage) return;
  try {
    if (session) {
      storage.setItem(SESSION_KEY, JSON.stringify(session));
      storage.setItem(ACCESS_TOKEN_KEY, session.accessToken);
    } else {
      storage.removeItem(SESSION_KEY);
      storage.removeItem(ACCESS_TOKEN_KEY);
    }
  } catch {
    // Storage may be full or blocked; the session still lives in memory.
  }
}

/** The session store. */
export const useAuthStore = create<AuthState>((set) => ({
  session: readStoredSession(browserStorage()),
  setSession: (session) => {
    writeStoredSession(session);
    set({ session });
  },
  clearSession: () => {
    writeStoredSession(null);
    set({ session: null });
  },
}));
