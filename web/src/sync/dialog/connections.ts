// The user's connections to the Git providers, one cached answer for every view of the dialog.

import { useQuery } from "@tanstack/react-query";
import { useSyncDialogServices } from "./dialogServices";

/** The key of the cached `ListConnections` answer; every reader takes its `providers`. */
export const syncConnectionsKey = ["collectionsync", "connections"] as const;

/** The user's connections to the Git providers: the whole `ListConnections` answer. */
export function useSyncConnections(enabled = true) {
  const { client } = useSyncDialogServices();
  return useQuery({
    queryKey: syncConnectionsKey,
    queryFn: () => client.listConnections({}),
    staleTime: 0,
    refetchOnWindowFocus: true,
    enabled,
  });
}
