// Who pushed and pulled, and when: the link's sync history, page by page.

import { useState } from "react";
import { useInfiniteQuery } from "@tanstack/react-query";
import { Code, ConnectError } from "@connectrpc/connect";
import type { SyncScope } from "../format/types";
import type { SyncDialogLink } from "./link";
import { ErrorLine, SyncSection, TextButton } from "./sections";
import { useSyncDialogServices } from "./dialogServices";
import { formatSyncTime, shortRevision, syncEventText } from "./texts";

const pageSize = 20;

/** A call the server does not offer to this user at all: the section is left out. */
export function isHiddenSectionError(error: unknown): boolean {
  return error instanceof ConnectError && (error.code === Code.PermissionDenied || error.code === Code.Unimplemented);
}

export function SyncHistorySection({ link, scope }: { link: SyncDialogLink; scope: SyncScope }) {
  const { client, providerLabel } = useSyncDialogServices();
  const [open, setOpen] = useState(false);
  const history = useInfiniteQuery({
    queryKey: ["collectionsync", "history", scope.collectionId],
    queryFn: ({ pageParam }) => client.listSyncHistory({ collectionId: scope.collectionId, limit: pageSize, before: pageParam }),
    initialPageParam: "",
    getNextPageParam: (page) => page.nextBefore || undefined,
    staleTime: 0,
    retry: false,
    enabled: open,
  });
  if (history.isError && isHiddenSectionError(history.error)) return null;
  const events = history.data?.pages.flatMap((page) => page.events) ?? [];
  const provider = providerLabel(link.provider);

  return (
    <SyncSection
      name="Sync history"
      state="Who pushed and pulled, and when."
      button={open ? "Hide history" : "Sync history"}
      onToggle={() => setOpen(!open)}
      busy={false}
      open={open}
    >
      {history.isPending ? <p>Loading…</p> : null}
      {history.isError ? <ErrorLine>Could not load the sync history.</ErrorLine> : null}
      {history.isSuccess && events.length === 0 ? <p>Nothing yet. Pushes, pulls and conflicts will be listed here.</p> : null}
      {events.length > 0 ? (
        <ul className="sync-history" aria-label="Sync history">
          {events.map((event) => {
            const time = formatSyncTime(event.createdAt);
            return (
              <li key={event.id} title={event.place || undefined}>
                <span className="sync-history-sentence">
                  {syncEventText(event, provider)}
                  {event.botAccountLogin ? ` through ${event.botAccountLogin}` : ""}
                </span>
                {event.message ? <span className="sync-history-message">{event.message}</span> : null}
                <span className="sync-history-time">
                  {time}
                  {event.revision ? (
                    <>
                      {" · "}
                      <code title={event.revision}>{shortRevision(event.revision)}</code>
                    </>
                  ) : null}
                </span>
              </li>
            );
          })}
        </ul>
      ) : null}
      {history.hasNextPage ? (
        <TextButton disabled={history.isFetchingNextPage} onClick={() => void history.fetchNextPage()}>
          {history.isFetchingNextPage ? "Loading…" : "Show older"}
        </TextButton>
      ) : null}
    </SyncSection>
  );
}
