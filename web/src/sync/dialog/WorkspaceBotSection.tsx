// The workspace bot of a repository link: one shared account (a bot user's token or the GitHub App)
// through which every member pulls and pushes.

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiErrorMessage } from "../../api/errors";
import { Button } from "../../ui/Button";
import { gitProviders } from "../repo/providers";
import type { SyncScope } from "../format/types";
import type { SyncDialogLink } from "./link";
import { ErrorLine, SyncSection, TextButton, useReplaceLink } from "./sections";
import { useSyncDialogServices, type BotConnectionEntry } from "./dialogServices";

const hostOf = (address: string) => address.replace(/^https?:\/\//, "");

function botLabel(bot: BotConnectionEntry): string {
  return bot.kind === "github_app"
    ? `${bot.commitAuthor || "GitHub App"} for ${bot.accountLogin}`
    : `${bot.accountLogin} on ${hostOf(bot.serverUrl)}`;
}

function tokenNote(provider: string): string {
  if (provider === "gitlab") return "Paste a project or group access token (role Developer or higher, scope api), or a token of a dedicated bot user.";
  if (provider === "bitbucket") {
    return "Paste an Atlassian API token of a dedicated bot account with Bitbucket repository read and write scopes, and that account's email.";
  }
  return "Paste a token of a dedicated bot (machine) user: a fine-grained token with Contents: read and write on the repositories to sync.";
}

function AddBotForm({ link, scope, appOffered, canCancel, onAdded, onCancel }: {
  link: SyncDialogLink;
  scope: SyncScope;
  appOffered: boolean;
  canCancel: boolean;
  onAdded: (bot: BotConnectionEntry | undefined) => void;
  onCancel: () => void;
}) {
  const { client, openExternalUrl, providerLabel } = useSyncDialogServices();
  const [useApp, setUseApp] = useState(appOffered);
  const [installation, setInstallation] = useState("");
  const [token, setToken] = useState("");
  const [email, setEmail] = useState("");
  const [server, setServer] = useState("");
  const provider = providerLabel(link.provider) || link.provider;
  const serverField = gitProviders.find((info) => info.id === link.provider)?.fields.find((field) => field.target === "serverUrl");

  const installations = useQuery({
    queryKey: ["collectionsync", "github-app-installations", scope.workspaceId],
    queryFn: () => client.listGitHubAppInstallations({ workspaceId: scope.workspaceId }),
    staleTime: 30_000,
    retry: false,
    enabled: appOffered && useApp,
  });
  const list = installations.data?.installations ?? [];
  const chosen = list.find((entry) => String(entry.id) === installation) ?? list[0];
  const addApp = useMutation({
    mutationFn: () => client.createGitHubAppBotConnection({ workspaceId: scope.workspaceId, installationId: chosen!.id }),
    onSuccess: (answer) => onAdded(answer.connection),
  });
  const addToken = useMutation({
    mutationFn: () =>
      client.createBotConnection({
        workspaceId: scope.workspaceId,
        provider: link.provider,
        token: token.trim(),
        serverUrl: server.trim(),
        username: email.trim(),
      }),
    onSuccess: (answer) => onAdded(answer.connection),
  });

  return (
    <div className="sync-bot-add">
      {appOffered ? (
        <div role="radiogroup" aria-label="Bot kind">
          <label className="sync-check">
            <input type="radio" checked={useApp} onChange={() => setUseApp(true)} />
            Ombrelan GitHub App
          </label>
          <label className="sync-check">
            <input type="radio" checked={!useApp} onChange={() => setUseApp(false)} />
            Bot user token
          </label>
        </div>
      ) : null}
      {appOffered && useApp ? (
        <>
          <p className="sync-note">
            Pick the GitHub account or organization the Ombrelan GitHub App is installed on. Commits are made by the app's bot; no
            token is stored and nobody's email lands in the history. The installation needs Contents: read and write on the
            repositories to sync.
          </p>
          {installations.isPending ? <p>Loading your installations…</p> : null}
          {installations.isError ? <ErrorLine>Could not load your GitHub App installations.</ErrorLine> : null}
          {installations.isSuccess && list.length === 0 ? <p>The app is not installed on any account you can see.</p> : null}
          {list.length > 0 ? (
            <label className="sync-field">
              <span>Installation</span>
              <select value={chosen ? String(chosen.id) : ""} onChange={(event) => setInstallation(event.currentTarget.value)}>
                {list.map((entry) => (
                  <option key={String(entry.id)} value={String(entry.id)}>
                    {entry.accountLogin}
                    {entry.accountType === "Organization" ? " (organization)" : ""}
                    {entry.repositorySelection === "selected" ? ", selected repositories" : ", all repositories"}
                    {entry.contentsWrite ? "" : " (read only)"}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          {installations.data?.installUrl ? (
            <Button onClick={() => openExternalUrl(installations.data.installUrl)}>Install the app on another account…</Button>
          ) : null}
          {addApp.isError ? <ErrorLine>{apiErrorMessage(addApp.error, "Could not add the installation.")}</ErrorLine> : null}
          <div className="sync-actions">
            {canCancel ? <Button onClick={onCancel}>Cancel</Button> : null}
            <Button disabled={!chosen || !chosen.contentsWrite || addApp.isPending} onClick={() => addApp.mutate()}>
              {addApp.isPending ? "Checking the installation…" : "Add the app as bot"}
            </Button>
          </div>
        </>
      ) : (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            addToken.mutate();
          }}
        >
          <p className="sync-note">{tokenNote(link.provider)}</p>
          {link.provider === "bitbucket" ? (
            <label className="sync-field">
              <span>Bot account email</span>
              <input type="email" required value={email} onChange={(event) => setEmail(event.currentTarget.value)} />
            </label>
          ) : null}
          <label className="sync-field">
            <span>Token</span>
            <input type="password" required autoComplete="off" value={token} onChange={(event) => setToken(event.currentTarget.value)} />
          </label>
          {serverField ? (
            <label className="sync-field">
              <span>{serverField.label}</span>
              <input
                type="text"
                required={serverField.required}
                placeholder={serverField.placeholder}
                value={server}
                onChange={(event) => setServer(event.currentTarget.value)}
              />
            </label>
          ) : null}
          <p className="sync-note">The token is stored encrypted and never shown again. It is checked with {provider} before it is saved.</p>
          {addToken.isError ? <ErrorLine>{apiErrorMessage(addToken.error, "Could not add the bot account.")}</ErrorLine> : null}
          <div className="sync-actions">
            {canCancel ? <Button onClick={onCancel}>Cancel</Button> : null}
            <Button type="submit" disabled={addToken.isPending}>
              {addToken.isPending ? "Checking the token…" : "Add bot account"}
            </Button>
          </div>
        </form>
      )}
    </div>
  );
}

export function WorkspaceBotSection({ busy, link, scope }: { busy: boolean; link: SyncDialogLink; scope: SyncScope }) {
  const { client, providerLabel } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const replaceLink = useReplaceLink(scope.collectionId);
  const [open, setOpen] = useState(false);
  const [picked, setPicked] = useState("");
  const [adding, setAdding] = useState(false);
  const listKey = ["collectionsync", "bots", scope.workspaceId];
  const bots = useQuery({
    queryKey: listKey,
    queryFn: () => client.listBotConnections({ workspaceId: scope.workspaceId }),
    staleTime: 30_000,
    enabled: open,
  });
  const ofProvider = (bots.data?.connections ?? []).filter((bot) => bot.provider === link.provider);
  const chosen =
    ofProvider.find((bot) => bot.id === picked) ?? ofProvider.find((bot) => bot.id === link.botConnectionId) ?? ofProvider[0];
  const appOffered = link.provider === "github" && (bots.data?.githubAppBotAvailable ?? false);
  const provider = providerLabel(link.provider) || link.provider;
  const hasBot = link.botConnectionId !== "";

  const setBot = useMutation({
    mutationFn: (botConnectionId: string) => client.setSyncLinkBot({ collectionId: scope.collectionId, botConnectionId }),
    onSuccess: (answer) => {
      replaceLink(answer.link);
      setOpen(false);
    },
  });
  const remove = useMutation({
    mutationFn: () => client.deleteBotConnection({ workspaceId: scope.workspaceId, id: chosen!.id }),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: listKey }),
  });
  const showAdd = adding || (bots.isSuccess && ofProvider.length === 0);
  const disabled = busy || setBot.isPending || remove.isPending;

  return (
    <SyncSection
      name="Workspace bot"
      state={hasBot ? `Workspace bot: ${link.botAccountLogin || "account"}` : "Everyone pushes with their own account."}
      button={open ? "Cancel" : hasBot ? "Change" : "Use a workspace bot…"}
      onToggle={() => setOpen(!open)}
      busy={busy}
      open={open}
    >
      <p className="sync-note">
        With a workspace bot, everyone who can edit this collection pulls and pushes through one shared {provider} account and
        needs no account of their own. Commits are made by the bot and name the member in a <code>Co-authored-by</code> line
        {appOffered ? (
          <>
            {" "}
            (with the Ombrelan GitHub App, commits are made by the app's bot and name the member in a <code>Pushed-by</code> line,
            without their email)
          </>
        ) : null}
        . Workspace admins set this up.
      </p>
      {bots.isPending ? <p>Loading…</p> : null}
      {bots.isError ? <ErrorLine>Could not load the workspace bots.</ErrorLine> : null}
      {ofProvider.length > 0 ? (
        <>
          <label className="sync-field">
            <span>Bot account</span>
            <select value={chosen?.id ?? ""} disabled={disabled} onChange={(event) => setPicked(event.currentTarget.value)}>
              {ofProvider.map((bot) => (
                <option key={bot.id} value={bot.id}>
                  {botLabel(bot)}
                </option>
              ))}
            </select>
          </label>
          {setBot.isError || remove.isError ? (
            <ErrorLine>{apiErrorMessage(setBot.error ?? remove.error, "Could not change the workspace bot.")}</ErrorLine>
          ) : null}
          {showAdd ? null : (
            <p>
              <TextButton disabled={disabled} onClick={() => setAdding(true)}>
                Add another bot account
              </TextButton>{" "}
              <TextButton disabled={disabled} onClick={() => remove.mutate()}>
                Remove this bot account
              </TextButton>
            </p>
          )}
          <div className="sync-actions">
            {hasBot ? (
              <Button disabled={disabled} onClick={() => setBot.mutate("")}>
                Back to personal accounts
              </Button>
            ) : null}
            <Button disabled={disabled || !chosen || chosen.id === link.botConnectionId} onClick={() => setBot.mutate(chosen!.id)}>
              {setBot.isPending && setBot.variables !== "" ? "Checking…" : "Use for this collection"}
            </Button>
          </div>
        </>
      ) : null}
      {showAdd ? (
        <AddBotForm
          link={link}
          scope={scope}
          appOffered={appOffered}
          canCancel={ofProvider.length > 0}
          onCancel={() => setAdding(false)}
          onAdded={(bot) => {
            setAdding(false);
            if (bot) setPicked(bot.id);
            void queryClient.invalidateQueries({ queryKey: listKey });
          }}
        />
      ) : null}
    </SyncSection>
  );
}
