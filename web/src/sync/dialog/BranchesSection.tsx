// The branches of a repository link: search, switch (with or without the edits not pushed yet),
// create, and compare with the linked branch.

import { useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import type { SyncScope } from "../format/types";
import { compareRevisions } from "./compare";
import type { SyncDialogLink } from "./link";
import { ErrorLine, SyncSection, TextButton, useReplaceLink } from "./sections";
import { useSyncDialogServices } from "./dialogServices";
import {
  branchKindLabel,
  branchNameError,
  changeCountText,
  changeLine,
  pendingPullRequest,
  switchOutcomeText,
  syncErrorText,
  unsyncedEditsText,
  valuePreview,
} from "./texts";

export interface BranchesSectionProps {
  busy: boolean;
  link: SyncDialogLink;
  onSwitched: (text: string) => void;
  scope: SyncScope;
  /** Outgoing changes of the present plan: the edits not pushed yet. */
  unsynced: number;
}

/** The text typed last, once it has stood still for `delay` ms. */
function useSettled(text: string, delay: number): string {
  const [settled, setSettled] = useState(text);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(text), delay);
    return () => clearTimeout(timer);
  }, [text, delay]);
  return settled;
}

function BranchComparison({ link, scope, head }: { link: SyncDialogLink; scope: SyncScope; head: string }) {
  const { client, engine, openExternalUrl, providerLabel } = useSyncDialogServices();
  const comparison = useQuery({
    queryKey: ["collectionsync", "compare", scope.collectionId, link.branch, head],
    queryFn: async () => {
      const [answer, baseHead, headHead] = await Promise.all([
        client.compareSyncBranches({ collectionId: scope.collectionId, base: link.branch, head }),
        engine.readBranchHead({ link, scope }, link.branch),
        engine.readBranchHead({ link, scope }, head),
      ]);
      const result = compareRevisions({
        collectionId: scope.collectionId,
        base: baseHead,
        head: headHead,
        environments: link.includeEnvironments,
      });
      return { ...result, compareUrl: answer.compareUrl };
    },
    staleTime: 0,
    gcTime: 0,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const data = comparison.data;
  return (
    <div className="sync-compare">
      <p>
        What {head} changes compared with {link.branch}
        {data ? `: ${changeCountText(data.changes)}.` : "…"}
        {data?.compareUrl ? (
          <>
            {" "}
            <TextButton onClick={() => openExternalUrl(data.compareUrl)}>
              Open in {providerLabel(link.provider) || link.provider}
            </TextButton>
          </>
        ) : null}
      </p>
      {comparison.isError ? <ErrorLine>{syncErrorText(comparison.error, "Could not compare the branches.")}</ErrorLine> : null}
      {data?.headEmpty ? <p>The folder holds no collection on {head}.</p> : null}
      {data?.baseEmpty ? <p>The folder holds no collection on {link.branch} yet.</p> : null}
      {data && data.changes.length > 0 ? (
        <ul className="sync-change-list">
          {data.changes.map((change) => (
            <li key={`${change.entity}:${change.id}`} data-change={change.change}>
              {changeLine(change)}
            </li>
          ))}
        </ul>
      ) : null}
      {data?.differences.map((difference) => (
        <div key={difference.key} className="sync-difference">
          <p>
            {difference.entity} {difference.name} <code>{difference.field}</code>
          </p>
          <div className="sync-difference-sides">
            <figure>
              <figcaption>{link.branch}</figcaption>
              <pre>{valuePreview(difference.ours, 400)}</pre>
            </figure>
            <figure>
              <figcaption>{head}</figcaption>
              <pre>{valuePreview(difference.theirs, 400)}</pre>
            </figure>
          </div>
        </div>
      ))}
    </div>
  );
}

export function BranchesSection({ busy, link, onSwitched, scope, unsynced }: BranchesSectionProps) {
  const { client, engine } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const replaceLink = useReplaceLink(scope.collectionId);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const query = useSettled(search.trim(), 250);
  const [asking, setAsking] = useState("");
  const [comparing, setComparing] = useState("");
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState("");
  const waiting = pendingPullRequest(link) !== undefined;
  const [switchToNew, setSwitchToNew] = useState(!waiting);

  const branches = useQuery({
    queryKey: ["collectionsync", "branches", scope.collectionId, query, link.branch],
    queryFn: () => client.listSyncLinkBranches({ collectionId: scope.collectionId, query }),
    staleTime: 30_000,
    retry: false,
    enabled: open,
  });

  const closeForms = () => {
    setAsking("");
    setCreating(false);
    setComparing("");
  };
  const bringTo = async (next: SyncDialogLink | undefined, to: string, discard: boolean) => {
    if (!next) throw new Error("The server did not return the link.");
    replaceLink(next);
    const { outcome, incoming } = await engine.bringToBranch({ link: next, scope }, discard);
    return switchOutcomeText({ to, outcome, incoming, unsynced, discarded: discard });
  };
  const switchBranch = useMutation({
    mutationFn: async ({ branch, discard }: { branch: string; discard: boolean }) => {
      const answer = await client.switchSyncLinkBranch({
        collectionId: scope.collectionId,
        branch,
        unsyncedChanges: unsynced,
        discard,
      });
      return bringTo(answer.link, branch, discard);
    },
    onSuccess: (text) => {
      closeForms();
      onSwitched(text);
    },
    onError: () => onSwitched(""),
  });
  const create = useMutation({
    mutationFn: async () => {
      const name = newName.trim();
      const switchTo = switchToNew && !waiting;
      const answer = await client.createSyncBranch({
        collectionId: scope.collectionId,
        name,
        switchTo,
        unsyncedChanges: unsynced,
      });
      return switchTo ? bringTo(answer.link, name, false) : undefined;
    },
    onSuccess: (text) => {
      closeForms();
      setNewName("");
      if (text !== undefined) {
        onSwitched(text);
      } else {
        void queryClient.invalidateQueries({ queryKey: ["collectionsync", "branches", scope.collectionId] });
        void queryClient.invalidateQueries({ queryKey: ["collectionsync", "history", scope.collectionId] });
      }
    },
  });

  const working = busy || switchBranch.isPending || create.isPending;
  const startSwitch = (branch: string) => {
    if (unsynced > 0) setAsking(branch);
    else switchBranch.mutate({ branch, discard: false });
  };
  const answer = branches.data;
  const defaultKnown = answer?.branches.find((branch) => branch.name === link.branch);
  const existing = answer?.branches.map((branch) => branch.name) ?? [];
  const nameProblem = branchNameError(newName, existing);

  return (
    <SyncSection
      name="Branches"
      state={
        <>
          <strong>Branch {link.branch}</strong>
          {defaultKnown ? ` · ${branchKindLabel(defaultKnown)}` : ""}
        </>
      }
      button={open ? "Hide branches" : "Branches…"}
      onToggle={() => setOpen(!open)}
      busy={busy}
      open={open}
    >
      {waiting ? (
        <p className="sync-note">
          A pull request of a push is waiting on this branch. Merge it or press Forget below before switching to another branch.
        </p>
      ) : null}
      <input
        type="search"
        aria-label="Search branches"
        placeholder="Search branches"
        value={search}
        onChange={(event) => setSearch(event.currentTarget.value)}
      />
      {branches.isPending ? <p>Loading branches…</p> : null}
      {branches.isError ? <ErrorLine>{syncErrorText(branches.error, "Could not list the branches.")}</ErrorLine> : null}
      {asking ? (
        <div className="sync-confirm" role="alert">
          <p>{unsyncedEditsText(unsynced, link.branch, asking)}</p>
          <Button variant="primary" disabled={working} onClick={() => switchBranch.mutate({ branch: asking, discard: false })}>
            Keep my edits
          </Button>
          <Button variant="danger" disabled={working} onClick={() => switchBranch.mutate({ branch: asking, discard: true })}>
            Discard them
          </Button>
          <Button onClick={() => setAsking("")}>Cancel</Button>
        </div>
      ) : null}
      {switchBranch.isError ? <ErrorLine>{syncErrorText(switchBranch.error, "Could not switch the branch.")}</ErrorLine> : null}
      {answer ? (
        answer.branches.length === 0 ? (
          <p>No branch matches.</p>
        ) : (
          <ul className="sync-branches" aria-label="Branches">
            {answer.branches.map((branch) => (
              <li key={branch.name}>
                <span className="sync-branch-name">{branch.name}</span>{" "}
                <span className="sync-branch-kind">
                  {branch.current ? `current · ${branchKindLabel(branch)}` : branchKindLabel(branch)}
                </span>
                {branch.current ? null : (
                  <>
                    <TextButton disabled={working || waiting} onClick={() => startSwitch(branch.name)}>
                      {switchBranch.isPending && switchBranch.variables?.branch === branch.name ? "Switching…" : "Switch"}
                    </TextButton>
                    <TextButton
                      title={`Compare with ${link.branch}`}
                      onClick={() => setComparing(comparing === branch.name ? "" : branch.name)}
                    >
                      {comparing === branch.name ? "Hide comparison" : "Compare"}
                    </TextButton>
                    {comparing === branch.name ? <BranchComparison link={link} scope={scope} head={branch.name} /> : null}
                  </>
                )}
              </li>
            ))}
          </ul>
        )
      ) : null}
      {answer && answer.total > answer.branches.length ? (
        <p>
          Showing {answer.branches.length} of {answer.total} branches. Search to narrow the list.
        </p>
      ) : null}
      {answer?.canCreate && !creating ? (
        <Button disabled={working} onClick={() => setCreating(true)}>
          New branch from {link.branch}…
        </Button>
      ) : null}
      {creating ? (
        <div className="sync-new-branch">
          <label className="sync-field">
            <span>New branch name</span>
            <input
              type="text"
              placeholder="feature/my-change"
              value={newName}
              onChange={(event) => setNewName(event.currentTarget.value)}
            />
          </label>
          <label className="sync-check">
            <input
              type="checkbox"
              checked={switchToNew && !waiting}
              disabled={waiting}
              onChange={(event) => setSwitchToNew(event.currentTarget.checked)}
            />
            Switch to it
          </label>
          <p className={nameProblem ? "sync-error" : "sync-note"}>
            {nameProblem ||
              `The branch starts at the latest commit of ${link.branch}.` +
                (unsynced > 0 && switchToNew && !waiting ? " Your unsynced edits come along." : "")}
          </p>
          {create.isError ? <ErrorLine>{syncErrorText(create.error, "Could not create the branch.")}</ErrorLine> : null}
          <Button variant="primary" disabled={nameProblem !== "" || working} onClick={() => create.mutate()}>
            {create.isPending ? "Creating…" : "Create branch"}
          </Button>
          <Button onClick={() => setCreating(false)}>Cancel</Button>
        </div>
      ) : null}
    </SyncSection>
  );
}
