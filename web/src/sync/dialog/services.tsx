// What the sync dialog needs from outside: the cloud service's client and a few shell services.
// Components take them from context so tests hand in their own.

import { createContext, useContext } from "react";
import type { CollectionApi } from "../../api/clients";
import type { SyncDialogLink } from "./link";

interface LinkAnswer {
  link?: SyncDialogLink;
}

export interface SyncHistoryEvent {
  id: string;
  kind: string;
  actorName: string;
  botAccountLogin: string;
  place: string;
  revision: string;
  message: string;
  changes: number;
  automatic: boolean;
  createdAt: string;
}

/** The methods of the collection sync service that the dialog's sections call. */
export interface SyncDialogClient {
  listSyncHistory(request: { collectionId: string; limit: number; before: string }): Promise<{
    events: SyncHistoryEvent[];
    nextBefore: string;
  }>;
  updateSyncLinkSchedule(request: {
    collectionId: string;
    minutes: number;
    autoPull: boolean;
    notifyEmail: boolean;
  }): Promise<LinkAnswer>;
  updateSyncLinkWebhook(request: {
    collectionId: string;
    enabled: boolean;
    autoPull: boolean;
    rotateSecret: boolean;
  }): Promise<LinkAnswer & { secret: string }>;
  updateSyncLinkPushMode(request: { collectionId: string; viaPullRequest: boolean }): Promise<LinkAnswer>;
  refreshSyncPullRequest(request: { collectionId: string; dismiss: boolean }): Promise<LinkAnswer & { outcome: string }>;
  updateSyncLinkEnvironments(request: { collectionId: string; environmentGroupIds: string[] }): Promise<LinkAnswer>;
}

export interface SyncDialogServices {
  client: SyncDialogClient;
  collectionApi: CollectionApi;
  openExternalUrl(url: string): void;
  /** The label of a link's provider; "" for a provider the app does not know. */
  providerLabel(provider: string): string;
  copyText(text: string): Promise<void>;
}

export const SyncDialogServicesContext = createContext<SyncDialogServices | undefined>(undefined);

export function useSyncDialogServices(): SyncDialogServices {
  const services = useContext(SyncDialogServicesContext);
  if (!services) throw new Error("The sync dialog needs its services.");
  return services;
}
