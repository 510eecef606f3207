import { lazy, Suspense } from "react";
import { useAuthStore } from "../../api/session";
import { useAppStore } from "../appStore";
import { isServerWorkspaceId } from "../../ui/workspaceId";

// The sync overview brings the sync engine with it: loaded only when the tab is shown.
const SyncSettingsTab = lazy(() => import("../../sync/health/SyncSettingsTab").then((m) => ({ default: m.SyncSettingsTab })));

/** The Settings page. */
export default function SettingsWorkspace() {
  const organizationId = useAuthStore((s) => s.session?.organizationId ?? "");
  const allWorkspaces = useAppStore((s) => s.workspaces);
  // Only workspaces of the cloud server have links; those kept in this browser alone have none.
  const workspaces = allWorkspaces.filter((w) => isServerWorkspaceId(w.id));
  const activeWorkspaceId = useAppStore((s) => s.activeWorkspaceId);
  return (
    <section className="workspace-page" aria-label="Settings">
      <h1 className="workspace-title">Settings</h1>
      <div className="settings-tabs" role="tablist" aria-label="Settings">
        <button type="button" className="settings-tab" role="tab" id="settings-tab-sync" aria-selected="true" aria-controls="settings-panel-sync">
          Sync
        </button>
      </div>
      <div role="tabpanel" id="settings-panel-sync" aria-labelledby="settings-tab-sync">
        {organizationId === "" ? (
          <p className="workspace-note">Sign in to see how the collections of your workspaces are synced.</p>
        ) : (
          <Suspense fallback={<p className="workspace-note">Loading the sync overview…</p>}>
            <SyncSettingsTab organizationId={organizationId} workspaces={workspaces} activeWorkspaceId={activeWorkspaceId} />
          </Suspense>
        )}
      </div>
    </section>
  );
}
