import { useAuthStore } from "../../api/session";
import { SuiteEditor } from "../../suites/SuiteEditor";
import { effectiveWorkspaceId, useAppStore } from "../appStore";

/** The Tests page: the suite being edited. */
export default function TestsHome() {
  const organizationId = useAuthStore((s) => s.session?.organizationId ?? "");
  const workspaceId = useAppStore((s) => effectiveWorkspaceId(s.activeWorkspaceId, s.workspaces));
  return (
    <section className="workspace-page workspace-page-fill" aria-label="Tests">
      <h1 className="workspace-title">Tests</h1>
      <SuiteEditor organizationId={organizationId} workspaceId={workspaceId} />
    </section>
  );
}
