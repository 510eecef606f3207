import { create } from "zustand";

export const ACTIVE_WORKSPACE_KEY = "kavro.activeWorkspaceId";
export const WORKSPACES_KEY = "kavro.workspaces";

/** One workspace, as far as the frame uses it. */
export interface WorkspaceRecord {
  id: string;
  name: string;
  organizationId: string;
}

interface AppState {
  activeWorkspaceId: string;
  workspaces: WorkspaceRecord[];
  setActiveWorkspace: (id: string) => void;
  setWorkspaces: (workspaces: WorkspaceRecord[]) => void;
}

function storage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Storage may be full or blocked; the value still lives in memory.
  }
}

/** Reads the stored workspace list; a malformed value or entry is skipped. */
export function parseStoredWorkspaces(raw: string | null): WorkspaceRecord[] {
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.flatMap((item: unknown) => {
    if (!item || typeof item !== "object") return [];
    const r = item as Record<string, unknown>;
    if (typeof r.id !== "string" || !r.id) return [];
    return [{
      id: r.id,
      name: typeof r.name === "string" ? r.name : "",
      organizationId: typeof r.organizationId === "string" ? r.organizationId : "",
    }];
  });
}

/** The workspace the frame works in: the active one, else the first of the list, else none (""). */
export function effectiveWorkspaceId(activeWorkspaceId: string, workspaces: WorkspaceRecord[]): string {
  if (activeWorkspaceId) return activeWorkspaceId;
  return workspaces[0]?.id ?? "";
}

/** The application-state store of the frame. */
export const useAppStore = create<AppState>((set) => ({
  activeWorkspaceId: read(ACTIVE_WORKSPACE_KEY) ?? "",
  workspaces: parseStoredWorkspaces(read(WORKSPACES_KEY)),
  setActiveWorkspace: (id) => {
    write(ACTIVE_WORKSPACE_KEY, id);
    set({ activeWorkspaceId: id });
  },
  setWorkspaces: (workspaces) => {
    write(WORKSPACES_KEY, JSON.stringify(workspaces));
    set({ workspaces });
  },
}));
