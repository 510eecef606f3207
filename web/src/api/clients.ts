import { createClient, type Client, type Transport } from "@connectrpc/connect";
import { OmbrelanService } from "../gen/ombrelan/v1/ombrelan_pb";

export type OmbrelanClient = Client<typeof OmbrelanService>;

/** The methods of the main cloud service that the workspaces share. */
export const COLLECTION_API_METHODS = [
  "listCollections",
  "createCollection",
  "updateCollection",
  "deleteCollection",
  "listFolders",
  "createFolder",
  "updateFolder",
  "deleteFolder",
  "listRequests",
  "saveRequest",
  "deleteRequest",
  "listEnvironmentGroups",
  "listEnvironments",
  "saveEnvironment",
  "deleteEnvironment",
] as const;

export type CollectionApi = Pick<OmbrelanClient, (typeof COLLECTION_API_METHODS)[number]>;

export function createOmbrelanClient(transport: Transport): OmbrelanClient {
  return createClient(OmbrelanService, transport);
}

/** The collection methods of a client of the main cloud service, and nothing else. */
export function collectionApiOf(client: OmbrelanClient): CollectionApi {
  const api: Partial<Record<(typeof COLLECTION_API_METHODS)[number], unknown>> = {};
  for (const name of COLLECTION_API_METHODS) api[name] = client[name];
  return api as CollectionApi;
}
