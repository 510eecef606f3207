// Sections of the linked view that change one setting of the link each: a state line with a text
// button that opens the section's form; every change is one call whose answer replaces the cached link.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { apiErrorMessage } from "../../api/errors";
import { Button } from "../../ui/Button";
import type { SyncScope } from "../format/types";
import type { SyncDialogLink, SyncPlaceWord } from "./link";
import { useSyncDialogServices } from "./dialogServices";
import {
  formatSyncTime,
  pendingPullRequest,
  pullRequestLabel,
  pullRequestOutcomeText,
  scheduleLabel,
  scheduleOptions,
  scheduleStatusText,
  webhookSetupSteps,
} from "./texts";

export function syncLinkKey(collectionId: string): readonly unknown[] {
  return ["collectionsync", "link", collectionId];
}

/** Puts a link answered by the server in the place of the cached one. */
export function useReplaceLink(collectionId: string): (link: SyncDialogLink | undefined) => void {
  const queryClient = useQueryClient();
  return (link) => {
    if (link) queryClient.setQueryData(syncLinkKey(collectionId), link);
  };
}

export function TextButton(props: { onClick: () => void; disabled?: boolean; title?: string; children: ReactNode }) {
  return (
    <button type="button" className="text-button" onClick={props.onClick} disabled={props.disabled} title={props.title}>
      {props.children}
    </button>
  );
}

export function ErrorLine({ children }: { children: ReactNode }) {
  return (
    <p className="sync-error" role="alert">
      {children}
    </p>
  );
}

export function SyncSection(props: {
  name: string;
  state: ReactNode;
  stateIsError?: boolean;
  button: string;
  onToggle: () => void;
  busy: boolean;
  open: boolean;
  children?: ReactNode;
}) {
  return (
    <section className="sync-section" aria-label={props.name}>
      <div className="sync-section-state">
        <span className={props.stateIsError ? "sync-error" : undefined}>{props.state}</span>{" "}
        <TextButton onClick={props.onToggle} disabled={props.busy}>
          {props.button}
        </TextButton>
      </div>
      {props.open ? <div className="sync-section-body">{props.children}</div> : null}
    </section>
  );
}

/** A read-only field with a button that copies its value. */
export function CopyField({ label, secret = false, value }: { label: string; secret?: boolean; value: string }) {
  const { copyText } = useSyncDialogServices();
  const [copied, setCopied] = useState(false);
  return (
    <label className="sync-copy-field">
      <span>{label}</span>
      <input readOnly type={secret ? "password" : "text"} value={value} onFocus={(event) => event.currentTarget.select()} />
      <Button
        onClick={() => {
          void copyText(value).then(() => setCopied(true), () => setCopied(false));
        }}
      >
        {copied ? "Copied" : "Copy"}
      </Button>
    </label>
  );
}

interface SectionProps {
  busy: boolean;
  link: SyncDialogLink;
  scope: SyncScope;
}

const autoPullNote =
  "Automatic pulls apply only changes that merge without conflicts and never push. When something conflicts, nothing is changed and the Git sync button shows a dot until someone reviews it here.";

// ---- environments ----

