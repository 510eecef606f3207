/** In-app navigation: the root component picks the page from the URL's path on every popstate. */
export function navigateTo(path: string, options: { replace?: boolean } = {}): void {
  if (typeof window === "undefined") return;
  if (options.replace) window.history.replaceState(null, "", path);
  else window.history.pushState(null, "", path);
  window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
}

/** The kinds of item a workspace path can point at, each with its path segment. */
export type WorkspaceTarget =
  | { kind: "collection"; id: string }
  | { kind: "environment"; id: string }
  | { kind: "folder"; id: string }
  | { kind: "request"; id: string }
  | { kind: "run"; id: string };

const targetSegments: Record<WorkspaceTarget["kind"], string> = {
  collection: "collections",
  environment: "environments",
  folder: "folders",
  request: "requests",
  run: "runs",
};

/** "/workspaces/<id>/collections", or the target's place in the workspace, with "?tab=<slug>" when given. */
export function workspacePath(workspaceId: string, target?: WorkspaceTarget, tab?: string): string {
  const base = `/workspaces/${encodeURIComponent(workspaceId)}`;
  const place = target
    ? `${base}/${targetSegments[target.kind]}/${encodeURIComponent(target.id)}`
    : `${base}/collections`;
  return tab ? `${place}?tab=${encodeURIComponent(tab)}` : place;
}
