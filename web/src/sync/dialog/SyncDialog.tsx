// The linked view of the sync dialog: where the collection is linked, the comparison with that place,
// conflict choices, pull, push, check and unlink, then the link's own sections.
//
// dialog/: the sync dialog, its sections and forms, and the services they get from context. May import
// format/, merge/, engine/, service/, repo/ and folder/.

import { useEffect, useMemo, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiErrorMessage } from "../../api/errors";
import { Button } from "../../ui/Button";
import type { SyncResolution, SyncResolutions, SyncScope } from "../format/types";
import { placeWord, type SyncDialogLink, type SyncPlaceWord } from "./link";
import { lastSyncOf } from "./lastSync";
import { EnvironmentSyncSection, ErrorLine, PullRequestSection, ScheduleSection, TextButton, WebhookSection, syncLinkKey } from "./sections";
import { useSyncDialogServices, type SyncDialogPlan } from "./dialogServices";
import { ChangeList, SyncConflictsPanel } from "./SyncConflictsPanel";
import { BranchesSection } from "./BranchesSection";
import { ConnectProviderForm } from "./ConnectProviderForm";
import { WorkspaceBotSection } from "./WorkspaceBotSection";
import { LocalFolderOptions } from "./LocalFolderOptions";
import { LinkLocalFolderDialog } from "./LinkLocalFolderDialog";
import { SyncFolderMissingError } from "../folder/folderState";
import { SyncPlanMemo } from "../format/planMemo";
import { RestoreSection } from "./RestoreSection";
import { RepoSettingsSection } from "./RepoSettingsSection";
import { SyncHistorySection } from "./SyncHistorySection";
import { useSyncConnections } from "./connections";
import { invalidateSyncQueries } from "../service/queries";
import {
  formatSyncTime,
  pendingPullRequest,
  pullRequestLabel,
  pushButtonLabel,
  pushOutcomeText,
  syncErrorText,
  webhookSetupSteps,
} from "./texts";

export interface SyncDialogProps {
  link: SyncDialogLink;
  onChanged: () => void;
  onClose: () => void;
  collectionName: string;
  collectionId: string;
  organizationId: string;
  workspaceId: string;
}

const syncHealthKey = ["collectionsync", "health"];

const hostOf = (address: string) => address.replace(/^https?:\/\//, "");

/** The first lines of a list, then how many more. */
function CutList({ lines, limit }: { lines: readonly string[]; limit: number }) {
  return (
    <ul>
      {lines.slice(0, limit).map((line, index) => (
        <li key={index}>{line}</li>
      ))}
      {lines.length > limit ? <li>and {lines.length - limit} more</li> : null}
    </ul>
  );
}

/** "Connected as <login> on <host>", with a way to disconnect. */
export function ProviderConnectionLine({ status }: { status: { provider: string; connection?: { login: string; kind: string; serverUrl: string } } }) {
  const { client } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const disconnect = useMutation({
    mutationFn: () => client.deleteConnection({ provider: status.provider }),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: ["collectionsync"] }),
  });
  const connection = status.connection;
  if (!connection) return null;
  return (
    <p className="sync-connection">
      Connected as {connection.login} on {hostOf(connection.serverUrl)}
      {connection.kind === "token" ? " (token)" : ""}{" "}
      <TextButton disabled={disconnect.isPending} onClick={() => disconnect.mutate()}>
        Disconnect
      </TextButton>
      {disconnect.isError ? <ErrorLine>{apiErrorMessage(disconnect.error, "Could not disconnect.")}</ErrorLine> : null}
    </p>
  );
}

