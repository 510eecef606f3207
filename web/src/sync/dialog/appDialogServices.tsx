// The sync dialog's services bound to the app's shared cloud clients and the shell's opener.

import type { ReactNode } from "react";
import { collectionApi } from "../../api/apiClient";
import { openExternalUrl } from "../../shell/services";
import { collectionSyncClient } from "../service/syncServiceClient";
import { createSyncDialogServices } from "./dialogServicesFactory";
import { SyncDialogServicesContext, type SyncDialogServices } from "./dialogServices";

let services: SyncDialogServices | undefined;

export function appSyncDialogServices(): SyncDialogServices {
  services ??= createSyncDialogServices({
    client: collectionSyncClient,
    collectionApi,
    openExternalUrl: (url) => void openExternalUrl(url).catch(() => undefined),
  });
  return services;
}

/** Gives the sync dialog below it the app's services. */
export function AppSyncDialogServices({ children }: { children: ReactNode }) {
  return <SyncDialogServicesContext.Provider value={appSyncDialogServices()}>{children}</SyncDialogServicesContext.Provider>;
}