export function EnvironmentSyncSection({ busy, link, place, scope }: SectionProps & { place: SyncPlaceWord }) {
  const { client, collectionApi } = useSyncDialogServices();
  const replaceLink = useReplaceLink(scope.collectionId);
  const synced = link.includeEnvironments ? link.environmentGroupIds : [];
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<string[]>(synced);
  const syncedKey = synced.join("\u0000");
  useEffect(() => setChosen(syncedKey ? syncedKey.split("\u0000") : []), [syncedKey, link]);

  const groups = useQuery({
    queryKey: ["ombrelan", "environment-groups", scope.organizationId, scope.workspaceId],
    queryFn: () => collectionApi.listEnvironmentGroups({ organizationId: scope.organizationId, workspaceId: scope.workspaceId }),
    staleTime: 30_000,
    enabled: open || synced.length > 0,
  });
  const save = useMutation({
    mutationFn: () => client.updateSyncLinkEnvironments({ collectionId: scope.collectionId, environmentGroupIds: chosen }),
    onSuccess: (answer) => {
      replaceLink(answer.link);
      setOpen(false);
    },
  });

  const groupName = (id: string) => groups.data?.groups.find((group) => group.id === id)?.name ?? "a deleted group";
  const state =
    synced.length > 0 ? `Environments synced: ${synced.map(groupName).join(", ")}` : "Environments are not synced.";
  const changed = chosen.length !== synced.length || chosen.some((id) => !synced.includes(id));
  const takenOut = synced.filter((id) => !chosen.includes(id));
  const toggle = (id: string, on: boolean) =>
    setChosen((current) => (on ? [...current.filter((entry) => entry !== id), id] : current.filter((entry) => entry !== id)));

  return (
    <SyncSection
      name="Environments"
      state={state}
      button={open ? "Cancel" : synced.length > 0 ? "Change" : "Sync environments…"}
      onToggle={() => setOpen(!open)}
      busy={busy}
      open={open}
    >
      <p className="sync-note">
        Each environment of a chosen group becomes a file in <code>environments/</code>. Variables marked secret are written as
        a name only, never with a value, and a pull never changes the values you have. Variables that are not marked secret are
        written with their values.
      </p>
      {groups.isPending ? <p>Loading…</p> : null}
      {groups.isError ? <ErrorLine>{apiErrorMessage(groups.error, "Could not load environment groups.")}</ErrorLine> : null}
      {groups.data && groups.data.groups.length === 0 ? <p>This workspace has no environment groups yet.</p> : null}
      {groups.data?.groups.map((group) => (
        <label key={group.id} className="sync-check">
          <input
            type="checkbox"
            checked={chosen.includes(group.id)}
            disabled={busy}
            onChange={(event) => toggle(group.id, event.currentTarget.checked)}
          />
          {group.name}
        </label>
      ))}
      {takenOut.length > 0 && chosen.length > 0 ? (
        <p className="sync-note">
          The files of a group you take out are deleted from the {place} with the next push. The environments here stay.
        </p>
      ) : null}
      {takenOut.length > 0 && chosen.length === 0 ? (
        <p className="sync-note">
          Turning this off leaves the environment files in the {place} as they are; they are no longer read or written.
        </p>
      ) : null}
      {save.isError ? <ErrorLine>{apiErrorMessage(save.error, "Could not save.")}</ErrorLine> : null}
      <Button onClick={() => save.mutate()} disabled={busy || !changed || save.isPending}>
        {save.isPending ? "Saving…" : "Save"}
      </Button>
    </SyncSection>
  );
}

// ---- push webhook ----

export function WebhookSection({ busy, link, scope }: SectionProps) {
  const { client, providerLabel } = useSyncDialogServices();
  const replaceLink = useReplaceLink(scope.collectionId);
  const [open, setOpen] = useState(false);
  // The secret exists only in the answer that made it; it is kept on screen, never stored.
  const [secret, setSecret] = useState("");
  const change = useMutation({
    mutationFn: (request: { enabled: boolean; autoPull: boolean; rotateSecret: boolean }) =>
      client.updateSyncLinkWebhook({ collectionId: scope.collectionId, ...request }),
    onSuccess: (answer, request) => {
      replaceLink(answer.link);
      if (!request.enabled) {
        setSecret("");
        setOpen(false);
      } else if (answer.secret) {
        setSecret(answer.secret);
      }
    },
  });
  const provider = providerLabel(link.provider) || link.provider;
  const disabled = busy || change.isPending;
  const state = link.webhookEnabled
    ? link.autoPull
      ? "Webhook on: new commits are pulled automatically."
      : "Webhook on: the button shows when there are new commits."
    : "No webhook: changes in the repository show when you open this dialog.";
  const lastPush = formatSyncTime(link.remoteChangedAt);

  return (
    <SyncSection
      name="Webhook"
      state={state}
      button={open ? "Close" : link.webhookEnabled ? "Webhook settings" : "Set up a webhook…"}
      onToggle={() => setOpen(!open)}
      busy={busy}
      open={open}
    >
      <p className="sync-note">
        A webhook lets {provider} tell Ombrelan about every push to <code>{link.branch}</code>. Ombrelan then marks this
        collection as behind and, if you choose so, pulls the changes on its own the next time someone has the collection open.
        Workspace admins set this up.
      </p>
      {link.webhookEnabled ? (
        <>
          <CopyField label="Payload URL" value={link.webhookUrl} />
          {secret ? (
            <>
              <CopyField label="Secret" secret value={secret} />
              <p className="sync-note">
                Copy the secret now: it is stored encrypted and cannot be shown again. {webhookSetupSteps[link.provider] ?? ""}
              </p>
            </>
          ) : (
            <p className="sync-note">
              The secret was shown when the webhook was turned on.{" "}
              <TextButton
                disabled={disabled}
                onClick={() => change.mutate({ enabled: true, autoPull: link.autoPull, rotateSecret: true })}
              >
                Create a new secret
              </TextButton>{" "}
              (the old one stops working).
            </p>
          )}
          <label className="sync-check">
            <input
              type="checkbox"
              checked={link.autoPull}
              disabled={disabled}
              onChange={(event) => change.mutate({ enabled: true, autoPull: event.currentTarget.checked, rotateSecret: false })}
            />
            Pull new commits automatically
          </label>
          <p className="sync-note">{autoPullNote}</p>
          <p>{lastPush ? `Last push reported ${lastPush}.` : "No push reported yet."}</p>
        </>
      ) : null}
      {change.isError ? <ErrorLine>{apiErrorMessage(change.error, "Could not change the webhook.")}</ErrorLine> : null}
      {link.webhookEnabled ? (
        <Button disabled={disabled} onClick={() => change.mutate({ enabled: false, autoPull: false, rotateSecret: false })}>
          Turn the webhook off
        </Button>
      ) : (
        <Button disabled={disabled} onClick={() => change.mutate({ enabled: true, autoPull: false, rotateSecret: false })}>
          {change.isPending ? "Turning on…" : "Turn the webhook on"}
        </Button>
      )}
    </SyncSection>
  );
}

