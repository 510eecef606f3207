import { Suspense, useContext, useState } from "react";
import { useAuthStore } from "../api/session";
import { effectiveWorkspaceId, useAppStore } from "./appStore";
import { FrameSyncContext, type SyncHealthBadge } from "../ui/frameSyncSlot";
import { useLocationPath } from "./location";
import { useMainLayoutMark } from "./mainLayoutMark";
import { moduleFromPath, moduleRegistry, type ModuleId } from "./modules";
import { ModuleRail } from "./ModuleRail";
import { navigateTo } from "../ui/navigation";
import { PanelErrorBoundary } from "../ui/PanelErrorBoundary";
import { useSilentUpdateCheck, useUpdaterStore } from "./updaterStore";

const openModule = (id: ModuleId) => navigateTo(`/${id}`);

/** The main layout: the module rail and the page of the module the URL names. */
export function MainLayout() {
  const organizationId = useAuthStore((s) => s.session?.organizationId ?? "");
  const workspaceId = useAppStore((s) => effectiveWorkspaceId(s.activeWorkspaceId, s.workspaces));
  const FrameSync = useContext(FrameSyncContext);
  const [badge, setBadge] = useState<SyncHealthBadge | null>(null);
  useSilentUpdateCheck(useUpdaterStore);
  useMainLayoutMark();

  const active = moduleFromPath(useLocationPath());
  const entry = moduleRegistry.find((m) => m.id === active) ?? moduleRegistry[0];
  const View = entry.view;
  return (
    <div className="main-layout">
      <ModuleRail modules={moduleRegistry} active={entry.id} collectionsBadge={badge} onSelect={openModule} />
      <main className="app-main">
        {FrameSync ? (
          // A fault of the sync (or of loading its code) shows above the page, which stays usable.
          <PanelErrorBoundary name="Collection sync">
            <Suspense fallback={null}>
              <FrameSync organizationId={organizationId} workspaceId={workspaceId} onBadge={setBadge} />
            </Suspense>
          </PanelErrorBoundary>
        ) : null}
        <Suspense fallback={null}>
          <View />
        </Suspense>
      </main>
    </div>
  );
}
