const SERVER_WORKSPACE_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/** True when the id is a workspace of the cloud server: a UUID of versions 1 to 5. Workspaces kept
 * only in this browser have ids of another form and are never sent to the cloud queries. */
export function isServerWorkspaceId(id: string | null | undefined): id is string {
  return typeof id === "string" && SERVER_WORKSPACE_ID.test(id);
}
