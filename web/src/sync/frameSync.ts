// The sync hooks of the main layout, wired to the app's cloud client and the host's folder commands.

import type { FrameHooks } from "../app/frameHooks";
import { isDesktopApp } from "../shell/bridge";
import { folderSyncIoFor } from "./folderIo";
import { collectionSyncClient } from "./syncServiceClient";
import { useLocalFolderAutoSync, useSyncHealthBanner, type FolderLoopDeps } from "./syncHooks";
import type { CollectionSyncClient } from "./syncService";

const loopDeps: FolderLoopDeps<CollectionSyncClient> = {
  client: collectionSyncClient,
  desktop: isDesktopApp,
  ioFor: (root) => folderSyncIoFor(root),
};

export const syncFrameHooks: FrameHooks = {
  useLocalFolderAutoSync: (organizationId, workspaceId) => useLocalFolderAutoSync(loopDeps, organizationId, workspaceId),
  useSyncHealthBanner: (organizationId, workspaceId) => useSyncHealthBanner(collectionSyncClient, organizationId, workspaceId),
};
