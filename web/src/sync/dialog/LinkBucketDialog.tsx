// Linking a collection to a folder of a storage bucket of the workspace, and adding such buckets.

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import { storageKindShortLabel, storageKinds } from "../repo/providers";
import { ErrorLine, TextButton, syncLinkKey } from "./sections";
import { useSyncDialogServices, type BucketConnectionEntry, type LinkChooserProps } from "./dialogServices";
import { defaultFolderName } from "./texts";

type Kind = "s3" | "gcs" | "azure" | "oss";

const keyAdvice: Record<Kind, string> = {
  azure: "Use a SAS token for this container only, with Read, Create, Write and Delete permissions.",
  gcs: "Use an HMAC key of a service account that is Storage Object User on this bucket only.",
  oss: "Use the AccessKey pair of a RAM user that can read, write and delete objects in this bucket only.",
  s3: "Use an access key that can read, write and delete objects in this bucket only.",
};

const keyIdLabel: Record<Exclude<Kind, "azure">, string> = { gcs: "HMAC access ID", oss: "AccessKey ID", s3: "Access key ID" };
const keyIdPlaceholder: Partial<Record<Kind, string>> = { gcs: "GOOG1E…", oss: "LTAI…" };
const secretLabel: Record<Exclude<Kind, "azure">, string> = { gcs: "HMAC secret", oss: "AccessKey secret", s3: "Secret access key" };

function connectionLabel(connection: BucketConnectionEntry): string {
  return `${connection.name} (${storageKindShortLabel(connection.kind)} · ${connection.bucket}${connection.prefix ? `/${connection.prefix}` : ""})`;
}

const emptyForm = { kind: "s3" as Kind, name: "", bucket: "", region: "", endpoint: "", prefix: "", keyId: "", secret: "" };

function AddBucketForm({ workspaceId, first, onDone, onClose }: {
  workspaceId: string;
  first: boolean;
  onDone: (connection: BucketConnectionEntry | undefined) => void;
  onClose: () => void;
}) {
  const { client } = useSyncDialogServices();
  const [form, setForm] = useState(emptyForm);
  const set = (field: keyof typeof emptyForm) => (event: { currentTarget: { value: string } }) =>
    setForm({ ...form, [field]: event.currentTarget.value });
  const kind = form.kind;
  const azure = kind === "azure";
  const create = useMutation({
    mutationFn: () =>
      client.createBucketConnection({
        workspaceId,
        kind,
        name: form.name.trim(),
        bucket: form.bucket.trim(),
        region: kind === "gcs" ? "" : form.region.trim(),
        endpoint: kind === "s3" ? form.endpoint.trim() : "",
        prefix: form.prefix.trim(),
        accessKeyId: azure ? "" : form.keyId.trim(),
        secretAccessKey: form.secret.trim(),
      }),
    onSuccess: (answer) => {
      setForm(emptyForm);
      onDone(answer.connection);
    },
  });
  return (
    <form
      className="sync-bucket-add"
      onSubmit={(event) => {
        event.preventDefault();
        create.mutate();
      }}
    >
      <p className="sync-note">
        {first ? "No bucket is connected to this workspace yet. A workspace admin adds one:" : "Add a bucket for this workspace (workspace admins)."}{" "}
        {keyAdvice[kind]}
      </p>
      <label className="sync-field">
        <span>Storage</span>
        <select value={kind} onChange={(event) => setForm({ ...form, kind: event.currentTarget.value as Kind })}>
          {storageKinds.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.label}
            </option>
          ))}
        </select>
      </label>
      <label className="sync-field">
        <span>Name</span>
        <input required maxLength={80} placeholder="Team API bucket" value={form.name} onChange={set("name")} />
      </label>
      <label className="sync-field">
        <span>{azure ? "Container" : "Bucket"}</span>
        <input required placeholder="my-company-api-collections" value={form.bucket} onChange={set("bucket")} />
      </label>
      {kind === "s3" ? (
        <>
          <label className="sync-field">
            <span>Region</span>
            <input placeholder="eu-central-1 (R2: auto)" value={form.region} onChange={set("region")} />
          </label>
          <label className="sync-field">
            <span>Endpoint</span>
            <input placeholder="Empty for Amazon S3" value={form.endpoint} onChange={set("endpoint")} />
          </label>
        </>
      ) : null}
      {kind === "oss" ? (
        <label className="sync-field">
          <span>Region</span>
          <input required placeholder="eu-central-1 or cn-hangzhou" value={form.region} onChange={set("region")} />
        </label>
      ) : null}
      {azure ? (
        <label className="sync-field">
          <span>Storage account</span>
          <input required placeholder="mycompanystorage" value={form.region} onChange={set("region")} />
        </label>
      ) : null}
      <label className="sync-field">
        <span>Folder for Ombrelan (optional)</span>
        <input maxLength={200} placeholder="ombrelan" value={form.prefix} onChange={set("prefix")} />
      </label>
      {azure ? (
        <label className="sync-field">
          <span>SAS token</span>
          <input required type="password" autoComplete="off" value={form.secret} onChange={set("secret")} />
        </label>
      ) : (
        <>
          <label className="sync-field">
            <span>{keyIdLabel[kind]}</span>
            <input required placeholder={keyIdPlaceholder[kind]} value={form.keyId} onChange={set("keyId")} />
          </label>
          <label className="sync-field">
            <span>{secretLabel[kind]}</span>
            <input required type="password" autoComplete="off" value={form.secret} onChange={set("secret")} />
          </label>
        </>
      )}
      <p className="sync-note">
        {azure
          ? "The token is stored encrypted and never shown again. The container is checked before the connection is saved. A SAS token expires: when it does, add the connection again with a new one."
          : "The secret is stored encrypted and never shown again. The bucket is checked before the connection is saved."}
      </p>
      {create.isError ? <ErrorLine>Could not connect the bucket.</ErrorLine> : null}
      <div className="sync-actions">
        <Button onClick={first ? onClose : () => onDone(undefined)}>{first ? "Close" : "Cancel"}</Button>
        <Button type="submit" variant={first ? "secondary" : "primary"} disabled={create.isPending}>
          {create.isPending ? "Checking the bucket…" : "Connect bucket"}
        </Button>
      </div>
    </form>
  );
}

