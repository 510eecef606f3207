// Linking a collection to a folder of this computer (desktop app only).

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import { isAbsoluteFolderPath } from "../folder/folderIo";
import { cleanFolderBasePath, type LastFolderSync } from "../folder/folderLinks";
import { rememberLastSyncBeforeRelink } from "./lastSync";
import { folderChosenAgainText } from "./texts";
import { ErrorLine, syncLinkKey } from "./sections";
import { useSyncDialogServices, type LinkChooserProps } from "./dialogServices";

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/**
 * `autoPush`: the check box's first state (a link made again keeps the old link's). `lastSync`: for a
 * folder chosen again, the old link's last sync (`syncedAt` its time as shown); the form says, before
 * anything is linked or planned, whether the new link goes on from it and what the first sync does if not.
 */
export function LinkLocalFolderDialog({
  collectionId,
  collectionName,
  onClose,
  autoPush: autoPushAtFirst = false,
  lastSync,
}: LinkChooserProps & { autoPush?: boolean; lastSync?: LastFolderSync & { syncedAt: string } }) {
  const { linking } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const [folder, setFolder] = useState("");
  const [inside, setInside] = useState<string | undefined>(undefined);
  const [autoPush, setAutoPush] = useState(autoPushAtFirst);
  const desktop = linking.desktop();
  const folderText = folder.trim();
  const absolute = isAbsoluteFolderPath(folderText);

  const look = useQuery({
    queryKey: ["collectionsync", "local-folder-look", folderText, collectionId],
    queryFn: () => linking.lookAtFolder(folderText, { id: collectionId, name: collectionName }),
    staleTime: 5_000,
    retry: false,
    enabled: desktop && absolute,
  });
  const basePath = cleanFolderBasePath(inside ?? look.data?.suggested ?? "");
  const last: LastFolderSync | undefined = lastSync && { revision: lastSync.revision, basePath: lastSync.basePath };
  // A folder chosen again is looked at once the folder inside it is known: typed, or proposed by the look.
  const lookAgain = desktop && absolute && last !== undefined && (inside !== undefined || look.isSuccess);
  const again = useQuery({
    queryKey: ["collectionsync", "local-folder-again", folderText, basePath, collectionId, last?.revision, last?.basePath],
    // Run only with a last sync; an empty revision is one no folder holds.
    queryFn: () => linking.lookAtFolderChosenAgain(folderText, { collectionId, basePath, lastSync: last ?? { revision: "", basePath: "" } }),
    staleTime: 5_000,
    retry: false,
    enabled: lookAgain,
  });
  const link = useMutation({
    mutationFn: () =>
      linking.linkFolder(folderText, {
        collectionId,
        collectionName,
        basePath,
        autoPush,
        ...(last === undefined ? {} : { lastSync: last }),
      }),
    onSuccess: (created) => {
      // Going on from the last sync marked the new link synced now; its last sync is still the old link's.
      if (lastSync !== undefined && lastSync.revision !== "" && created.baseRevision === lastSync.revision) {
        rememberLastSyncBeforeRelink(created, lastSync.syncedAt);
      }
      queryClient.setQueryData(syncLinkKey(collectionId), created);
      void queryClient.invalidateQueries({ queryKey: ["collectionsync", "health"] });
    },
  });

  if (!desktop) {
    return (
      <p className="sync-note">
        A folder on your computer is synced by the desktop app, the CLI (
        <code>ombrelan sync link --local DIR "{collectionName}"</code>) and the IDE plugins. A browser cannot read your files;
        open the desktop app to link a folder. Links made there show up here read-only.
      </p>
    );
  }

  const config = look.data?.config;
  // A folder chosen again is linked only once the form has said whether the new link goes on from its last sync.
  const looking = lastSync !== undefined && (look.isPending || (lookAgain && again.isPending));
  const againText = again.data && lastSync ? folderChosenAgainText(again.data, basePath, lastSync.basePath) : undefined;
  return (
    <form
      className="sync-link-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (absolute) link.mutate();
      }}
    >
      <p className="sync-note">
        The collection is kept as YAML files in a folder of this computer, in the same layout as Git sync: edit them in any
        editor, or commit the folder to a repository yourself later. No provider account is needed, and nothing is uploaded
        anywhere.
      </p>
      <label className="sync-field">
        <span>Folder on this computer</span>
        <input
          type="text"
          required
          maxLength={1024}
          placeholder="/home/you/api or C:\work\api"
          value={folder}
          onChange={(event) => setFolder(event.currentTarget.value)}
        />
      </label>
      <label className="sync-field">
        <span>Folder inside it</span>
        <input
          type="text"
          maxLength={200}
          placeholder="Empty for the folder itself"
          value={inside ?? look.data?.suggested ?? ""}
          onChange={(event) => setInside(event.currentTarget.value)}
        />
      </label>
      {folderText !== "" && !absolute ? (
        <p className="sync-note">
          Type the folder's full path, like /home/you/api or C:\work\api. It is created if it does not exist.
        </p>
      ) : null}
      {look.isError ? (
        <ErrorLine>The folder cannot be read: {look.error instanceof Error ? look.error.message : String(look.error)}</ErrorLine>
      ) : null}
      {config?.state === "valid" ? (
        <p className="sync-note">
          This folder has sync settings (.ombrelan/sync.yaml) listing {count(config.collections.length, "collection", "collections")}
          {config.secretsPolicy === "refuse" ? "; writing a typed credential is refused" : ""}
          {config.allowedVariables ? "; only listed environment variables may be written with a value" : ""}.
        </p>
      ) : null}
      {config?.state === "invalid" ? (
        <p className="sync-error" role="alert">
          The folder's .ombrelan/sync.yaml has errors. You can link, but nothing is written to the folder until the file is fixed.
        </p>
      ) : null}
      {again.isError && !look.isError ? (
        <ErrorLine>The folder cannot be read: {again.error instanceof Error ? again.error.message : String(again.error)}</ErrorLine>
      ) : null}
      {againText?.tone === "note" ? <p className="sync-note">{againText.text}</p> : null}
      {againText?.tone === "warning" ? (
        <p className="sync-warning" role="status">
          {againText.text}
        </p>
      ) : null}
      <label className="sync-check">
        <input type="checkbox" checked={autoPush} onChange={(event) => setAutoPush(event.currentTarget.checked)} />
        Write changes to the folder as I save them in the app. Off: the folder is written when you press Push.
      </label>
      {link.isError ? <ErrorLine>Could not link the folder.</ErrorLine> : null}
      <div className="sync-actions">
        <Button onClick={onClose}>Close</Button>
        <Button type="submit" variant="primary" disabled={!absolute || looking || link.isPending}>
          {link.isPending ? "Linking…" : "Link folder"}
        </Button>
      </div>
    </form>
  );
}
