// Linking a collection to a folder of this computer (desktop app only).

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import { isAbsoluteFolderPath } from "../folder/folderIo";
import { ErrorLine, syncLinkKey } from "./sections";
import { useSyncDialogServices, type LinkChooserProps } from "./dialogServices";

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A folder typed by the user as a base path: trimmed, "/" and "\" cut at both ends, "\" made "/". */
export function cleanFolderBasePath(text: string): string {
  return text.trim().replace(/^[\\/]+|[\\/]+$/g, "").replaceAll("\\", "/");
}

/**
 * `autoPush`: the check box's first state (a link made again keeps the old link's). `lastSync`: for a
 * folder chosen again, the revision of the old link's last sync; the form says whether the folder holds
 * it before anything is linked or planned.
 */
export function LinkLocalFolderDialog({
  collectionId,
  collectionName,
  onClose,
  autoPush: autoPushAtFirst = false,
  lastSync,
}: LinkChooserProps & { autoPush?: boolean; lastSync?: string }) {
  const { linking } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const [folder, setFolder] = useState("");
  const [inside, setInside] = useState<string | undefined>(undefined);
  const [autoPush, setAutoPush] = useState(autoPushAtFirst);
  const desktop = linking.desktop();
  const folderText = folder.trim();
  const absolute = isAbsoluteFolderPath(folderText);

  const look = useQuery({
    queryKey: ["collectionsync", "local-folder-look", folderText, collectionId, lastSync],
    queryFn: () => linking.lookAtFolder(folderText, { id: collectionId, name: collectionName }, lastSync),
    staleTime: 5_000,
    retry: false,
    enabled: desktop && absolute,
  });
  const link = useMutation({
    mutationFn: () =>
      linking.linkFolder(folderText, {
        collectionId,
        collectionName,
        basePath: cleanFolderBasePath(inside ?? look.data?.suggested ?? ""),
        autoPush,
        ...(lastSync === undefined ? {} : { lastSync }),
      }),
    onSuccess: (created) => {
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
  // A folder chosen again is linked only once the form has said whether its last sync is known.
  const looking = lastSync !== undefined && look.isPending;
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
      {look.data?.lastSync === "kept" ? (
        <p className="sync-note">This folder holds the collection's state from the link's last sync: the new link goes on from it.</p>
      ) : null}
      {look.data?.lastSync === "unknown" ? (
        <p className="sync-warning" role="status">
          This folder's last sync is unknown: it does not hold the collection's state from the link's last sync. Items changed
          both here and in the folder will show as conflicts, and items deleted on one side will come back.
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
