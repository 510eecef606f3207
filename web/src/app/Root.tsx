import { lazy, useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../api/queryClient";
import { FrameSyncContext } from "./frameSync";
import { MainLayout } from "./MainLayout";
import { useDeepLinkNavigation } from "./useDeepLinkNavigation";

// The sync engine, its clients and their formats are loaded after the layout's first frame.
const FrameSync = lazy(() => import("../sync/health/FrameSync"));

/** The application's root: the frame every page of the web UI is shown in. */
export function Root() {
  const [queryClient] = useState(createQueryClient);
  useDeepLinkNavigation();
  return (
    <QueryClientProvider client={queryClient}>
      <div className="app-frame">
        <header className="app-header">Ombrelan</header>
        <FrameSyncContext.Provider value={FrameSync}>
          <MainLayout />
        </FrameSyncContext.Provider>
      </div>
    </QueryClientProvider>
  );
}
