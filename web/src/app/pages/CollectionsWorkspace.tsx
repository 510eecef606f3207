import { useAuthStore } from "../../api/session";
import { CollectionList } from "../../collections/CollectionList";
import { CollectionView } from "../../collections/CollectionView";
import { RequestView } from "../../collections/RequestView";
import { collectionsRoute } from "../../collections/routes";
import "../../collections/collections.css";
import { effectiveWorkspaceId, useAppStore } from "../appStore";
import { useLocationPath } from "../location";

/** The Collections page: the workspace's collections, one collection, or one request. */
export default function CollectionsWorkspace() {
  const organizationId = useAuthStore((s) => s.session?.organizationId ?? "");
  const activeWorkspaceId = useAppStore((s) => effectiveWorkspaceId(s.activeWorkspaceId, s.workspaces));
  const route = collectionsRoute(useLocationPath(), activeWorkspaceId);
  return (
    <section className="workspace-page" aria-label="Collections">
      <h1 className="workspace-title">Collections</h1>
      {route.view === "collection" ? (
        <CollectionView
          key={route.collectionId}
          organizationId={organizationId}
          workspaceId={route.workspaceId}
          collectionId={route.collectionId}
        />
      ) : route.view === "request" ? (
        <RequestView organizationId={organizationId} workspaceId={route.workspaceId} requestId={route.requestId} />
      ) : (
        <CollectionList organizationId={organizationId} workspaceId={route.workspaceId} />
      )}
    </section>
  );
}
