import { usePageLoad } from "../api/loadRetry";
import { LoadFailure } from "../ui/LoadFailure";
import { navigateTo, workspacePath } from "../ui/navigation";
import { protocolFromWire } from "../model/protocols";
import { GrpcRequestPage } from "./GrpcRequestPage";
import { useCollections, useRequestsOf } from "./queries";

/** One request of the workspace, found among the requests of its collections. */
export function RequestView({ organizationId, workspaceId, requestId }: { organizationId: string; workspaceId: string; requestId: string }) {
  const collections = useCollections(organizationId, workspaceId);
  const { requests, pending, queries } = useRequestsOf((collections.data ?? []).map((collection) => collection.id));
  const load = usePageLoad(collections, ...queries);
  const request = requests.find((candidate) => candidate.id === requestId);
  // A request not found among collections that could not all be loaded may still be there.
  if (load.error && !request) return <LoadFailure load={load} sentence="Could not load the request." />;
  if (collections.isPending || pending) return <p className="workspace-note">Loading the request…</p>;
  if (!request) return <p className="workspace-error">This request is not in the workspace.</p>;
  const back = workspacePath(workspaceId, { kind: "collection", id: request.collectionId });
  return (
    <div className="request-view">
      <a
        className="back-link"
        href={back}
        onClick={(event) => {
          event.preventDefault();
          navigateTo(back);
        }}
      >
        Back to the collection
      </a>
      {protocolFromWire(request.protocol) === "gRPC" ? (
        <GrpcRequestPage key={request.id} request={request} />
      ) : (
        <p className="workspace-note">
          {request.name}: only gRPC requests open here.
        </p>
      )}
    </div>
  );
}
