// The sync dialog's services as the app runs it: the shared cloud clients, the shell's opener, the
// clipboard, the sync engine and the folder link state.

import type { ComponentType } from "react";
import type { CollectionApi } from "../../api/clients";
import { useLocalFolderLink as useFolderLinkState, type LocalFolderLinkDeps } from "../localFolderLink";
import { gitProviders } from "../providers";
import type { CollectionSyncClient } from "../syncService";
import type { SyncDialogLink } from "./link";
import { createSyncDialogEngine } from "./engine";
import type { LinkChooserProps, SyncDialogServices } from "./services";

export interface SyncDialogServicesDeps {
  client: CollectionSyncClient;
  collectionApi: CollectionApi;
  openExternalUrl: (url: string) => void;
  LinkChooser: ComponentType<LinkChooserProps>;
  folderDeps?: LocalFolderLinkDeps;
  copyText?: (text: string) => Promise<void>;
}

async function clipboardCopy(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

export function createSyncDialogServices(deps: SyncDialogServicesDeps): SyncDialogServices {
  const useLocalFolderLink = (link: SyncDialogLink) => {
    const state = useFolderLinkState(link, deps.folderDeps);
    if (state.state === "ready") return { ready: true, reason: "", io: state.io };
    if (state.state === "elsewhere") return { ready: false, reason: state.reason };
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
    LinkChooser: deps.LinkChooser,
  };
}
