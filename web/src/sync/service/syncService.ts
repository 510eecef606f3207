// The cloud server's collection sync service: links, provider and bucket work, history.
//
// service/: the cloud's collection sync service: its client, the app's shared client, the keys of cached
// sync answers and their invalidation. May import format/, merge/ and engine/.
import { createClient, type Client, type Transport } from "@connectrpc/connect";
import { CollectionSyncService } from "../../gen/collectionsync/v1/collectionsync_pb";

export type CollectionSyncClient = Client<typeof CollectionSyncService>;

export function createCollectionSyncClient(transport: Transport): CollectionSyncClient {
  return createClient(CollectionSyncService, transport);
}

/** Query keys of cached sync data all begin with this. */
export const collectionSyncQueryRoot = "collectionsync";

/** The cached link of a collection. */
export function syncLinkQueryKey(collectionId: string): readonly [string, string, string] {
  return [collectionSyncQueryRoot, "link", collectionId];
}
