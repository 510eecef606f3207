import { usePageLoad } from "../api/loadRetry";
import { LoadFailure } from "../ui/LoadFailure";
import { navigateTo, workspacePath } from "../ui/navigation";
import { useCollections } from "./queries";

/** The active workspace's collections; each opens at its own path. */
export function CollectionList({ organizationId, workspaceId }: { organizationId: string; workspaceId: string }) {
  const collections = useCollections(organizationId, workspaceId);
  const load = usePageLoad(collections);
  if (!organizationId || !workspaceId) return <p className="workspace-note">Sign in and open a workspace to see its collections.</p>;
  if (load.error) return <LoadFailure load={load} sentence="Could not load the collections." />;
  if (!collections.data) return <p className="workspace-note">Loading collections…</p>;
  if (collections.data.length === 0) return <p className="workspace-note">This workspace has no collections yet.</p>;
  return (
    <ul className="collection-list" aria-label="Collections of this workspace">
      {collections.data.map((collection) => (
        <li key={collection.id}>
          <a
            href={workspacePath(workspaceId, { kind: "collection", id: collection.id })}
            onClick={(event) => {
              event.preventDefault();
              navigateTo(workspacePath(workspaceId, { kind: "collection", id: collection.id }));
            }}
          >
            {collection.name}
          </a>
          {collection.description ? <span className="collection-description">{collection.description}</span> : null}
        </li>
      ))}
    </ul>
  );
}
