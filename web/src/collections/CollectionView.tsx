// One collection: its settings view with the sync button among its overview actions, and its
// folders and requests (read-only).

import { useQueryClient } from "@tanstack/react-query";
import { usePageLoad } from "../api/loadRetry";
import { LoadFailure } from "../ui/LoadFailure";
import { navigateTo, workspacePath } from "../ui/navigation";
import type { Folder, Request } from "../gen/ombrelan/v1/ombrelan_pb";
import { protocolFromWire } from "../model/protocols";
import { AppSyncDialogServices } from "../sync/dialog/appDialogServices";
import { GitSyncButton } from "../sync/dialog/GitSyncButton";
import { requestBadge } from "../model/suiteModel";
import { foldersKey, requestsKey, useCollections, useFolders, useRequests } from "./queries";

export interface CollectionViewProps {
  organizationId: string;
  workspaceId: string;
  collectionId: string;
}

const bySortOrder = <T extends { sortOrder: number; name: string }>(a: T, b: T) =>
  a.sortOrder - b.sortOrder || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

function RequestEntry({ request, workspaceId }: { request: Request; workspaceId: string }) {
  const badge = requestBadge(request);
  const isGrpc = protocolFromWire(request.protocol) === "gRPC";
  return (
    <li className="collection-request" data-request-id={request.id}>
      <span className="request-badge">{badge.text}</span>{" "}
      {isGrpc ? (
        <a
          href={workspacePath(workspaceId, { kind: "request", id: request.id })}
          onClick={(event) => {
            event.preventDefault();
            navigateTo(workspacePath(workspaceId, { kind: "request", id: request.id }));
          }}
        >
          {request.name}
        </a>
      ) : (
        <span>{request.name}</span>
      )}
    </li>
  );
}

function FolderTree({
  parentId,
  folders,
  requests,
  workspaceId,
}: {
  parentId: string;
  folders: Folder[];
  requests: Request[];
  workspaceId: string;
}) {
  const childFolders = folders.filter((folder) => folder.parentId === parentId).sort(bySortOrder);
  const childRequests = requests.filter((request) => request.folderId === parentId).sort(bySortOrder);
  if (childFolders.length === 0 && childRequests.length === 0) return null;
  return (
    <ul className="collection-tree">
      {childFolders.map((folder) => (
        <li key={folder.id} className="collection-folder" data-folder-id={folder.id}>
          <span className="collection-folder-name">{folder.name}</span>
          <FolderTree parentId={folder.id} folders={folders} requests={requests} workspaceId={workspaceId} />
        </li>
      ))}
      {childRequests.map((request) => (
        <RequestEntry key={request.id} request={request} workspaceId={workspaceId} />
      ))}
    </ul>
  );
}

export function CollectionView({ organizationId, workspaceId, collectionId }: CollectionViewProps) {
  const queryClient = useQueryClient();
  const collections = useCollections(organizationId, workspaceId);
  const folders = useFolders(collectionId);
  const requests = useRequests(collectionId);
  // One load for the page: a failure is tried again once, whichever part it hit.
  const load = usePageLoad(collections, folders, requests);
  const collection = collections.data?.find((candidate) => candidate.id === collectionId);

  if (load.error && (collections.isError || !collection)) return <LoadFailure load={load} sentence="Could not load the collection." />;
  if (collections.isPending) return <p className="workspace-note">Loading the collection…</p>;
  if (!collection) return <p className="workspace-error">This collection is not in the workspace.</p>;

  const reload = () => {
    void queryClient.invalidateQueries({ queryKey: foldersKey(collectionId) });
    void queryClient.invalidateQueries({ queryKey: requestsKey(collectionId) });
  };
  // A folder may point at a parent that is gone; it is then shown at the top.
  const folderIds = new Set((folders.data ?? []).map((folder) => folder.id));
  const shownFolders = (folders.data ?? []).map((folder) =>
    folder.parentId && !folderIds.has(folder.parentId) ? { ...folder, parentId: "" } : folder,
  );
  const shownRequests = (requests.data ?? []).map((request) =>
    request.folderId && !folderIds.has(request.folderId) ? { ...request, folderId: "" } : request,
  );

  return (
    <div className="collection-view">
      <section className="scope-settings" aria-label="Collection settings">
        <h2 className="collection-name">{collection.name}</h2>
        {collection.description ? <p>{collection.description}</p> : null}
        <div className="scope-overview-actions">
          {workspaceId ? (
            <AppSyncDialogServices>
              <GitSyncButton
                collectionId={collection.id}
                collectionName={collection.name}
                organizationId={organizationId}
                workspaceId={workspaceId}
                onChanged={reload}
              />
            </AppSyncDialogServices>
          ) : null}
        </div>
      </section>
      <section className="collection-contents" aria-label="Folders and requests">
        {load.error ? (
          <LoadFailure load={load} sentence="Could not load the folders and requests." />
        ) : folders.isPending || requests.isPending ? (
          <p className="workspace-note">Loading folders and requests…</p>
        ) : shownFolders.length === 0 && shownRequests.length === 0 ? (
          <p className="workspace-note">This collection is empty.</p>
        ) : (
          <FolderTree parentId="" folders={shownFolders} requests={shownRequests} workspaceId={workspaceId} />
        )}
      </section>
    </div>
  );
}