// ---- scheduled check ----

export function ScheduleSection({ busy, link, scope }: SectionProps) {
  const { client } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const replaceLink = useReplaceLink(scope.collectionId);
  const [open, setOpen] = useState(false);
  const change = useMutation({
    mutationFn: (values: Partial<{ minutes: number; autoPull: boolean; notifyEmail: boolean }>) =>
      client.updateSyncLinkSchedule({
        collectionId: scope.collectionId,
        minutes: link.scheduleMinutes,
        autoPull: link.autoPull,
        notifyEmail: link.scheduleNotifyEmail,
        ...values,
      }),
    onSuccess: (answer) => {
      replaceLink(answer.link);
      void queryClient.invalidateQueries({ queryKey: ["collectionsync", "health"] });
    },
  });
  const on = link.scheduleMinutes > 0;
  const disabled = busy || change.isPending;
  const target = link.provider === "s3" ? "the bucket folder" : <code>{link.branch}</code>;
  // A schedule set elsewhere to a number of minutes the choice does not list stays selectable.
  const options = scheduleOptions.some((option) => option.minutes === link.scheduleMinutes) || !on
    ? scheduleOptions
    : [...scheduleOptions, { minutes: link.scheduleMinutes, label: scheduleLabel(link.scheduleMinutes) }];
  const lastCheck = formatSyncTime(link.scheduleLastRunAt);
  const nextCheck = formatSyncTime(link.scheduleNextRunAt);

  return (
    <SyncSection
      name="Schedule"
      state={scheduleStatusText(link)}
      stateIsError={on && link.scheduleLastError !== ""}
      button={open ? "Close" : on ? "Schedule settings" : "Set up a schedule…"}
      onToggle={() => setOpen(!open)}
      busy={busy}
      open={open}
    >
      <p className="sync-note">
        On a schedule, Ombrelan looks at {target} by itself and marks this collection as behind when there is something new. It
        only looks: changes are applied by the app (with automatic pulls on) or by <code>ombrelan sync pull</code> in a pipeline.
        Workspace admins set this up.
      </p>
      <label className="sync-field">
        <span>Check for new commits</span>
        <select
          value={link.scheduleMinutes}
          disabled={disabled}
          onChange={(event) => change.mutate({ minutes: Number(event.currentTarget.value) })}
        >
          <option value={0}>Never (off)</option>
          {options.map((option) => (
            <option key={option.minutes} value={option.minutes}>
              {option.label}
            </option>
          ))}
        </select>
      </label>
      {on ? (
        <>
          <label className="sync-check">
            <input
              type="checkbox"
              checked={link.autoPull}
              disabled={disabled}
              onChange={(event) => change.mutate({ autoPull: event.currentTarget.checked })}
            />
            Pull new commits automatically
          </label>
          <p className="sync-note">{autoPullNote}</p>
          <label className="sync-check">
            <input
              type="checkbox"
              checked={link.scheduleNotifyEmail}
              disabled={disabled}
              onChange={(event) => change.mutate({ notifyEmail: event.currentTarget.checked })}
            />
            Email workspace owners and admins when checks keep failing
          </label>
          <p>
            {lastCheck ? `Last check ${lastCheck}.` : "No check yet."}
            {nextCheck ? ` Next check ${nextCheck}.` : ""}
          </p>
          {link.scheduleLastError ? <ErrorLine>Last check failed: {link.scheduleLastError}</ErrorLine> : null}
        </>
      ) : null}
      {change.isError ? <ErrorLine>{apiErrorMessage(change.error, "Could not change the schedule.")}</ErrorLine> : null}
    </SyncSection>
  );
}

