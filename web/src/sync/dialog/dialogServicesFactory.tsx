// Builds the sync dialog's services from the collaborators it is handed: the cloud clients, the opener,
// the clipboard, the sync engine and the folder link state.

import type { ComponentType } from "react";
import type { CollectionApi } from "../../api/clients";
import { createBucketLink, createRepositoryLink } from "../repo/cloudRemote";
import { folderSyncDeviceName, folderSyncIoFor, supportsLocalFolderSync, type FolderSyncIo } from "../folder/folderIo";
import { createLocalLink, sameBasePath, suggestLocalBasePath } from "../folder/folderLinks";
import { readFolderSyncConfig } from "../folder/folderRemote";
import { folderHoldsSyncAt, readCollectionListing } from "../folder/folderState";
import { useLocalFolderLink as useFolderLinkState } from "../folder/localFolderLink";
import { gitProviders } from "../repo/providers";
import type { CollectionSyncClient } from "../service/syncService";
import type { SyncDialogLink } from "./link";
import { createSyncDialogEngine } from "./dialogEngine";
import { LinkRepositoryDialog } from "./LinkRepositoryDialog";
import type { LinkChooserProps, SyncDialogServices, SyncLinking } from "./dialogServices";

export interface SyncDialogServicesDeps {
  client: CollectionSyncClient;
  collectionApi: CollectionApi;
  openExternalUrl: (url: string) => void;
  LinkChooser?: ComponentType<LinkChooserProps>;
  /** Folder access of this computer: the desktop test and the file access of a folder. */
  desktop?: () => boolean;
  ioFor?: (root: string) => FolderSyncIo;
  deviceName?: () => Promise<string>;
  copyText?: (text: string) => Promise<void>;
}

async function clipboardCopy(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

function linkingOf(deps: SyncDialogServicesDeps, desktop: () => boolean, ioFor: (root: string) => FolderSyncIo): SyncLinking {
  const { client } = deps;
  return {
    desktop,
    async lookAtFolder(folder, collection) {
      const io = ioFor(folder);
      const [config, suggested] = await Promise.all([readFolderSyncConfig(io), suggestLocalBasePath(io, collection)]);
      return { config, suggested };
    },
    async lookAtFolderChosenAgain(folder, { collectionId, basePath, lastSync }) {
      const io = ioFor(folder);
      const [holdsLastSync, listing] = await Promise.all([
        folderHoldsSyncAt(io, collectionId, lastSync.revision),
        readCollectionListing(io, basePath),
      ]);
      // As `goesOnFromLastSync` decides when the link is made.
      const kept = holdsLastSync && sameBasePath(basePath, lastSync.basePath);
      return { kept, holdsLastSync, empty: Object.keys(listing.files).length === 0 && listing.skipped.length === 0 };
    },
    async linkFolder(folder, choice) {
      const deviceName = await (deps.deviceName ?? folderSyncDeviceName)();
      return (await createLocalLink({ client }, ioFor(folder), { folder, deviceName }, choice)).link;
    },
    linkRepository: (choice) => createRepositoryLink(client, choice),
    linkBucket: (choice) => createBucketLink(client, choice),
  };
}

export function createSyncDialogServices(deps: SyncDialogServicesDeps): SyncDialogServices {
  const desktop = deps.desktop ?? supportsLocalFolderSync;
  const ioFor = deps.ioFor ?? ((root: string) => folderSyncIoFor(root));
  const useLocalFolderLink = (link: SyncDialogLink) => {
    const state = useFolderLinkState(link, { desktop, ioFor, deviceName: () => (deps.deviceName ?? folderSyncDeviceName)() });
    if (state.state === "ready") return { ready: true, reason: "", io: state.io };
    if (state.state === "elsewhere") return { ready: false, reason: state.reason };
    if (state.state === "missing") return { ready: false, reason: state.reason, missing: true };
    return { ready: false, reason: "" };
  };
  return {
    client: deps.client,
    collectionApi: deps.collectionApi,
    openExternalUrl: deps.openExternalUrl,
    providerLabel: (provider) => gitProviders.find((info) => info.id === provider)?.label ?? "",
    copyText: deps.copyText ?? clipboardCopy,
    engine: createSyncDialogEngine({ client: deps.client, collectionApi: deps.collectionApi }),
    useLocalFolderLink,
    LinkChooser: deps.LinkChooser ?? LinkRepositoryDialog,
    linking: linkingOf(deps, desktop, ioFor),
  };
}