/** "For reviewers:" and the change summary of a push, with a button that copies it. */
export function ChangeSummaryNote({ plan, viaPullRequest }: { plan: SyncDialogPlan; viaPullRequest: boolean }) {
  const { copyText } = useSyncDialogServices();
  const [copied, setCopied] = useState(false);
  const summary = plan.summary;
  if (!summary) return null;
  const where =
    plan.config?.state === "valid" && !plan.config.reviewSummary
      ? "The repository's sync.yaml turns the summary off (review.summary: false), so it is not written to the repository."
      : viaPullRequest
        ? "Written into the pull request description and under the commit message."
        : "Written under the commit message.";
  return (
    <div className="sync-summary-note">
      <p>
        For reviewers: {summary.line}. {where}
      </p>
      <Button onClick={() => void copyText(summary.markdown.slice(0, 20000)).then(() => setCopied(true))}>
        {copied ? "Copied" : "Copy change summary"}
      </Button>
    </div>
  );
}

function headerLines(link: SyncDialogLink, providerLabel: string): [string, string] {
  if (link.provider === "local") {
    const checked = formatSyncTime(link.localCheckedAt);
    // A link made again on a folder that held its last sync shows that sync's time, not the making's.
    const last = lastSyncOf(link);
    const synced = formatSyncTime(last.at);
    return [
      `Folder · ${link.repoName}`,
      `On ${link.localDeviceName || "a computer"}${link.basePath ? ` · folder ${link.basePath}` : ""}` +
        (checked ? ` · folder last checked ${checked}` : "") +
        (synced
          ? ` · last synced ${synced}`
          : last.relinked
            ? " · last synced before the folder was chosen again"
            : " · not synced yet"),
    ];
  }
  const bucket = link.provider === "s3";
  const synced = formatSyncTime(link.lastSyncedAt);
  return [
    bucket ? `Bucket · ${link.repoName}` : `${providerLabel} · ${link.repoOwner}/${link.repoName}`,
    (bucket ? link.bucketConnectionName || "Storage connection" : `Branch ${link.branch}`) +
      (link.basePath ? ` · folder ${link.basePath}` : bucket ? " · bucket root" : " · repository root") +
      (synced ? ` · last synced ${synced}` : " · not synced yet"),
  ];
}

function IncomingSection({ plan, place }: { plan: SyncDialogPlan; place: SyncPlaceWord }) {
  const { head } = plan;
  const time = formatSyncTime(head.time);
  const firstLine = head.message.split("\n")[0];
  const missing = plan.missingSecrets;
  return (
    <section className="sync-incoming" aria-label={`Incoming from the ${place}`}>
      <h3>Incoming from the {place}</h3>
      {head.author || time ? (
        <p>
          {place === "bucket" ? "Last push" : "Last commit"}
          {head.author ? ` by ${head.author}` : ""}
          {time ? `, ${time}` : ""}
          {firstLine ? `: ${firstLine}` : ""}
        </p>
      ) : null}
      <ChangeList changes={plan.incoming} />
      {missing.count > 0 ? (
        <p className="sync-note">
          Secret variables come without values. After the pull, fill in the {missing.count === 1 ? "value" : `${missing.count} values`}{" "}
          yourself (for example {missing.variable} in "{missing.environment}"). Values you already have stay as they are.
        </p>
      ) : null}
    </section>
  );
}

