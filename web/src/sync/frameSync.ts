// The sync hooks of the main layout, wired to the app's cloud client and the host's folder commands.

import type { FrameHooks } from "../app/frameHooks";
import { collectionApi } from "../api/apiClient";
import { isDesktopApp } from "../shell/bridge";
import { pushAppChangesToFolder } from "./folderAutoPush";
import { folderSyncIoFor } from "./folderIo";
import { collectionSyncClient } from "./syncServiceClient";
import { useLocalFolderAutoSync, useSyncHealthBanner, type FolderLoopDeps } from "./syncHooks";
import type { CollectionSyncClient } from "./syncService";

const loopDeps: FolderLoopDeps<CollectionSyncClient> = {
  client: collectionSyncClient,
  desktop: isDesktopApp,
  ioFor: (root) => folderSyncIoFor(root),
  autoPush: (link, { client, io }) => pushAppChangesToFolder(link, { client, io, store: collectionApi }),
};

export const syncFrameHooks: FrameHooks = {
  useLocalFolderAutoSync: (organizationId, workspaceId) => useLocalFolderAutoSync(loopDeps, organizationId, workspaceId),
  useSyncHealthBanner: (organizationId, workspaceId) => useSyncHealthBanner(collectionSyncClient, organizationId, workspaceId),
};
