// The link chooser of an unlinked collection: a repository of a Git provider, a bucket, or a folder of
// this computer, one tab each.

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import { basePathForLayout, gitProviders, syncLayouts } from "../repo/providers";
import { repoSyncConfigState, repoSyncProblemLines, type SyncLayout } from "../format/repoConfig";
import { ConnectProviderForm } from "./ConnectProviderForm";
import { useSyncConnections } from "./connections";
import { LinkBucketDialog } from "./LinkBucketDialog";
import { LinkLocalFolderDialog } from "./LinkLocalFolderDialog";
import { ErrorLine, syncLinkKey } from "./sections";
import { useSyncDialogServices, type LinkChooserProps, type ProviderConnectionStatus } from "./dialogServices";
import { ProviderConnectionLine } from "./SyncDialog";
import { defaultFolderName } from "./texts";

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function RepositoryForm({
  status,
  collectionId,
  collectionName,
  onClose,
}: LinkChooserProps & { status: ProviderConnectionStatus }) {
  const { client, linking, openExternalUrl } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const provider = status.provider;
  const [find, setFind] = useState("");
  const [picked, setPicked] = useState("");
  const [pickedBranch, setPickedBranch] = useState("");
  const [pickedLayout, setPickedLayout] = useState<SyncLayout | "">("");
  const [folder, setFolder] = useState(() => defaultFolderName(collectionName));
  const [writeConfig, setWriteConfig] = useState(true);

  const repositories = useQuery({
    queryKey: ["collectionsync", "repositories", provider, status.connection?.connectedAt ?? ""],
    queryFn: () => client.listRepositories({ provider }),
    staleTime: 60_000,
    enabled: status.connection !== undefined,
  });
  const pushable = (repositories.data?.repositories ?? []).filter((repository) => repository.canPush);
  const needle = find.trim().toLowerCase();
  const filtered = pushable.filter((repository) => repository.fullName.toLowerCase().includes(needle));
  const repository = filtered.find((entry) => entry.fullName === picked) ?? filtered[0];

  const branches = useQuery({
    queryKey: ["collectionsync", "branches", provider, repository?.fullName ?? ""],
    queryFn: async () => (await client.listBranches({ provider, owner: repository!.owner, name: repository!.name })).branches,
    staleTime: 60_000,
    enabled: repository !== undefined,
  });
  const branchList = branches.data ?? [];
  const branch = branchList.includes(pickedBranch)
    ? pickedBranch
    : repository && branchList.includes(repository.defaultBranch)
      ? repository.defaultBranch
      : (branchList[0] ?? "");

  const configQuery = useQuery({
    queryKey: ["collectionsync", "repo-config", provider, repository?.fullName ?? "", branch],
    queryFn: async () =>
      repoSyncConfigState(
        (await client.readRepoSyncConfig({ provider, repoOwner: repository!.owner, repoName: repository!.name, branch })).config,
      ) ?? null,
    staleTime: 60_000,
    retry: false,
    enabled: repository !== undefined && branch !== "",
  });
  const config = configQuery.data ?? undefined;
  const fileLayout = config?.state === "valid" && config.layout !== "" ? config.layout : "";
  const layout: SyncLayout = pickedLayout || fileLayout || "custom";
  const layoutInfo = syncLayouts.find((entry) => entry.id === layout)!;
  const basePath = basePathForLayout(layout, collectionName, folder);
  const otherEntry =
    config?.state === "valid"
      ? config.collections.find((entry) => entry.path === basePath && entry.id !== collectionId)
      : undefined;

  const link = useMutation({
    mutationFn: () =>
      linking.linkRepository({
        collectionId,
        provider,
        repoOwner: repository!.owner,
        repoName: repository!.name,
        branch,
        basePath,
        writeConfig: writeConfig && config?.state !== "invalid",
        configState: config?.state,
      }),
    onSuccess: (created) => queryClient.setQueryData(syncLinkKey(collectionId), created),
  });

  if (repositories.isPending) return <p>Loading repositories…</p>;
  if (repositories.isError) return <ErrorLine>Could not load repositories.</ErrorLine>;
  if (pushable.length === 0) {
    const manageUrl = repositories.data.manageUrl;
    return (
      <div>
        <p>No repositories you can push to.</p>
        {manageUrl ? <Button onClick={() => openExternalUrl(manageUrl)}>Change what Ombrelan can reach</Button> : null}
      </div>
    );
  }

  return (
    <form
      className="sync-link-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (repository && branch) link.mutate();
      }}
    >
      <label className="sync-field">
        <span>Find repository</span>
        <input type="search" placeholder="Name" value={find} onChange={(event) => setFind(event.currentTarget.value)} />
      </label>
      <label className="sync-field">
        <span>Repository</span>
        <select
          value={repository?.fullName ?? ""}
          disabled={filtered.length === 0}
          onChange={(event) => setPicked(event.currentTarget.value)}
        >
          {filtered.map((entry) => (
            <option key={entry.fullName} value={entry.fullName}>
              {entry.fullName}
              {entry.private ? "" : " (public)"}
            </option>
          ))}
        </select>
      </label>
      {repository && !repository.private ? (
        <p className="sync-warning">This repository is public: everyone can read the collection's requests and URLs.</p>
      ) : null}
      <label className="sync-field">
        <span>Branch</span>
        <select value={branch} disabled={branchList.length === 0} onChange={(event) => setPickedBranch(event.currentTarget.value)}>
          {branchList.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </label>
      {branches.isError ? <ErrorLine>Could not load branches.</ErrorLine> : null}
      <label className="sync-field">
        <span>Layout</span>
        <select value={layout} onChange={(event) => setPickedLayout(event.currentTarget.value as SyncLayout)}>
          {syncLayouts.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.label}
            </option>
          ))}
        </select>
      </label>
      <p className="sync-note">
        {layoutInfo.hint}
        {!pickedLayout && fileLayout ? " This is the layout the repository's sync.yaml names." : ""}
      </p>
      <label className="sync-field">
        <span>Folder in the repository</span>
        {layout === "custom" ? (
          <input
            type="text"
            maxLength={200}
            placeholder="Empty for the repository root"
            value={folder}
            onChange={(event) => setFolder(event.currentTarget.value)}
          />
        ) : (
          <input type="text" readOnly value={basePath ? `/${basePath}` : "The repository root"} />
        )}
      </label>
      {config?.state === "valid" ? (
        <p className="sync-note">
          This repository has sync settings (.ombrelan/sync.yaml) listing{" "}
          {count(config.collections.length, "collection", "collections")}
          {config.secretsPolicy === "refuse" ? "; pushes with a typed credential are refused" : ""}
          {config.allowedVariables ? "; only listed environment variables may be pushed with a value" : ""}.
        </p>
      ) : null}
      {otherEntry ? (
        <p className="sync-warning">
          The repository's sync.yaml lists this folder for the collection "{otherEntry.name}". Linking here puts both collections
          in one folder; choose another folder unless this is that collection.
        </p>
      ) : null}
      {config?.state === "invalid" ? (
        <div className="sync-error" role="alert">
          The repository's .ombrelan/sync.yaml has errors. You can link, but pushes are refused until the file is fixed:
          <ul>
            {repoSyncProblemLines(config)
              .slice(0, 5)
              .map((line, index) => (
                <li key={index}>{line}</li>
              ))}
          </ul>
        </div>
      ) : (
        <label className="sync-check">
          <input type="checkbox" checked={writeConfig} onChange={(event) => setWriteConfig(event.currentTarget.checked)} />
          {config?.state === "valid"
            ? "Add this collection to the repository's sync.yaml"
            : "Write sync settings (.ombrelan/sync.yaml) to the repository"}{" "}
          with the first push and keep its entry up to date, so teammates can link with "Open from repo"
        </label>
      )}
      {link.isError ? <ErrorLine>Could not link the collection.</ErrorLine> : null}
      <div className="sync-actions">
        <Button onClick={onClose}>Close</Button>
        <Button type="submit" variant="primary" disabled={!repository || !branch || link.isPending}>
          {link.isPending ? "Linking…" : "Link collection"}
        </Button>
      </div>
    </form>
  );
}

