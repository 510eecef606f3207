// The shared client of the collection sync service, on the web UI's one cloud transport.
import { apiTransport } from "../../api/apiClient";
import { createCollectionSyncClient } from "./syncService";

export const collectionSyncClient = createCollectionSyncClient(apiTransport);
