import { useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../api/queryClient";
import { createLoadRetryPolicy, LoadRetryContext } from "../api/loadRetry";
import { FrameSyncContext } from "../ui/frameSyncSlot";
import { LazyFrameSync } from "../sync/frame/lazyFrameSync";
import { MainLayout } from "./MainLayout";
import { useDeepLinkNavigation } from "./useDeepLinkNavigation";

/** The application's root: the frame every page of the web UI is shown in. */
export function Root() {
  const [queryClient] = useState(createQueryClient);
  // How the pages load again what failed to load: made and kept with the query client.
  const [loadRetry] = useState(() => createLoadRetryPolicy());
  useDeepLinkNavigation();
  return (
    <QueryClientProvider client={queryClient}>
      <LoadRetryContext.Provider value={loadRetry}>
        <div className="app-frame">
          <header className="app-header">Ombrelan</header>
          <FrameSyncContext.Provider value={LazyFrameSync}>
            <MainLayout />
          </FrameSyncContext.Provider>
        </div>
      </LoadRetryContext.Provider>
    </QueryClientProvider>
  );
}
