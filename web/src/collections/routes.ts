// What a Collections path shows: the list, one collection, or one request.

export type CollectionsRoute =
  | { view: "list"; workspaceId: string }
  | { view: "collection"; workspaceId: string; collectionId: string }
  | { view: "request"; workspaceId: string; requestId: string };

const decode = (segment: string) => {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
};

/** The route of `pathname`; `activeWorkspaceId` stands in where the path names no workspace. */
export function collectionsRoute(pathname: string, activeWorkspaceId: string): CollectionsRoute {
  const [first, workspace, kind, id] = pathname.split("/").filter(Boolean).map(decode);
  if (first !== "workspaces" || !workspace) return { view: "list", workspaceId: activeWorkspaceId };
  if (kind === "collections" && id) return { view: "collection", workspaceId: workspace, collectionId: id };
  if (kind === "requests" && id) return { view: "request", workspaceId: workspace, requestId: id };
  return { view: "list", workspaceId: workspace };
}
