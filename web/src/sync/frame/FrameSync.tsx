// The frame's sync, wired to the app's cloud client and the host's folder commands.

import { useEffect } from "react";
import type { FrameSyncProps } from "../../ui/frameSyncSlot";
import { collectionApi } from "../../api/apiClient";
import { isDesktopApp } from "../../shell/bridge";
import { pushAppChangesToFolder } from "../folder/folderAutoPush";
import { folderSyncDeviceName, folderSyncIoFor } from "../folder/folderIo";
import { collectionSyncClient } from "../service/syncServiceClient";
import { useLocalFolderAutoSync, type FolderLoopDeps } from "./folderLoopHook";
import { useSyncHealthBanner } from "../health/healthQuery";
import type { CollectionSyncClient } from "../service/syncService";

// This computer's name does not change while the app runs: asked once.
let deviceName: Promise<string> | undefined;

const loopDeps: FolderLoopDeps<CollectionSyncClient> = {
  client: collectionSyncClient,
  deviceName: () => (deviceName ??= folderSyncDeviceName()),
  desktop: isDesktopApp,
  ioFor: (root) => folderSyncIoFor(root),
  autoPush: (link, { client, io }) => pushAppChangesToFolder(link, { client, io, store: collectionApi }),
};

/** Runs the folder loop of the workspace's linked folders and reports the sync-health badge. */
export default function FrameSync({ organizationId, workspaceId, onBadge }: FrameSyncProps) {
  useLocalFolderAutoSync(loopDeps, organizationId, workspaceId);
  const badge = useSyncHealthBanner(collectionSyncClient, organizationId, workspaceId);
  useEffect(() => onBadge(badge), [onBadge, badge]);
  return null;
}
