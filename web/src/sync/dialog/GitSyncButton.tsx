// The sync button of a collection's settings view, its automatic pull, and the dialog it opens.

import { useEffect, useId, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Code, ConnectError } from "@connectrpc/connect";
import { Button } from "../../ui/Button";
import { EscapeToClose } from "../../ui/EscapeToClose";
import { PanelErrorBoundary } from "../../ui/PanelErrorBoundary";
import { localFolderLabel } from "../folder/folderIo";
import type { SyncDialogLink } from "./link";
import { syncLinkKey } from "./sections";
import { useSyncDialogServices } from "./dialogServices";
import { SyncDialog } from "./SyncDialog";
import "./syncDialog.css";

export interface GitSyncButtonProps {
  collectionId: string;
  collectionName: string;
  organizationId: string;
  workspaceId: string;
  /** Reloads the collection's folders and requests after the app changed them. */
  onChanged: () => void;
}

/**
 * Whether the page address asks for the sync dialog ("sync=1"); the parameter is then taken out of
 * the address, keeping the rest, so a reload does not open the dialog again.
 */
export function openSyncFromUrl(): boolean {
  const url = new URL(window.location.href);
  if (url.searchParams.get("sync") !== "1") return false;
  url.searchParams.delete("sync");
  window.history.replaceState(window.history.state, "", `${url.pathname}${url.search}${url.hash}`);
  return true;
}

/** Where a link points, as the button's title names it. */
export function linkPlace(link: SyncDialogLink): string {
  if (link.provider === "local") return `the folder ${localFolderLabel(link)}`;
  if (link.provider === "s3") return `the bucket ${link.repoName}`;
  return `${link.repoOwner}/${link.repoName} (${link.branch})`;
}

/** The cached link of a collection: null when it is not linked. */
export function useSyncLink(collectionId: string) {
  const { client } = useSyncDialogServices();
  return useQuery({
    queryKey: syncLinkKey(collectionId),
    queryFn: async (): Promise<SyncDialogLink | null> => (await client.getSyncLink({ collectionId })).link ?? null,
    staleTime: 30_000,
    retry: false,
    refetchInterval: (query) => (query.state.data?.webhookEnabled ? 30_000 : false),
  });
}

/**
 * Pulls a link that is behind on its own (when the link asks for automatic pulls), once per remote
 * revision and never while the dialog is open. Gives whether the last such pull stopped on conflicts.
 */
export function useAutoPull(link: SyncDialogLink | null | undefined, props: GitSyncButtonProps, dialogOpen: boolean): boolean {
  const { engine } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const tried = useRef(new Set<string>());
  const running = useRef(false);
  const [stopped, setStopped] = useState("");
  const revision = link?.behind && link.autoPull ? link.remoteRevision : "";
  const latest = useRef({ link, props });
  latest.current = { link, props };

  useEffect(() => {
    const current = latest.current.link;
    if (!revision || !current || dialogOpen || running.current || tried.current.has(revision)) return;
    tried.current.add(revision);
    running.current = true;
    const { collectionId, organizationId, workspaceId, onChanged } = latest.current.props;
    engine
      .pullAutomatically({ link: current, scope: { collectionId, organizationId, workspaceId } })
      .then(
        (result) => {
          if (result === "pulled") {
            onChanged();
            if (current.includeEnvironments && current.environmentGroupIds.length > 0) {
              void queryClient.invalidateQueries({ queryKey: ["ombrelan", "environments", organizationId] });
            }
          }
          setStopped(result === "conflicts" ? revision : "");
        },
        () => setStopped(revision),
      )
      .finally(() => {
        running.current = false;
        void queryClient.invalidateQueries({ queryKey: syncLinkKey(collectionId) });
      });
  }, [revision, dialogOpen, engine, queryClient]);

  return stopped !== "" && stopped === link?.remoteRevision;
}

function BranchIcon() {
  return (
    <svg className="sync-branch-icon" width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="4" cy="3" r="1.6" fill="none" stroke="currentColor" strokeWidth="1.4" />
      <circle cx="4" cy="13" r="1.6" fill="none" stroke="currentColor" strokeWidth="1.4" />
      <circle cx="12" cy="5" r="1.6" fill="none" stroke="currentColor" strokeWidth="1.4" />
      <path d="M4 4.6v6.8M12 6.6c0 3-8 2-8 4.8" fill="none" stroke="currentColor" strokeWidth="1.4" />
    </svg>
  );
}

export interface SyncDialogFrameProps extends GitSyncButtonProps {
  link: SyncDialogLink | null | undefined;
  linkLoading: boolean;
  onClose: () => void;
}

export function SyncDialogFrame({ link, linkLoading, onClose, ...props }: SyncDialogFrameProps) {
  const { LinkChooser } = useSyncDialogServices();
  const titleId = useId();
  return (
    <div className="sync-backdrop" onClick={onClose}>
      <EscapeToClose onClose={onClose} />
      <div
        className="sync-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(event) => event.stopPropagation()}
      >
        <header className="sync-dialog-header">
          <span className="sync-dialog-collection">{props.collectionName}</span>
          <h2 id={titleId}>Sync with Git</h2>
          <button type="button" className="sync-dialog-close" aria-label="Close Git sync dialog" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="sync-dialog-body">
          <PanelErrorBoundary name="The sync dialog">
            {linkLoading ? (
              <p>Loading…</p>
            ) : link ? (
              <SyncDialog
                link={link}
                onChanged={props.onChanged}
                onClose={onClose}
                collectionName={props.collectionName}
                collectionId={props.collectionId}
                organizationId={props.organizationId}
                workspaceId={props.workspaceId}
              />
            ) : (
              <LinkChooser
                collectionId={props.collectionId}
                collectionName={props.collectionName}
                onClose={onClose}
                workspaceId={props.workspaceId}
              />
            )}
          </PanelErrorBoundary>
        </div>
      </div>
    </div>
  );
}

function GitSyncButtonBody(props: GitSyncButtonProps) {
  const [open, setOpen] = useState(openSyncFromUrl);
  const linkQuery = useSyncLink(props.collectionId);
  const link = linkQuery.data;
  const stopped = useAutoPull(link, props, open);

  if (linkQuery.error instanceof ConnectError && linkQuery.error.code === Code.Unimplemented) return null;

  const isFolder = link?.provider === "local";
  const behind = link ? link.behind && (!link.autoPull || stopped) : false;
  const label = link ? (isFolder ? "Folder sync" : "Git sync") : "Sync with Git";
  const title = !link
    ? "Keep this collection in a Git repository, a storage bucket or a folder on this computer"
    : behind
      ? isFolder
        ? `The folder ${localFolderLabel(link)} changed. Open to review and pull the changes.`
        : `${linkPlace(link)} has new commits. Open to review and pull them.`
      : `Synced with ${linkPlace(link)}`;

  return (
    <>
      {/* No tooltip while the dialog is open: it would stay over the dialog. */}
      <Button className="sync-button" title={open ? undefined : title} onClick={() => setOpen(true)}>
        <BranchIcon />
        {label}
        {behind ? (
          <span
            className="sync-button-dot"
            role="status"
            aria-label={isFolder ? "Changes in the folder to pull" : "New commits to pull"}
          />
        ) : null}
      </Button>
      {open ? (
        <SyncDialogFrame {...props} link={link} linkLoading={linkQuery.isPending} onClose={() => setOpen(false)} />
      ) : null}
    </>
  );
}

export function GitSyncButton(props: GitSyncButtonProps) {
  return (
    <PanelErrorBoundary name="Git sync">
      <GitSyncButtonBody {...props} />
    </PanelErrorBoundary>
  );
}
