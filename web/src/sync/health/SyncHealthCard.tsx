// The "Sync overview" card of the Settings workspace: every link of a workspace with its state, times,
// scheduled check and errors; a check on demand; the way into each collection's sync dialog.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { createContext, useContext, useState, type MouseEvent, type ReactNode } from "react";

import { apiErrorMessage } from "../../api/errors";
import { usePageLoad, type PageLoad } from "../../api/loadRetry";
import { LoadFailure } from "../../ui/LoadFailure";
import { navigateTo, workspacePath } from "../../ui/navigation";
import { pullRequestLabel, scheduleLabel } from "../dialog/texts";
import { lastSyncOf } from "../dialog/lastSync";
import {
  needsAttention,
  sortSyncHealth,
  summarizeSyncHealth,
  syncHealthLabel,
  syncHealthStatuses,
  syncHealthStatusOf,
  syncHealthText,
  syncLinkPlace,
  type HealthEntry,
  type HealthLink,
  type SyncHealthStatus,
  withMissingFolders,
} from "./health";
import { syncHealthQueryKey, useMissingFolders } from "./healthQuery";
import { PanelErrorBoundary } from "../../ui/PanelErrorBoundary";
import "./syncHealthCard.css";

/** A link as the card shows it. */
export interface CardLink extends HealthLink {
  id: string;
  workspaceId: string;
  collectionId: string;
  lastSyncedAt: string;
  configCheckedAt: string;
  configError: string;
  autoPull: boolean;
  scheduleNextRunAt: string;
  scheduleLastRunAt: string;
  scheduleFailures: number;
  pullRequestNumber: bigint | number;
  pullRequestUrl: string;
  localAutoPush: boolean;
  localCheckedAt: string;
}

export interface CardEntry extends HealthEntry {
  link?: CardLink;
  lastPushAt: string;
  lastPullAt: string;
  conflictsAt: string;
}

export interface CardChannelFailure {
  name: string;
  kind: string;
  error: string;
  failedAt: string;
}

export interface SyncHealthCardClient {
  listSyncHealth(request: { organizationId: string; workspaceId: string }): Promise<{
    links: CardEntry[];
    failingChannels: CardChannelFailure[];
  }>;
  checkSyncLinkNow(request: { collectionId: string }): Promise<{ outcome: string; error: string }>;
}

export interface SyncHealthCardServices {
  client: SyncHealthCardClient;
  /** True inside the desktop app. */
  desktop: () => boolean;
  /** The card's "Open from repo" panel for a workspace; `onOpened` refreshes the card. */
  renderOpenFromRepo?: (props: { organizationId: string; workspaceId: string; onOpened: () => void }) => ReactNode;
}

export const SyncHealthCardContext = createContext<SyncHealthCardServices | undefined>(undefined);

function useCardServices(): SyncHealthCardServices {
  const services = useContext(SyncHealthCardContext);
  if (!services) throw new Error("The sync overview needs its services.");
  return services;
}

const when = (time: string) => (time ? new Date(time).toLocaleString() : "");
const counted = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

export interface SyncHealthCardProps {
  organizationId: string;
  workspaces: readonly { id: string; name: string }[];
  activeWorkspaceId: string;
}

