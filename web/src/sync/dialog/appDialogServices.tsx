// The sync dialog's services bound to the app's shared cloud clients and the shell's opener.

import { useState, type ReactNode } from "react";
import { collectionApi } from "../../api/apiClient";
import { openExternalUrl } from "../../shell/services";
import { collectionSyncClient } from "../service/syncServiceClient";
import { createSyncDialogServices } from "./dialogServicesFactory";
import { SyncDialogServicesContext } from "./dialogServices";

function appSyncDialogServices() {
  return createSyncDialogServices({
    client: collectionSyncClient,
    collectionApi,
    openExternalUrl: (url) => void openExternalUrl(url).catch(() => undefined),
  });
}

/** Gives the sync dialog below it the app's services, made once for as long as it is shown. */
export function AppSyncDialogServices({ children }: { children: ReactNode }) {
  const [services] = useState(appSyncDialogServices);
  return <SyncDialogServicesContext.Provider value={services}>{children}</SyncDialogServicesContext.Provider>;
}
