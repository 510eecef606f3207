// Going back to an earlier commit or push: the versions that changed the collection, a preview of
// what restoring one changes, and the restore itself (a new commit; the history stays).

import { useState } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import type { SyncScope } from "../format/types";
import type { SyncDialogLink, SyncPlaceWord } from "./link";
import { ErrorLine, SyncSection } from "./sections";
import { useSyncDialogServices, type RemoteVersion } from "./dialogServices";
import { ChangeList } from "./SyncConflictsPanel";
import { isHiddenSectionError } from "./SyncHistorySection";
import { formatSyncTime, shortRevision, syncErrorText } from "./texts";

export interface RestoreSectionProps {
  busy: boolean;
  link: SyncDialogLink;
  onRestored: (text: string) => void;
  place: SyncPlaceWord;
  scope: SyncScope;
}

function Preview({ link, place, scope, version, onBack, onRestored, busy }: {
  link: SyncDialogLink;
  place: SyncPlaceWord;
  scope: SyncScope;
  version: RemoteVersion;
  onBack: () => void;
  onRestored: (text: string) => void;
  busy: boolean;
}) {
  const { engine } = useSyncDialogServices();
  const bucket = link.provider === "s3";
  const planQuery = useQuery({
    queryKey: ["collectionsync", "restore", scope.collectionId, version.revision],
    queryFn: () => engine.restorePlan({ link, scope }, version.revision),
    staleTime: 0,
    gcTime: 0,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const restore = useMutation({
    mutationFn: () => engine.restore({ link, scope }, planQuery.data!.plan, version),
    onSuccess: () =>
      onRestored(`Restored. The collection and the ${place} are at version ${shortRevision(version.revision)} again.`),
  });
  const view = planQuery.data?.view;
  const files = view ? view.upserts + view.deletes : 0;
  const nothing = view !== undefined && view.incoming.length === 0 && files === 0;
  const time = formatSyncTime(version.time);
  return (
    <div className="sync-restore-preview">
      <p>
        Version <code title={version.revision}>{shortRevision(version.revision)}</code>: {version.message || "(no message)"}
        {version.author ? `, by ${version.author}` : ""}
        {time ? `, ${time}` : ""}.
      </p>
      {planQuery.isPending ? <p>Comparing with the collection…</p> : null}
      {planQuery.isError ? <ErrorLine>{syncErrorText(planQuery.error, "Could not read this version.")}</ErrorLine> : null}
      {nothing ? <p>The collection and the {place} already match this version.</p> : null}
      {view && !nothing ? (
        <section aria-label="Restoring changes in this collection">
          <h4>Restoring changes in this collection</h4>
          {view.incoming.length > 0 ? (
            <ChangeList changes={view.incoming} />
          ) : (
            <p>The collection here already matches this version; only the {place} changes.</p>
          )}
          <p className="sync-note">
            Everything changed after this version is replaced, including changes that were not pushed.{" "}
            {files > 0
              ? `The result is pushed as a new ${bucket ? "revision" : "commit"} (${files === 1 ? "1 file" : `${files} files`}); nothing in the history is removed, so this can be undone by restoring a later version.`
              : `The ${place} already has this version, so nothing is pushed.`}{" "}
            Credentials and environments stay as they are; a restored request that used a credential needs it entered again.
          </p>
        </section>
      ) : null}
      {restore.isError ? <ErrorLine>{syncErrorText(restore.error, "The restore failed.")}</ErrorLine> : null}
      <Button disabled={restore.isPending} onClick={onBack}>
        Back to the list
      </Button>
      <Button
        variant="primary"
        disabled={!view || nothing || planQuery.isFetching || restore.isPending || busy}
        onClick={() => restore.mutate()}
      >
        {restore.isPending ? "Restoring…" : "Restore this version"}
      </Button>
    </div>
  );
}

export function RestoreSection({ busy, link, onRestored, place, scope }: RestoreSectionProps) {
  const { client } = useSyncDialogServices();
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<RemoteVersion | undefined>(undefined);
  const bucket = link.provider === "s3";
  const versions = useQuery({
    queryKey: ["collectionsync", "commits", scope.collectionId, link.id, link.baseRevision],
    queryFn: () => client.listRemoteCommits({ collectionId: scope.collectionId }),
    staleTime: 0,
    retry: false,
    enabled: open,
  });
  if (versions.isError && isHiddenSectionError(versions.error)) return null;
  const commits = versions.data?.commits ?? [];

  return (
    <SyncSection
      name="Restore"
      state={`Go back to how the collection was at an earlier ${bucket ? "push" : "commit"}.`}
      button={open ? "Cancel" : "Restore a version…"}
      onToggle={() => {
        setOpen(!open);
        setChosen(undefined);
      }}
      busy={busy}
      open={open}
    >
      {versions.isPending ? <p>Loading…</p> : null}
      {versions.isError ? <ErrorLine>Could not load the versions.</ErrorLine> : null}
      {versions.isSuccess && commits.length === 0 ? <p>The {place} has no versions of this collection yet.</p> : null}
      {chosen ? (
        <Preview
          link={link}
          place={place}
          scope={scope}
          version={chosen}
          busy={busy}
          onBack={() => setChosen(undefined)}
          onRestored={(text) => {
            setOpen(false);
            setChosen(undefined);
            onRestored(text);
          }}
        />
      ) : commits.length > 0 ? (
        <>
          <p>
            The last {commits.length} {bucket ? "pushes" : "commits"} that changed this collection's folder. Choose one to see
            what restoring it would change.
          </p>
          <ul className="sync-versions" aria-label="Versions">
            {commits.map((commit, index) => {
              const time = formatSyncTime(commit.time);
              return (
                <li key={commit.revision}>
                  <span>{commit.message || "(no message)"}</span>{" "}
                  <span>
                    {commit.author || "Unknown author"}
                    {time ? `, ${time}` : ""}
                    {" · "}
                    <code title={commit.revision}>{shortRevision(commit.revision)}</code>
                  </span>{" "}
                  {index === 0 ? (
                    <span className="sync-current">Current</span>
                  ) : (
                    <Button disabled={busy} onClick={() => setChosen(commit)}>
                      Preview
                    </Button>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
    </SyncSection>
  );
}
