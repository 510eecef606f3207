import { useState } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../api/queryClient";
import { MainLayout } from "./MainLayout";

/** The application's root: the frame every page of the web UI is shown in. */
export function Root() {
  const [queryClient] = useState(createQueryClient);
  return (
    <QueryClientProvider client={queryClient}>
      <div className="app-frame">
        <header className="app-header">Ombrelan</header>
        <MainLayout />
      </div>
    </QueryClientProvider>
  );
}
