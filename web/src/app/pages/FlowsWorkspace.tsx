import { useAuthStore } from "../../api/session";
import { FlowEditor } from "../../flows/FlowEditor";
import { effectiveWorkspaceId, useAppStore } from "../appStore";

/** The Flows page. */
export default function FlowsWorkspace() {
  const organizationId = useAuthStore((s) => s.session?.organizationId ?? "");
  const workspaceId = useAppStore((s) => effectiveWorkspaceId(s.activeWorkspaceId, s.workspaces));
  return (
    <section className="workspace-page workspace-page-fill" aria-label="Flows">
      <h1 className="workspace-title">Flows</h1>
      <FlowEditor organizationId={organizationId} workspaceId={workspaceId} />
    </section>
  );
}