export function LinkBucketDialog({ collectionId, collectionName, onClose, workspaceId }: LinkChooserProps) {
  const { client, linking } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const listKey = ["collectionsync", "buckets", workspaceId];
  const buckets = useQuery({
    queryKey: listKey,
    queryFn: async () => (await client.listBucketConnections({ workspaceId })).connections,
    staleTime: 30_000,
  });
  const [picked, setPicked] = useState("");
  const [adding, setAdding] = useState(false);
  const [folder, setFolder] = useState(() => defaultFolderName(collectionName));
  const connections = buckets.data ?? [];
  const chosen = connections.find((entry) => entry.id === picked) ?? connections[0];

  const link = useMutation({
    mutationFn: () => linking.linkBucket({ collectionId, bucketConnectionId: chosen!.id, basePath: folder }),
    onSuccess: (created) => queryClient.setQueryData(syncLinkKey(collectionId), created),
  });
  const remove = useMutation({
    mutationFn: () => client.deleteBucketConnection({ workspaceId, id: chosen!.id }),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: listKey }),
  });

  if (buckets.isPending) return <p>Loading…</p>;
  if (buckets.isError) return <ErrorLine>Could not load storage connections.</ErrorLine>;
  const showAdd = adding || connections.length === 0;

  return (
    <div className="sync-link-form">
      {connections.length > 0 ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            if (chosen) link.mutate();
          }}
        >
          <label className="sync-field">
            <span>Storage connection</span>
            <select value={chosen?.id ?? ""} onChange={(event) => setPicked(event.currentTarget.value)}>
              {connections.map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {connectionLabel(entry)}
                </option>
              ))}
            </select>
          </label>
          <label className="sync-field">
            <span>Folder in the bucket</span>
            <input
              type="text"
              maxLength={200}
              placeholder={chosen?.prefix ? `Empty for ${chosen.prefix}` : "Empty for the bucket root"}
              value={folder}
              onChange={(event) => setFolder(event.currentTarget.value)}
            />
          </label>
          <p className="sync-note">
            Everyone in this workspace who can edit the collection pulls and pushes with the connection's key; pushes record the
            member's email. Files edited directly in the bucket are not picked up.
          </p>
          {link.isError ? <ErrorLine>Could not link the collection.</ErrorLine> : null}
          {remove.isError ? <ErrorLine>Could not remove the connection.</ErrorLine> : null}
          {showAdd ? null : (
            <p>
              <TextButton onClick={() => setAdding(true)}>Add another bucket</TextButton>{" "}
              <TextButton
                title="Workspace admins: remove the selected storage connection"
                disabled={remove.isPending}
                onClick={() => remove.mutate()}
              >
                Remove this connection
              </TextButton>
            </p>
          )}
          {showAdd ? null : (
            <div className="sync-actions">
              <Button onClick={onClose}>Close</Button>
              <Button type="submit" variant="primary" disabled={!chosen || link.isPending}>
                {link.isPending ? "Linking…" : "Link collection"}
              </Button>
            </div>
          )}
        </form>
      ) : null}
      {showAdd ? (
        <AddBucketForm
          workspaceId={workspaceId}
          first={connections.length === 0}
          onClose={onClose}
          onDone={(created) => {
            setAdding(false);
            if (created) {
              setPicked(created.id);
              void queryClient.invalidateQueries({ queryKey: listKey });
            }
          }}
        />
      ) : null}
    </div>
  );
}