// ---- push via pull request ----

export function PullRequestSection({
  busy,
  link,
  onOutcome,
  scope,
}: SectionProps & { onOutcome: (text: string) => void }) {
  const { client, openExternalUrl, providerLabel } = useSyncDialogServices();
  const replaceLink = useReplaceLink(scope.collectionId);
  const pending = pendingPullRequest(link);
  const refresh = useMutation({
    mutationFn: (dismiss: boolean) => client.refreshSyncPullRequest({ collectionId: scope.collectionId, dismiss }),
    onSuccess: (answer, dismiss) => {
      replaceLink(answer.link);
      if ((answer.outcome === "merged" || answer.outcome === "closed") && pending) {
        onOutcome(dismiss ? "" : pullRequestOutcomeText(answer.outcome, pending));
      }
    },
  });
  const checked = useRef(new Set<string>());
  const pendingBranch = pending?.branch ?? "";
  const mutateRefresh = refresh.mutate;
  useEffect(() => {
    if (!pendingBranch || checked.current.has(pendingBranch)) return;
    checked.current.add(pendingBranch);
    mutateRefresh(false);
  }, [pendingBranch, mutateRefresh]);

  const pushMode = useMutation({
    mutationFn: (viaPullRequest: boolean) =>
      client.updateSyncLinkPushMode({ collectionId: scope.collectionId, viaPullRequest }),
    onSuccess: (answer) => replaceLink(answer.link),
  });

  if (!link.pullRequestSupport) return null;
  const provider = providerLabel(link.provider) || link.provider;
  const disabled = busy || refresh.isPending || pushMode.isPending;
  const failure = refresh.error ?? pushMode.error;
  return (
    <section className="sync-section" aria-label="Push via pull request">
      {pending ? (
        <div className="sync-pull-request">
          <p>
            Waiting to be merged: <strong>{pullRequestLabel(pending)}</strong>
            {pending.number > 0 && pending.title ? ` · ${pending.title}` : ""}
            {pending.number > 0 ? "" : ` (no pull request yet; open one in ${provider})`}
          </p>
          {pending.url ? <TextButton onClick={() => openExternalUrl(pending.url)}>Open</TextButton> : null}
          <TextButton disabled={disabled} onClick={() => refresh.mutate(false)}>
            {refresh.isPending && refresh.variables === false ? "Checking…" : "Check state"}
          </TextButton>
          <TextButton
            disabled={disabled}
            title={
              pending.number > 0
                ? "Stop following it here. The branch and the pull request stay in the repository."
                : "Stop following it here. The branch stays in the repository."
            }
            onClick={() => refresh.mutate(true)}
          >
            Forget
          </TextButton>
        </div>
      ) : null}
      <label className="sync-check">
        <input
          type="checkbox"
          checked={link.pushViaPullRequest}
          disabled={disabled}
          onChange={(event) => pushMode.mutate(event.currentTarget.checked)}
        />
        Push via pull request
      </label>
      <p className="sync-note">
        {link.pullRequestSupport === "branch" ? (
          <>
            Push goes to a new branch <code>ombrelan/sync-…</code> instead of <code>{link.branch}</code>. Ombrelan opens no AWS
            CodeCommit pull request: open one for the branch yourself.
          </>
        ) : (
          <>
            Push goes to a new branch <code>ombrelan/sync-…</code> and opens a pull request into <code>{link.branch}</code> with a
            list of the changed files, instead of committing to the branch. Use it for protected branches.
          </>
        )}{" "}
        The collection stays ahead until the changes are merged. Workspace admins change this.
      </p>
      {failure ? <ErrorLine>{apiErrorMessage(failure, "Could not update the pull request settings.")}</ErrorLine> : null}
    </section>
  );
}
