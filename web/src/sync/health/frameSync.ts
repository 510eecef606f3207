// The sync hooks of the main layout, wired to the app's cloud client and the host's folder commands.

import type { FrameHooks } from "../../app/frameHooks";
import { collectionApi } from "../../api/apiClient";
import { isDesktopApp } from "../../shell/bridge";
import { pushAppChangesToFolder } from "../folder/folderAutoPush";
import { folderSyncIoFor } from "../folder/folderIo";
import { collectionSyncClient } from "../service/syncServiceClient";
import { useLocalFolderAutoSync, useSyncHealthBanner, type FolderLoopDeps } from "./syncHooks";
import type { CollectionSyncClient } from "../service/syncService";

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