function OutgoingSection(props: {
  plan: SyncDialogPlan;
  link: SyncDialogLink;
  place: SyncPlaceWord;
  message: string;
  onMessage: (text: string) => void;
  busy: boolean;
}) {
  const { plan, link, place } = props;
  const redacted = plan.warnings.filter((warning) => warning.kind === "secret-redacted");
  const firstRedacted = redacted[0];
  const headers = plan.credentialHeaders;
  const policy = plan.config?.secretsPolicy ?? "";
  const pending = pendingPullRequest(link);
  const viaPullRequest = link.pushViaPullRequest;
  return (
    <section className="sync-outgoing" aria-label={`Outgoing to the ${place}`}>
      <h3>Outgoing to the {place}</h3>
      {plan.outgoing.length > 0 ? (
        <ChangeList changes={plan.outgoing} />
      ) : (
        <p>File layout only ({plan.upserts + plan.deletes} files).</p>
      )}
      {firstRedacted && firstRedacted.kind === "secret-redacted" ? (
        <p className="sync-note">
          {redacted.length === 1 ? "1 credential is" : `${redacted.length} credentials are`} written as a variable name (for
          example {`{{${firstRedacted.variable}}}`}), not as a value. Your local values stay as they are.
        </p>
      ) : null}
      {plan.outgoingEnvironments > 0 ? (
        <p className="sync-note">
          Environment variables marked secret are written as a name only. Every other variable is written with its value: mark
          a variable secret before pushing if its value must not be in the {place}.
        </p>
      ) : null}
      {headers.length > 0 && policy !== "refuse" ? (
        <p className="sync-warning">
          {headers.length === 1 ? "1 header value looks" : `${headers.length} header values look`} like a credential and will be
          written to the {place} as typed (for example {headers[0].header} in "{headers[0].request}"). Replace them with a{" "}
          {"{{variable}}"} first to keep them out.
        </p>
      ) : null}
      {plan.policyViolations.length > 0 && plan.config?.state === "valid" ? (
        <div className="sync-error" role="alert">
          The {place}'s .ombrelan/sync.yaml does not allow this push:
          <CutList lines={plan.policyViolations} limit={8} />
        </div>
      ) : null}
      <label className="sync-field">
        <span>{place === "folder" ? "Note for the sync history" : "Commit message"}</span>
        <input
          type="text"
          maxLength={200}
          value={props.message}
          disabled={props.busy}
          onChange={(event) => props.onMessage(event.currentTarget.value)}
        />
      </label>
      <ChangeSummaryNote plan={plan} viaPullRequest={viaPullRequest} />
      {plan.incoming.length > 0 ? (
        <p className="sync-note">
          Push pulls the incoming changes first, then {place === "folder" ? "writes" : "commits"} the merged result.
        </p>
      ) : null}
      {pending ? (
        <p className="sync-note">
          Earlier pushes are in {pullRequestLabel(pending)}. These changes stay listed until it is merged; pushing again adds a
          commit there only when something changed since.
        </p>
      ) : viaPullRequest ? (
        <p className="sync-note">
          {link.pullRequestSupport === "branch"
            ? `Push creates a branch instead of committing to ${link.branch}.`
            : `Push opens a pull request instead of committing to ${link.branch}.`}
        </p>
      ) : null}
    </section>
  );
}