function SyncHealthCardBody({ organizationId, workspaces, activeWorkspaceId }: SyncHealthCardProps) {
  const services = useCardServices();
  const initial = workspaces.some((w) => w.id === activeWorkspaceId) ? activeWorkspaceId : (workspaces[0]?.id ?? "");
  const [chosen, setChosen] = useState(initial);
  const workspaceId = workspaces.some((w) => w.id === chosen) ? chosen : (workspaces[0]?.id ?? "");
  const queryClient = useQueryClient();
  const queryKey = syncHealthQueryKey(organizationId, workspaceId);
  const health = useQuery({
    queryKey,
    queryFn: () => services.client.listSyncHealth({ organizationId, workspaceId }),
    enabled: workspaceId !== "",
    refetchInterval: 60_000,
  });
  const load = usePageLoad(health);
  const refresh = () => void queryClient.invalidateQueries({ queryKey });
  const missing = useMissingFolders();
  const data = health.data && { ...health.data, links: withMissingFolders(health.data.links, missing) };

  return (
    <section className="settings-card sync-health-card" aria-label="Sync overview">
      <h2>Sync overview</h2>
      <p className="settings-card-description">
        Collections of a workspace that are linked to a Git repository or a bucket: how each one is doing, its last
        push and pull, a waiting pull request, its scheduled check and the last error.
      </p>
      {workspaceId === "" ? (
        <p>No workspace yet.</p>
      ) : (
        <>
          {workspaces.length > 1 && (
            <label className="sync-health-workspace">
              Workspace{" "}
              <select value={workspaceId} onChange={(event) => setChosen(event.target.value)}>
                {workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {w.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          {services.renderOpenFromRepo?.({ organizationId, workspaceId, onOpened: refresh })}
          <HealthBody
            status={health.status}
            load={load}
            data={data}
            desktop={services.desktop()}
            onChecked={refresh}
          />
        </>
      )}
    </section>
  );
}

function HealthBody(props: {
  status: "pending" | "error" | "success";
  load: PageLoad;
  data: Awaited<ReturnType<SyncHealthCardClient["listSyncHealth"]>> | undefined;
  desktop: boolean;
  onChecked: () => void;
}) {
  if (props.load.error) return <LoadFailure load={props.load} sentence="Sync health is unavailable." className="sync-health-error" />;
  if (props.status === "pending") return <p>Loading sync health...</p>;
  if (!props.data) return <p className="sync-health-error">Sync health is unavailable.</p>;
  const { links, failingChannels } = props.data;
  const linked = links.filter((entry) => entry.link);
  if (links.length === 0) {
    return (
      <p>
        No collection of this workspace is linked yet. Link one with the Git sync button of the collection, or open a
        repository that has sync settings.
      </p>
    );
  }
  const summary = summarizeSyncHealth(links, failingChannels);
  const counts = syncHealthStatuses
    .filter((status) => summary.counts[status] > 0)
    .map((status) => `${summary.counts[status]} ${syncHealthLabel(status).toLowerCase()}`)
    .join(" · ");
  return (
    <>
      <p className="sync-health-summary" role="status" data-level={summary.level}>
        <strong>{syncHealthText(summary)}</strong> {counts}
        {summary.pullRequests > 0 && ` · ${summary.pullRequests} waiting for a pull request`}
      </p>
      {failingChannels.length > 0 && (
        <ul className="sync-health-channels">
          {failingChannels.map((channel, index) => (
            <li key={`${channel.name}-${index}`}>
              {channel.kind === "teams" ? "Microsoft Teams" : "Slack"} channel <strong>{channel.name}</strong> did not
              get its last message{channel.failedAt && ` (${when(channel.failedAt)})`}
              {channel.error ? `: ${channel.error}` : "."}
            </li>
          ))}
          <li>Send a test message from Notifications below once the webhook is fixed.</li>
        </ul>
      )}
      <ul className="sync-health-rows">
        {sortSyncHealth(linked).map((entry) => (
          <HealthRow key={entry.link!.id} entry={entry} desktop={props.desktop} onChecked={props.onChecked} />
        ))}
      </ul>
    </>
  );
}

const openLabels: Partial<Record<SyncHealthStatus, string>> = {
  conflicts: "Settle conflicts",
  behind: "Review and pull",
  config: "See the errors",
};

function HealthRow({ entry, desktop, onChecked }: { entry: CardEntry; desktop: boolean; onChecked: () => void }) {
  const { client } = useCardServices();
  const link = entry.link!;
  const status = syncHealthStatusOf(entry);
  const folder = link.provider === "local";
  const scheduled = link.scheduleMinutes > 0;
  const lastCheckFailed = scheduled && link.scheduleLastError !== "";
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState<{ text: string; error: boolean } | undefined>();

  const check = async () => {
    setChecking(true);
    try {
      const answer = await client.checkSyncLinkNow({ collectionId: link.collectionId });
      if (answer.outcome === "failed") setChecked({ text: `Check failed: ${answer.error || "no reason given"}`, error: true });
      else if (answer.outcome === "unchanged") setChecked({ text: "Checked: nothing new.", error: false });
      else if (answer.outcome === "moved") setChecked({ text: "Checked: there are new commits to pull.", error: false });
      else setChecked({ text: "Checked.", error: false });
    } catch (error) {
      setChecked({ text: apiErrorMessage(error, "The check could not be run."), error: true });
    } finally {
      setChecking(false);
      onChecked();
    }
  };

  const dialogPath = `${workspacePath(link.workspaceId, { kind: "collection", id: link.collectionId })}?sync=1`;
  const second: ReactNode[] = [syncHealthLabel(status, link)];
  if (entry.folderMissing) second.push(entry.folderMissing);
  if (link.configState === "invalid") {
    second.push(
      `.ombrelan/sync.yaml has errors; pushes are refused until it is fixed${
        link.configCheckedAt ? ` (checked ${when(link.configCheckedAt)})` : ""
      }${link.configError ? `: ${link.configError}` : ""}`,
    );
  }
  if (entry.openConflicts > 0) {
    second.push(`${counted(entry.openConflicts, "conflict")}${entry.conflictsAt ? ` met ${when(entry.conflictsAt)}` : ""}`);
  }
  const lastSync = lastSyncOf(link).at;
  if (link.baseRevision !== "" && lastSync) second.push(`Last sync ${when(lastSync)}`);
  else if (link.baseRevision === "" && status !== "never") second.push("Never synced");
  if (entry.lastPushAt) second.push(`Last push ${when(entry.lastPushAt)}`);
  if (entry.lastPullAt) second.push(`Last pull ${when(entry.lastPullAt)}`);
  if (link.pullRequestBranch) {
    const label = pullRequestLabel({ branch: link.pullRequestBranch, number: Number(link.pullRequestNumber) });
    second.push(
      <span key="pr">
        Waiting: {label}
        {link.pullRequestUrl && (
          <>
            {" "}
            <a href={link.pullRequestUrl} target="_blank" rel="noreferrer">
              Open
            </a>
          </>
        )}
      </span>,
    );
  }

  const third: string[] = [];
  if (folder) {
    third.push(
      `${desktop ? "Watched by the desktop app on its computer" : "Synced by the desktop app, the CLI or the IDE on its computer; read-only here"}${
        link.localAutoPush ? " · written as changes are saved" : " · written on Push"
      }`,
    );
    third.push(link.localCheckedAt ? `Folder last checked ${when(link.localCheckedAt)}` : "Folder not checked yet");
  } else if (scheduled) {
    third.push(`${scheduleLabel(link.scheduleMinutes)}${link.autoPull ? ", automatic pull" : ""}`);
    third.push(
      `${link.scheduleLastRunAt ? `Last check ${when(link.scheduleLastRunAt)}` : "No check yet"}${
        link.scheduleNextRunAt ? ` · next ${when(link.scheduleNextRunAt)}` : ""
      }`,
    );
    if (lastCheckFailed) {
      third.push(`${link.scheduleFailures > 1 ? `Failed ${link.scheduleFailures} times in a row: ` : "Failed: "}${link.scheduleLastError}`);
    }
  } else {
    third.push(link.webhookEnabled ? "Webhook, no schedule" : "No schedule");
  }

  return (
    <li className="sync-health-row" data-status={status} data-attention={needsAttention(status) ? "true" : "false"}>
      <div className="sync-health-row-head">
        <strong>{entry.collectionName}</strong> <span className="sync-health-place">{syncLinkPlace(entry)}</span>
        {!folder && (
          <button type="button" className="button button-secondary sync-health-check" onClick={() => void check()} disabled={checking}>
            {checking ? "Checking…" : lastCheckFailed ? "Retry the check" : "Check now"}
          </button>
        )}
        {link.workspaceId && (
          <a href={dialogPath} onClick={(event) => openInApp(event, dialogPath)}>
            {openLabels[status] ?? (folder ? "Open folder sync" : "Open Git sync")}
          </a>
        )}
        {checked && <div className={checked.error ? "sync-health-error" : "sync-health-checked"}>{checked.text}</div>}
      </div>
      <div className="sync-health-row-state">{joinParts(second)}</div>
      <div className="sync-health-row-watch">{third.join(" · ")}</div>
    </li>
  );
}

function openInApp(event: MouseEvent, path: string): void {
  if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  navigateTo(path);
}

function joinParts(parts: ReactNode[]): ReactNode[] {
  return parts.flatMap((part, index) => (index === 0 ? [part] : [" · ", part]));
}

export function SyncHealthCard(props: SyncHealthCardProps) {
  return (
    <PanelErrorBoundary name="The sync overview">
      <SyncHealthCardBody {...props} />
    </PanelErrorBoundary>
  );
}
