// The Sync tab of the Settings workspace: the sync overview card, wired to the cloud client.

import { collectionApi } from "../../api/apiClient";
import { isDesktopApp } from "../../shell/bridge";
import { OpenFromRepoContext, OpenFromRepoPanel, type OpenFromRepoServices } from "../repo/OpenFromRepoPanel";
import { openRepoCollections, readRepoForOpen } from "../repo/repoOpenFlow";
import { SyncHealthCard, SyncHealthCardContext, type SyncHealthCardProps, type SyncHealthCardServices } from "./SyncHealthCard";
import { collectionSyncClient } from "../service/syncServiceClient";

const openServices: OpenFromRepoServices = {
  contextFor: (organizationId, workspaceId) => ({ client: collectionSyncClient, store: collectionApi, organizationId, workspaceId }),
  read: readRepoForOpen,
  open: openRepoCollections,
};

const cardServices: SyncHealthCardServices = {
  client: collectionSyncClient,
  desktop: isDesktopApp,
  renderOpenFromRepo: (props) => <OpenFromRepoPanel {...props} />,
};

export function SyncSettingsTab(props: SyncHealthCardProps) {
  return (
    <OpenFromRepoContext.Provider value={openServices}>
      <SyncHealthCardContext.Provider value={cardServices}>
        <SyncHealthCard {...props} />
      </SyncHealthCardContext.Provider>
    </OpenFromRepoContext.Provider>
  );
}
