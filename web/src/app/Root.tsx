import { useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../api/queryClient";
import { syncFrameHooks } from "../sync/health/frameSync";
import { FrameHooksContext } from "./frameHooks";
import { MainLayout } from "./MainLayout";
import { useDeepLinkNavigation } from "./useDeepLinkNavigation";

/** The application's root: the frame every page of the web UI is shown in. */
export function Root() {
  const [queryClient] = useState(createQueryClient);
  useDeepLinkNavigation();
  return (
    <QueryClientProvider client={queryClient}>
      <div className="app-frame">
        <header className="app-header">Ombrelan</header>
        <FrameHooksContext.Provider value={syncFrameHooks}>
          <MainLayout />
        </FrameHooksContext.Provider>
      </div>
    </QueryClientProvider>
  );
}
