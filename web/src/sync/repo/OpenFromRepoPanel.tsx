// "Open from repo": link a whole workspace to a repository in one step from its sync settings file.

import { useQueryClient } from "@tanstack/react-query";
import { createContext, useContext, useState, type FormEvent } from "react";

import { gitProviders, parseRepositoryAddress, type GitProvider } from "./providers";
import { matchSummary, openErrorText, openOutcomeText, SyncOpenConfigError, type RepoOpenResult } from "./repoOpen";
import type { RepoOpenContext, RepoOpenPlan } from "./repoOpenFlow";
import { PanelErrorBoundary } from "../../ui/PanelErrorBoundary";

export interface OpenFromRepoServices {
  /** The context of the organization and workspace the panel opens into. */
  contextFor(organizationId: string, workspaceId: string): RepoOpenContext;
  read(context: RepoOpenContext, request: { repo: ReturnType<typeof parseRepositoryAddress>; branch?: string }): Promise<RepoOpenPlan>;
  open(
    context: RepoOpenContext,
    plan: RepoOpenPlan,
    options: { onProgress?: (result: RepoOpenResult) => void },
  ): Promise<RepoOpenResult[]>;
}

export const OpenFromRepoContext = createContext<OpenFromRepoServices | undefined>(undefined);

const actionTexts = {
  link: "Link the existing collection",
  create: "Create a new collection and fill it from the repository",
  linked: "Already linked, left as it is",
} as const;

interface Failure {
  text: string;
  problems: string[];
}

function failureOf(error: unknown): Failure {
  return { text: openErrorText(error), problems: error instanceof SyncOpenConfigError ? error.problems : [] };
}

export interface OpenFromRepoPanelProps {
  organizationId: string;
  workspaceId: string;
  onOpened?: () => void;
}

function OpenFromRepoPanelBody({ organizationId, workspaceId, onOpened }: OpenFromRepoPanelProps) {
  const services = useContext(OpenFromRepoContext);
  if (!services) throw new Error("Open from repo needs its services.");
  const queryClient = useQueryClient();
  const [open, setOpen] = useState(false);
  const [address, setAddress] = useState("");
  const [provider, setProvider] = useState<GitProvider | "">("");
  const [branch, setBranch] = useState("");
  const [busy, setBusy] = useState<"" | "reading" | "linking">("");
  const [plan, setPlan] = useState<RepoOpenPlan | undefined>();
  const [results, setResults] = useState<RepoOpenResult[] | undefined>();
  const [failure, setFailure] = useState<Failure | undefined>();

  const forget = () => {
    setPlan(undefined);
    setResults(undefined);
    setFailure(undefined);
  };

  if (!open) {
    return (
      <div className="open-from-repo">
        <button type="button" className="text-button" onClick={() => setOpen(true)}>
          Open from repo
        </button>
        <p>Link this workspace to a repository that has sync settings (.ombrelan/sync.yaml) in one step.</p>
      </div>
    );
  }

  const context = services.contextFor(organizationId, workspaceId);
  const read = async (event: FormEvent) => {
    event.preventDefault();
    forget();
    setBusy("reading");
    try {
      const repo = parseRepositoryAddress(address, provider);
      const trimmed = branch.trim();
      setPlan(await services.read(context, trimmed ? { repo, branch: trimmed } : { repo }));
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy("");
    }
  };

  const link = async (chosen: RepoOpenPlan) => {
    setFailure(undefined);
    setBusy("linking");
    try {
      setResults([]);
      const done = await services.open(context, chosen, {
        onProgress: (result) => setResults((shown) => [...(shown ?? []), result]),
      });
      setPlan(undefined);
      setResults(done);
      await Promise.all([
        queryClient.invalidateQueries({ queryKey: ["ombrelan", "collections", organizationId] }),
        queryClient.invalidateQueries({ queryKey: ["collectionsync"] }),
      ]);
      onOpened?.();
    } catch (error) {
      setResults(undefined);
      setFailure(failureOf(error));
    } finally {
      setBusy("");
    }
  };

  const toLink = plan ? plan.items.filter((item) => item.action !== "linked").length : 0;
  return (
    <section className="open-from-repo" aria-label="Open from repo">
      <h3>Open from repo</h3>
      <p>
        Paste the address of a repository that has <code>.ombrelan/sync.yaml</code>. Every collection it lists is linked
        to its folder; collections this workspace does not have yet are created and filled from the repository. The
        repository is read with your own account of the provider.
      </p>
      <form onSubmit={(event) => void read(event)}>
        <label className="open-from-repo-field open-from-repo-address">
          Repository address
          <input
            required
            value={address}
            placeholder="https://github.com/acme/api or git@github.com:acme/api.git"
            onChange={(event) => setAddress(event.target.value)}
          />
        </label>
        <label className="open-from-repo-field">
          Provider
          <select value={provider} onChange={(event) => setProvider(event.target.value as GitProvider | "")}>
            <option value="">Detect from the address</option>
            {gitProviders.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
        <label className="open-from-repo-field">
          Branch
          <input value={branch} placeholder="The default branch" onChange={(event) => setBranch(event.target.value)} />
        </label>
        <button type="submit" className="button button-primary" disabled={busy !== "" || address.trim() === ""}>
          {busy === "reading" ? "Reading…" : "Read sync.yaml"}
        </button>
        <button
          type="button"
          className="button button-secondary"
          onClick={() => {
            forget();
            setOpen(false);
          }}
        >
          Close
        </button>
      </form>
      {failure && (
        <div role="alert" className="open-from-repo-error">
          {failure.text}
          {failure.problems.length > 0 && (
            <ul>
              {failure.problems.map((problem, index) => (
                <li key={index}>{problem}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      {plan && (
        <div className="open-from-repo-preview">
          <p>
            <strong>
              {plan.repo.owner}/{plan.repo.name}, branch {plan.branch}: {matchSummary(plan.items)}
            </strong>
          </p>
          <ul>
            {plan.items.map((item, index) => (
              <li key={index}>
                <strong>{item.entry.name}</strong>
                {item.entry.path ? ` /${item.entry.path}` : " repository root"} {actionTexts[item.action]}
              </li>
            ))}
          </ul>
          {(plan.config.secretsPolicy === "refuse" || plan.config.allowedVariables !== undefined) && (
            <p>
              This repository has a secrets policy:
              {plan.config.secretsPolicy === "refuse" && " pushes with a typed credential are refused."}
              {plan.config.allowedVariables !== undefined && " Only listed environment variables may be pushed with a value."}
            </p>
          )}
          <button type="button" className="button button-primary" disabled={toLink === 0 || busy !== ""} onClick={() => void link(plan)}>
            {busy === "linking"
              ? "Linking…"
              : toLink === 0
                ? "Everything is already linked"
                : `Link ${toLink} ${toLink === 1 ? "collection" : "collections"}`}
          </button>
        </div>
      )}
      {results && results.length > 0 && (
        <ul role="status" className="open-from-repo-results">
          {results.map((result, index) => (
            <li key={index}>
              {openOutcomeText(result)}
              {result.notes.map((note) => ` ${note}`).join("")}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function OpenFromRepoPanel(props: OpenFromRepoPanelProps) {
  return (
    <PanelErrorBoundary name="Open from repo">
      <OpenFromRepoPanelBody {...props} />
    </PanelErrorBoundary>
  );
}