export function LinkRepositoryDialog(props: LinkChooserProps) {
  const connections = useSyncConnections();
  const statuses = connections.data?.providers ?? [];
  const connected = (provider: string) => statuses.some((status) => status.provider === provider && status.connection);
  const firstConnected = gitProviders.find((info) => connected(info.id))?.id;
  const [tab, setTab] = useState<string>("");
  const chosen = tab || firstConnected || "github";
  const tabs = [
    ...gitProviders.map((info) => ({ id: info.id, label: `${info.label}${connected(info.id) ? " ✓" : ""}` })),
    { id: "bucket", label: "Bucket" },
    { id: "folder", label: "Folder" },
  ];
  const status: ProviderConnectionStatus = statuses.find((entry) => entry.provider === chosen) ?? {
    provider: chosen,
    available: false,
    serverUrl: "",
  };

  let body;
  if (chosen === "folder") body = <LinkLocalFolderDialog {...props} />;
  else if (chosen === "bucket") body = <LinkBucketDialog {...props} />;
  else if (connections.isError) body = <ErrorLine>Could not load Git connections.</ErrorLine>;
  else if (connections.isPending) body = <p>Loading…</p>;
  else if (!status.connection) body = <ConnectProviderForm status={status} />;
  else
    body = (
      <>
        <ProviderConnectionLine status={status} />
        <RepositoryForm key={chosen} {...props} status={status} />
      </>
    );

  return (
    <div className="sync-link-chooser">
      <p className="sync-note">
        Keep this collection as YAML files in a repository folder, a storage bucket or a folder on this computer: one file per
        request. Pull brings teammates' changes in, push commits yours. Passwords, tokens and API keys from the Authorization
        tab are never written to the repository.
      </p>
      <div role="tablist" className="sync-tabs">
        {tabs.map((entry) => (
          <button
            key={entry.id}
            type="button"
            role="tab"
            aria-selected={entry.id === chosen}
            className={entry.id === chosen ? "sync-tab sync-tab-selected" : "sync-tab"}
            onClick={() => setTab(entry.id)}
          >
            {entry.label}
          </button>
        ))}
      </div>
      <div role="tabpanel">{body}</div>
    </div>
  );
}
