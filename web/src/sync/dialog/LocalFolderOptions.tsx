// Options of a folder link that is ready on this computer.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { apiErrorMessage } from "../../api/errors";
import type { FolderSyncIo } from "../folder/folderIo";
import { writeFolderSyncConfig } from "../folder/folderLinks";
import type { SyncDialogLink } from "./link";
import { ErrorLine, TextButton, useReplaceLink } from "./sections";
import { useSyncDialogServices } from "./dialogServices";

export interface LocalFolderOptionsProps {
  busy: boolean;
  collectionName: string;
  io: FolderSyncIo;
  link: SyncDialogLink;
  onChanged: (text: string) => void;
}

export function LocalFolderOptions({ busy, collectionName, io, link, onChanged }: LocalFolderOptionsProps) {
  const { client } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const replaceLink = useReplaceLink(link.collectionId);
  const autoPush = useMutation({
    mutationFn: (on: boolean) => client.updateLocalSyncLink({ collectionId: link.collectionId, autoPush: on }),
    onSuccess: (answer) => {
      replaceLink(answer.link);
      void queryClient.invalidateQueries({ queryKey: ["collectionsync", "health"] });
    },
  });
  const writeConfig = useMutation({
    mutationFn: () =>
      writeFolderSyncConfig(io, {
        name: collectionName,
        path: link.basePath,
        id: link.collectionId,
        environments: link.includeEnvironments,
      }),
    onSuccess: (written) =>
      onChanged(written ? ".ombrelan/sync.yaml now lists this collection." : ".ombrelan/sync.yaml already lists this collection."),
  });
  const disabled = busy || autoPush.isPending || writeConfig.isPending;
  return (
    <section className="sync-section" aria-label="Folder options">
      <label className="sync-check">
        <input
          type="checkbox"
          checked={link.localAutoPush}
          disabled={disabled}
          onChange={(event) => autoPush.mutate(event.currentTarget.checked)}
        />
        Write changes to the folder as I save them in the app. Changes made in the folder are never applied on their own: the
        app notices them and offers Pull with a preview. While the folder has changes to pull, or the two sides conflict,
        nothing is written until you settle it here.
      </label>
      {autoPush.isError ? <ErrorLine>{apiErrorMessage(autoPush.error, "Could not change the setting.")}</ErrorLine> : null}
      <p className="sync-note">
        The folder's settings file <code>.ombrelan/sync.yaml</code> works as in a repository: layout, secrets policy and allowed
        variables.{" "}
        <TextButton disabled={disabled} onClick={() => writeConfig.mutate()}>
          Write this collection to sync.yaml
        </TextButton>
      </p>
      {writeConfig.isError ? (
        <ErrorLine>
          {writeConfig.error instanceof Error && writeConfig.error.message ? writeConfig.error.message : "Could not write sync.yaml."}
        </ErrorLine>
      ) : null}
    </section>
  );
}
