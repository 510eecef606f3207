// The repository's settings file (.ombrelan/sync.yaml): what it says about this collection, and
// writing this collection's entry into it.

import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { apiErrorMessage } from "../../api/errors";
import { Button } from "../../ui/Button";
import type { SyncScope } from "../format/types";
import type { SyncDialogLink } from "./link";
import { ErrorLine, useReplaceLink } from "./sections";
import { useSyncDialogServices, type SyncDialogRepoConfig } from "./dialogServices";

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function stateText(config: SyncDialogRepoConfig, link: SyncDialogLink): string {
  if (config.state === "missing") {
    return 'This repository has no .ombrelan/sync.yaml. The file lists the collections and their folders, so a teammate links a workspace in one step with "Open from repo", and can hold the repository\'s secrets policy. It is optional: without it sync works as before.';
  }
  if (config.state === "invalid") {
    return "The file has errors (listed above). Ombrelan never overwrites a file with errors: fix it in the repository.";
  }
  const entry = config.collections.find((collection) => collection.path === link.basePath);
  const allowed = config.allowedVariables;
  return (
    `.ombrelan/sync.yaml lists ${count(config.collections.length, "collection", "collections")}` +
    (entry ? `, this one as "${entry.name}"` : "; this collection is not in it yet") +
    ". Secrets policy: " +
    (config.secretsPolicy === "refuse" ? "pushes with a typed credential are refused" : "credentials are written as names (mask)") +
    (allowed ? `; only ${count(allowed.length, "listed environment variable", "listed environment variables")} may be pushed with a value` : "") +
    "."
  );
}

export interface RepoSettingsSectionProps {
  busy: boolean;
  config: SyncDialogRepoConfig;
  link: SyncDialogLink;
  onWritten: (text: string) => void;
  scope: SyncScope;
}

export function RepoSettingsSection({ busy, config, link, onWritten, scope }: RepoSettingsSectionProps) {
  const { client } = useSyncDialogServices();
  const replaceLink = useReplaceLink(scope.collectionId);
  const [shown, setShown] = useState<string | undefined>(undefined);
  const write = useMutation({
    mutationFn: (request: { keepUpdated: boolean; dryRun: boolean }) =>
      client.writeSyncRepoConfig({ collectionId: scope.collectionId, ...request }),
    onSuccess: (answer, request) => {
      if (request.dryRun) {
        setShown(answer.config?.content ?? "");
        return;
      }
      replaceLink(answer.link);
      onWritten(
        answer.written
          ? `.ombrelan/sync.yaml was committed to ${link.branch}.`
          : ".ombrelan/sync.yaml already says the same; nothing was committed.",
      );
    },
  });
  const invalid = config.state === "invalid";
  const viaPullRequest = link.pushViaPullRequest;
  const listed = config.collections.some((collection) => collection.path === link.basePath);
  const disabled = busy || write.isPending;
  const writing = write.isPending && write.variables?.dryRun === false;

  return (
    <section className="sync-section" aria-label="Repository settings (sync.yaml)">
      <h4>Repository settings (sync.yaml)</h4>
      <p>{stateText(config, link)}</p>
      {invalid ? null : (
        <>
          <label className="sync-check">
            <input
              type="checkbox"
              checked={link.manageConfig}
              disabled={disabled || viaPullRequest}
              onChange={(event) => write.mutate({ keepUpdated: event.currentTarget.checked, dryRun: false })}
            />
            Keep this collection's entry of sync.yaml up to date on every push
          </label>
          {viaPullRequest ? null : (
            <Button disabled={disabled} onClick={() => write.mutate({ keepUpdated: link.manageConfig, dryRun: false })}>
              {writing
                ? "Writing…"
                : config.state === "missing"
                  ? "Write sync.yaml"
                  : listed
                    ? "Update sync.yaml"
                    : "Add this collection to sync.yaml"}
            </Button>
          )}
          {shown === undefined ? (
            <Button disabled={disabled} onClick={() => write.mutate({ keepUpdated: link.manageConfig, dryRun: true })}>
              Show the file
            </Button>
          ) : (
            <Button onClick={() => setShown(undefined)}>Hide the file</Button>
          )}
          {shown !== undefined ? (
            <pre className="sync-file" aria-label="sync.yaml as it would be written">
              {shown}
            </pre>
          ) : null}
          {viaPullRequest ? (
            <p className="sync-note">
              This link pushes via pull requests, so Ombrelan does not commit the file to {link.branch}. Show the file and add it
              as .ombrelan/sync.yaml in a pull request of your own.
            </p>
          ) : null}
        </>
      )}
      {write.isError ? <ErrorLine>{apiErrorMessage(write.error, "Could not write sync.yaml.")}</ErrorLine> : null}
    </section>
  );
}