export function SyncDialog({ link, onChanged, onClose, collectionName, collectionId, organizationId, workspaceId }: SyncDialogProps) {
  const services = useSyncDialogServices();
  const { client, engine, providerLabel, openExternalUrl } = services;
  const queryClient = useQueryClient();
  const scope: SyncScope = { organizationId, workspaceId, collectionId };
  const place = placeWord(link);
  const provider = providerLabel(link.provider) || link.provider;
  const folder = services.useLocalFolderLink(link);
  const isFolder = link.provider === "local";
  // What the dialog's plans of this link keep for the next: made with the dialog (and anew for another
  // link), dropped when it closes.
  const memo = useMemo(() => new SyncPlanMemo(), [link.id]);
  const target = { link, scope, io: folder.io, memo };
  const isRepository = !isFolder && link.provider !== "s3";
  const hasBot = link.botConnectionId !== "";

  const [resolutions, setResolutions] = useState<SyncResolutions>({});
  const [doneText, setDoneText] = useState("");
  const [confirmUnlink, setConfirmUnlink] = useState(false);
  const [choosingFolder, setChoosingFolder] = useState(false);
  const [message, setMessage] = useState("");

  const connections = useSyncConnections(isRepository && !hasBot);
  const connection = connections.data?.providers.find((status) => status.provider === link.provider);
  const canSync = isFolder ? folder.ready : link.provider === "s3" || hasBot || connection?.connection !== undefined;

  const groups = link.includeEnvironments ? link.environmentGroupIds : [];
  const planQuery = useQuery({
    queryKey: [
      "collectionsync",
      "plan",
      collectionId,
      link.id,
      link.branch,
      link.baseRevision,
      resolutions,
      link.environmentGroupIds,
      groups,
    ],
    queryFn: () => engine.plan(target, resolutions),
    staleTime: 0,
    gcTime: 0,
    retry: false,
    refetchOnWindowFocus: false,
    enabled: canSync,
  });
  // A folder gone since the last sync, found by the link's check or, when that was answered earlier, by the plan.
  const missingFolder = folder.missing
    ? folder.reason
    : planQuery.error instanceof SyncFolderMissingError
      ? planQuery.error.message
      : "";
  // A plan made before the folder went missing offers nothing to pull or push.
  const plan = missingFolder ? undefined : planQuery.data?.view;

  // Each new plan's message replaces what was typed for the last one, in the same render: the plan is
  // never shown with the message of another.
  const defaultMessage = plan?.defaultCommitMessage ?? "";
  const [messageFor, setMessageFor] = useState("");
  if (messageFor !== defaultMessage) {
    setMessageFor(defaultMessage);
    setMessage(defaultMessage);
  }

  const refresh = async (keys: string[]) => {
    await Promise.all(keys.map((key) => queryClient.invalidateQueries({ queryKey: ["collectionsync", key, collectionId] })));
  };
  const onSuccess = (text: string) => {
    if (text) setDoneText(text);
    setResolutions({});
    onChanged();
    if (link.includeEnvironments) void queryClient.invalidateQueries({ queryKey: ["ombrelan", "environments", organizationId] });
    // The health badge and the overview follow every sync action of the dialog.
    void invalidateSyncQueries(queryClient, collectionId);
  };

  const sync = useMutation({
    mutationFn: async (kind: "pull" | "push") => {
      const current = planQuery.data;
      if (!current) throw new Error("There is nothing to sync yet.");
      if (kind === "pull") {
        await engine.pull(target, current.plan);
        return `Pulled. The collection now has the ${place} changes.`;
      }
      const text = message.trim() || current.view.defaultCommitMessage;
      return pushOutcomeText(await engine.push(target, current.plan, text), place);
    },
    onSuccess,
    onError: () => {
      onChanged();
      void refresh(["link", "plan"]);
      void queryClient.invalidateQueries({ queryKey: syncHealthKey });
    },
  });
  const unlink = useMutation({
    mutationFn: () => client.deleteSyncLink({ collectionId }),
    onSuccess: () => {
      queryClient.setQueryData(syncLinkKey(collectionId), null);
      void queryClient.invalidateQueries({ queryKey: syncHealthKey });
    },
  });

  // Quiet bookkeeping: a head that changed nothing here is marked synced; conflicts are reported.
  const head = plan?.headRevision ?? "";
  const conflictCount = plan?.conflicts.length ?? 0;
  const upToDate = plan !== undefined && conflictCount === 0 && plan.incoming.length === 0 && plan.upserts + plan.deletes === 0;
  const choicesApplied = Object.keys(resolutions).length > 0;
  const lastMark = useRef("");
  const lastReport = useRef("");
  useEffect(() => {
    if (!plan) return;
    if (upToDate && !plan.remoteEmpty && head !== link.baseRevision && lastMark.current !== head) {
      lastMark.current = head;
      engine.markSynced(target, head).then(
        () => refresh(["link"]),
        () => {},
      );
    }
    const reportKey = `${head}\u0000${conflictCount}`;
    if (conflictCount > 0 && !choicesApplied && lastReport.current !== reportKey) {
      lastReport.current = reportKey;
      engine.reportConflicts(target, head, conflictCount).then(
        () => refresh(["history"]),
        () => {},
      );
    }
    // The link object changes with every answer; the head and the count decide.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plan, head, conflictCount, upToDate, choicesApplied, link.baseRevision]);

  const busy = sync.isPending || planQuery.isFetching;
  const [title, subtitle] = headerLines(link, provider);
  const hasOutgoing = plan !== undefined && plan.upserts + plan.deletes > 0;
  const hasConflicts = conflictCount > 0;
  const pending = pendingPullRequest(link);
  const violations = (plan?.policyViolations.length ?? 0) > 0;
  const nothingToDo = plan !== undefined && !hasConflicts && plan.incoming.length === 0 && !hasOutgoing;
  const invalidConfig = plan?.config?.state === "invalid";
  // What the linked place holds that the sync leaves as it is: files it could not read, numbers the app cannot hold.
  const placeNotes = (plan?.warnings ?? []).flatMap((warning) =>
    warning.kind === "unreadable-file" || warning.kind === "unheld-number" ? [warning.message] : [],
  );

  return (
    <div className="sync-linked">
      <header className="sync-linked-header">
        <h3>{title}</h3>
        <p>
          {subtitle}
          {link.webUrl ? (
            <>
              {" "}
              <TextButton onClick={() => openExternalUrl(link.webUrl)}>Open</TextButton>
            </>
          ) : null}
        </p>
      </header>

      {isFolder && !folder.ready && !missingFolder ? <p className="sync-note">{folder.reason}</p> : null}
      {missingFolder ? (
        <div className="sync-folder-missing">
          <p className="sync-error" role="alert">
            {missingFolder}
          </p>
          {/* Unlinking is offered once, among the dialog's actions. */}
          <div className="sync-actions">
            <Button disabled={busy || choosingFolder} onClick={() => setChoosingFolder(true)}>
              Choose the folder again
            </Button>
          </div>
        </div>
      ) : null}
      {missingFolder && choosingFolder ? (
        <LinkLocalFolderDialog
          collectionId={collectionId}
          collectionName={collectionName}
          workspaceId={workspaceId}
          autoPush={link.localAutoPush}
          lastSync={{ revision: link.baseRevision, basePath: link.basePath, syncedAt: lastSyncOf(link).at }}
          onClose={() => setChoosingFolder(false)}
        />
      ) : null}
      {isRepository && hasBot ? (
        <p className="sync-note">
          Pulls and pushes go through the workspace bot {link.botAccountLogin || "account"}, so you need no {provider} account of
          your own. Commits are made by the bot; your name and email are added as Co-authored-by.
        </p>
      ) : null}
      {isRepository && !hasBot && connections.isSuccess && !canSync ? (
        <>
          <p className="sync-note">
            This collection is synced with {provider}. Connect your own {provider} account to pull and push; commits are made in
            your name.
          </p>
          <ConnectProviderForm status={connection ?? { provider: link.provider, available: false }} />
        </>
      ) : null}
      {isRepository && !hasBot && connections.isError ? (
        <ErrorLine>{apiErrorMessage(connections.error, "Could not load Git connections.")}</ErrorLine>
      ) : null}
      {isRepository && !hasBot && connection?.connection ? <ProviderConnectionLine status={connection} /> : null}

      {canSync ? (
        <div className="sync-status" aria-live="polite">
          {planQuery.isPending ? <p>Comparing with the {place}…</p> : null}
          {planQuery.isError && !missingFolder ? (
            <ErrorLine>{syncErrorText(planQuery.error, `Could not compare with the ${place}.`)}</ErrorLine>
          ) : null}
          {plan ? (
            <>
              {doneText && (pending || nothingToDo) ? <p className="sync-done">{doneText}</p> : null}
              {!doneText && nothingToDo ? <p className="sync-done">Up to date with the {place}.</p> : null}
              {plan.remoteEmpty ? <p>The folder has no collection yet. The first push creates the files.</p> : null}
              {invalidConfig ? (
                <div className="sync-error" role="alert">
                  The {place}'s .ombrelan/sync.yaml has errors. Pulls work; pushes are refused until the file is fixed in the{" "}
                  {place}:
                  <CutList lines={plan.config?.problemLines ?? []} limit={8} />
                </div>
              ) : null}
              {placeNotes.length > 0 ? (
                <div className="sync-warning" role="status">
                  <CutList lines={placeNotes} limit={8} />
                </div>
              ) : null}
              {hasConflicts ? (
                <SyncConflictsPanel
                  busy={busy}
                  conflicts={plan.conflicts}
                  place={place}
                  onApply={(chosen: Record<string, SyncResolution>) => setResolutions({ ...resolutions, ...chosen })}
                />
              ) : null}
              {!hasConflicts && plan.incoming.length > 0 ? <IncomingSection plan={plan} place={place} /> : null}
              {!hasConflicts && hasOutgoing ? (
                <OutgoingSection plan={plan} link={link} place={place} message={message} onMessage={setMessage} busy={busy} />
              ) : null}
              {choicesApplied && !hasConflicts ? (
                <p>
                  Your conflict choices are included.{" "}
                  <TextButton disabled={busy} onClick={() => setResolutions({})}>
                    Choose again
                  </TextButton>
                </p>
              ) : null}
            </>
          ) : null}
          {sync.isError ? <ErrorLine>{syncErrorText(sync.error, "Sync failed.")}</ErrorLine> : null}
        </div>
      ) : null}

      {canSync ? <EnvironmentSyncSection busy={busy} link={link} place={place} scope={scope} /> : null}
      {isRepository ? <WorkspaceBotSection busy={busy} link={link} scope={scope} /> : null}
      {isRepository && webhookSetupSteps[link.provider] ? <WebhookSection busy={busy} link={link} scope={scope} /> : null}
      {canSync && isRepository ? (
        <BranchesSection
          busy={busy}
          link={link}
          onSwitched={onSuccess}
          scope={scope}
          // On a branch without the collection everything is outgoing, yet nothing was edited there.
          unsynced={plan && !plan.remoteEmpty ? plan.outgoing.length : 0}
        />
      ) : null}
      {canSync && !isFolder ? <PullRequestSection busy={busy} link={link} onOutcome={onSuccess} scope={scope} /> : null}
      {canSync && isRepository && plan?.config ? (
        <RepoSettingsSection busy={busy} config={plan.config} link={link} onWritten={onSuccess} scope={scope} />
      ) : null}
      {isFolder && folder.ready && folder.io ? (
        <LocalFolderOptions busy={busy} collectionName={collectionName} io={folder.io} link={link} onChanged={onSuccess} />
      ) : null}
      {!isFolder ? <ScheduleSection busy={busy} link={link} scope={scope} /> : null}
      <SyncHistorySection link={link} scope={scope} />
      {canSync && !isFolder ? <RestoreSection busy={busy} link={link} onRestored={onSuccess} place={place} scope={scope} /> : null}

      {unlink.isError ? <ErrorLine>{apiErrorMessage(unlink.error, "Could not unlink.")}</ErrorLine> : null}
      <footer className="sync-actions">
        {confirmUnlink ? (
          // A row of its own above the other actions, which keep theirs.
          <div role="group" aria-label="Unlink" className="sync-unlink-confirm">
            <span>Stop syncing? The collection and the files in the {place} both stay.</span>
            <Button onClick={() => setConfirmUnlink(false)}>Cancel</Button>
            <Button variant="danger" disabled={unlink.isPending} onClick={() => unlink.mutate()}>
              Unlink
            </Button>
          </div>
        ) : (
          <Button disabled={busy} onClick={() => setConfirmUnlink(true)}>
            Unlink
          </Button>
        )}
        <Button
          title={`Compare with the ${place} again`}
          disabled={busy || (!canSync && !missingFolder)}
          onClick={() => {
            setDoneText("");
            void refresh(["link", "plan"]);
            // A folder found missing is looked for again (its drive may be back).
            if (isFolder) void queryClient.invalidateQueries({ queryKey: ["collectionsync", "local-folder", link.id] });
          }}
        >
          Check
        </Button>
        <Button onClick={onClose}>Close</Button>
        <Button
          disabled={!plan || busy || hasConflicts || plan.incoming.length === 0}
          onClick={() => sync.mutate("pull")}
        >
          {sync.isPending && sync.variables === "pull" ? "Pulling…" : "Pull"}
        </Button>
        <Button
          variant="primary"
          title={violations ? `The ${place}'s sync.yaml does not allow this push` : undefined}
          disabled={!plan || busy || hasConflicts || !hasOutgoing || violations}
          onClick={() => sync.mutate("push")}
        >
          {sync.isPending && sync.variables === "push" ? "Pushing…" : pushButtonLabel(link)}
        </Button>
      </footer>
    </div>
  );
}
