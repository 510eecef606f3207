// The "AI" tab of the suite editor: describe a change to the suite, then keep or skip each change the
// model proposes.

import { memo, useEffect, useRef, useState } from "react";
import { Button } from "../ui/Button";
import type { SuiteDraft, SuiteTree } from "../model/suiteModel";
import type { SuiteDraftClient } from "./draftClients";
import { draftSuiteWithModel } from "./draftProtocol";
import { CheckIcon, CrossIcon, SpinnerIcon } from "./icons";
import { LocalModelSettingsBlock, useLocalModelClient, useLocalModelSettings } from "./LocalModelSettingsBlock";
import { DraftedBy, ErrorLine, failureText, isSubmitKey, Warnings } from "./panelParts";
import { describeSuiteChange, type AiSuiteChange } from "./suiteDraft";
import { PanelErrorBoundary } from "../ui/PanelErrorBoundary";

export const SUITE_HYBRID_HINT = "Suites have no questions step, so Hybrid drafts on the cloud model, like Cloud.";

const examples = [
  "Save the token from the login request and use it as {{token}}",
  "Add checks from the last responses",
  "Make the token request a setup step",
  "Why did the last run fail? Fix the checks",
];

type EntryState = "pending" | "kept" | "skipped";

interface Entry {
  change: AiSuiteChange;
  state: EntryState;
  problem?: string;
  /** The problem is a failure of this attempt (a save that failed), not of the change: it may be tried again. */
  retry?: boolean;
}

export interface SuiteAiPanelProps {
  client: SuiteDraftClient;
  disabledReason: string;
  draft: SuiteDraft;
  tree: SuiteTree;
  suiteJson: () => string;
  /** Gives "" once applied or the reason the change cannot be; rejects when this attempt failed. */
  onApply: (change: AiSuiteChange) => Promise<string> | string;
}

const open = (entry: Entry) => entry.state === "pending" && (entry.problem === undefined || entry.retry === true);

/** How long "Keep all" works at a time before it lets the browser draw a frame. */
const FRAME_BUDGET_MS = 8;
/** How long it waits for a frame that does not come (a hidden window draws none) before it goes on. */
const FRAME_WAIT_MS = 50;

/**
 * Follows the frames the browser draws: `sinceLast` gives the time since the last one (or since the last
 * `next`), `next` resolves once the next frame is on the screen, or after FRAME_WAIT_MS without one.
 */
function watchFrames() {
  const raf = typeof requestAnimationFrame === "function" ? requestAnimationFrame : undefined;
  let last = performance.now();
  let watching = true;
  const seen = () => {
    if (!watching) return;
    last = performance.now();
    raf?.(seen);
  };
  raf?.(seen);
  return {
    sinceLast: () => performance.now() - last,
    next: () =>
      new Promise<void>((resolve) => {
        const done = () => {
          clearTimeout(fallback);
          last = performance.now();
          resolve();
        };
        const fallback = setTimeout(done, FRAME_WAIT_MS);
        // A frame is drawn after its callbacks: a task queued from one runs once the frame is drawn.
        raf?.(() => setTimeout(done, 0));
      }),
    stop: () => {
      watching = false;
    },
  };
}

interface RowActions {
  keep: (index: number) => void;
  skip: (index: number) => void;
}

/**
 * One proposed change. `inFlight`: being applied now, no buttons to press. While a "Keep all" runs the
 * list is marked (`data-keeping-all`): a pending change's Keep is shown disabled and does nothing, as
 * the run keeps it in its turn; Skip still leaves it out.
 */
const ChangeRow = memo(function ChangeRow({
  index,
  entry,
  title,
  detail,
  inFlight,
  actions,
}: {
  index: number;
  entry: Entry;
  title: string;
  detail: string;
  inFlight: boolean;
  actions: RowActions;
}) {
  const reason = typeof entry.change.reason === "string" ? entry.change.reason : "";
  return (
    <li className="tsb-ai-change" data-state={entry.state}>
      <strong>{title}</strong>
      {detail && <span className="tsb-ai-detail">{detail}</span>}
      {reason && <span className="tsb-ai-reason">{reason}</span>}
      {entry.problem && <span className="tsb-fail-text">{entry.problem}</span>}
      {open(entry) ? (
        <div className="flow-ai-actions">
          <Button className="tsb-ai-keep" disabled={inFlight} onClick={() => actions.keep(index)}>
            <CheckIcon /> Keep
          </Button>
          <Button disabled={inFlight} onClick={() => actions.skip(index)}>
            <CrossIcon /> Skip
          </Button>
        </div>
      ) : entry.state === "kept" ? (
        <span className="tsb-ai-state">Kept</span>
      ) : entry.state === "skipped" ? (
        <span className="tsb-ai-state">Skipped</span>
      ) : null}
    </li>
  );
});

function SuiteAiPanelBody({ client, disabledReason, draft, tree, suiteJson, onApply }: SuiteAiPanelProps) {
  const models = useLocalModelClient();
  const [settings, updateSettings] = useLocalModelSettings();
  const [description, setDescription] = useState("");
  const [busy, setBusy] = useState(false);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [summary, setSummary] = useState("");
  const [warnings, setWarnings] = useState<string[]>([]);
  const [provider, setProvider] = useState("");
  const [error, setError] = useState("");
  // Entries being applied right now: a second press must not apply the same change twice.
  const [applying, setApplying] = useState<ReadonlySet<number>>(new Set());
  const applyingRef = useRef(new Set<number>());
  // Entries a running "Keep all" has still to apply: their own Keep waits for it, so that the order holds.
  const [queued, setQueued] = useState<ReadonlySet<number>>(new Set());
  const queuedRef = useRef(new Set<number>());
  // The entries as last set; a running "Keep all" reads them between its changes (a Skip meanwhile).
  const entriesRef = useRef(entries);
  // The editor's latest `onApply`: one made by an earlier render applies a change to that render's draft.
  const onApplyRef = useRef(onApply);
  onApplyRef.current = onApply;
  // Resolves once React has committed the updates made so far (an editor's new draft among them), so
  // the next change of "Keep all" goes to an `onApply` that sees the draft with the previous one.
  const [commitTick, setCommitTick] = useState(0);
  const commitWaiters = useRef<(() => void)[]>([]);
  useEffect(() => {
    const waiters = commitWaiters.current.splice(0);
    for (const resolve of waiters) resolve();
  }, [commitTick]);
  const nextCommit = () =>
    new Promise<void>((resolve) => {
      commitWaiters.current.push(resolve);
      setCommitTick((tick) => tick + 1);
    });
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // A "Keep all" waiting for a commit that no longer comes ends here.
      for (const resolve of commitWaiters.current.splice(0)) resolve();
    };
  }, []);

  const disabled = disabledReason !== "";

  // A new draft's results are brought into view: in a short window they start below the fold.
  const results = useRef<HTMLDivElement>(null);
  const [drafted, setDrafted] = useState(0);
  useEffect(() => {
    if (drafted > 0) results.current?.scrollIntoView?.({ block: "start" });
  }, [drafted]);

  const draftChanges = async () => {
    if (busy || disabled || description.trim() === "") return;
    generation.current += 1;
    setBusy(true);
    setError("");
    updateEntries(() => []);
    // What an earlier list's "Keep all" was still to do, or doing, is not this list's.
    setMarks(applyingRef, setApplying, new Set());
    setMarks(queuedRef, setQueued, new Set());
    setWarnings([]);
    setSummary("");
    try {
      const result = await draftSuiteWithModel(
        client,
        settings,
        { description, suiteJson: suiteJson() },
        models.runLocalModel,
      );
      if (!mounted.current) return;
      const changes = result.changes.map((change) => (typeof change === "object" && change !== null ? change : {}));
      updateEntries(() => changes.map((change) => ({ change, state: "pending" })));
      setSummary(result.summary || (changes.length === 0 ? "The model has no changes to suggest for this." : ""));
      setWarnings(result.warnings);
      setProvider(result.provider);
      setDrafted((count) => count + 1);
    } catch (failure) {
      if (!mounted.current) return;
      setError(failureText(failure, "The draft failed."));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const updateEntries = (update: (current: Entry[]) => Entry[]) => {
    entriesRef.current = update(entriesRef.current);
    setEntries(entriesRef.current);
  };
  const setEntry = (index: number, change: Partial<Entry>) =>
    updateEntries((current) => current.map((entry, i) => (i === index ? { ...entry, ...change } : entry)));

  const setMarks = (ref: { current: Set<number> }, set: (marks: ReadonlySet<number>) => void, marks: Set<number>) => {
    ref.current = marks;
    set(new Set(marks));
  };
  const mark = (ref: { current: Set<number> }, set: (marks: ReadonlySet<number>) => void, indexes: number[], on: boolean) => {
    const marks = new Set(ref.current);
    for (const index of indexes) {
      if (on) marks.add(index);
      else marks.delete(index);
    }
    setMarks(ref, set, marks);
  };

  // Applies the chosen entries one after another, in list order, each to the suite as the one before
  // left it. Between changes the browser gets to draw and to take input whenever a frame's worth of
  // work is done, so that hundreds of changes never freeze the window; an entry skipped meanwhile is
  // left out, and a new draft or closing the panel ends the run.
  const keep = async (indexes: number[]) => {
    const run = generation.current;
    const chosen = indexes.filter((index) => {
      const entry = entriesRef.current[index];
      return entry !== undefined && open(entry) && !applyingRef.current.has(index) && !queuedRef.current.has(index);
    });
    if (chosen.length === 0) return;
    const current = () => mounted.current && run === generation.current;
    mark(queuedRef, setQueued, chosen, true);
    const frames = watchFrames();
    try {
      for (const index of chosen) {
        // The list as marked (the first time) or as the change before left it is drawn first.
        await nextCommit();
        if (current() && frames.sinceLast() >= FRAME_BUDGET_MS) await frames.next();
        if (!current()) return;
        mark(queuedRef, setQueued, [index], false);
        const entry = entriesRef.current[index];
        if (!entry || !open(entry) || applyingRef.current.has(index)) continue;
        mark(applyingRef, setApplying, [index], true);
        let outcome: Partial<Entry>;
        try {
          const problem = await onApplyRef.current(entry.change);
          outcome = problem ? { problem, retry: false } : { state: "kept", problem: undefined, retry: false };
        } catch (failure) {
          outcome = { problem: failureText(failure, "The change could not be applied."), retry: true };
        }
        if (!current()) return; // closed, or a new draft replaced the list meanwhile
        mark(applyingRef, setApplying, [index], false);
        setEntry(index, outcome);
      }
    } finally {
      frames.stop();
    }
  };

  const skipAll = () =>
    updateEntries((current) =>
      current.map((entry, index) => (entry.state === "pending" && !applyingRef.current.has(index) ? { ...entry, state: "skipped" } : entry)),
    );

  // Stable for the rows, which are drawn again only when their own entry changes.
  const actions = useRef({ keep, skip: (index: number) => setEntry(index, { state: "skipped" }) });
  actions.current.keep = keep;
  const [rowActions] = useState(() => ({
    keep: (index: number) => void actions.current.keep([index]),
    skip: (index: number) => actions.current.skip(index),
  }));

  // Each change described once for the tree; one that names a step again for each new draft of the suite.
  const descriptions = useRef(new WeakMap<AiSuiteChange, { tree: SuiteTree; draft: SuiteDraft; text: { title: string; detail: string } }>());
  const describe = (change: AiSuiteChange) => {
    const known = descriptions.current.get(change);
    if (known && known.tree === tree && (known.draft === draft || typeof change.stepId !== "string" || change.stepId === "")) return known.text;
    const text = describeSuiteChange(change, tree, draft);
    descriptions.current.set(change, { tree, draft, text });
    return text;
  };

  const openIndexes = entries.flatMap((entry, index) => (open(entry) && !applying.has(index) ? [index] : []));
  const keepingAll = queued.size > 0;
  const showResults = summary !== "" || entries.length > 0;
  return (
    <div className="flow-ai-panel">
      <LocalModelSettingsBlock
        settings={settings}
        onChange={updateSettings}
        usesLocalModel={settings.mode === "local"}
        hybridHint={SUITE_HYBRID_HINT}
        busy={busy}
      />
      {disabled && <p className="flow-ai-note">{disabledReason}</p>}
      <label>
        Describe the change
        <textarea
          rows={4}
          value={description}
          disabled={disabled}
          placeholder="e.g. Log in first and save the token, then check every balance request returns 200 and an amount"
          onChange={(event) => setDescription(event.target.value)}
          onKeyDown={(event) => {
            if (isSubmitKey(event)) {
              event.preventDefault();
              void draftChanges();
            }
          }}
        />
      </label>
      <div className="flow-ai-chips flow-ai-examples">
        {examples.map((example) => (
          <Button key={example} disabled={disabled} onClick={() => setDescription(example)}>
            {example}
          </Button>
        ))}
      </div>
      <Button
        variant="primary"
        className="flow-ai-primary"
        disabled={busy || disabled || description.trim() === ""}
        onClick={() => void draftChanges()}
      >
        {busy ? (
          <>
            <SpinnerIcon /> Thinking…
          </>
        ) : (
          "Draft the change"
        )}
      </Button>
      <p className="flow-ai-hint">
        The suite, its checks and the last run&apos;s responses are sent, with tokens, passwords and keys removed.
      </p>

      {showResults && (
        <div className="flow-ai-results" ref={results}>
          {summary && <p className="flow-ai-summary">{summary}</p>}
          {/* Above the list, and held at the top of the pane while the list scrolls under them. */}
          {openIndexes.length > 1 && (
            <div className="flow-ai-actions tsb-ai-bulk">
              <Button disabled={keepingAll} onClick={() => void keep(openIndexes)}>
                Keep all ({openIndexes.length})
              </Button>
              <Button onClick={skipAll}>Skip all</Button>
            </div>
          )}
          {entries.length > 0 && (
            <ul className="tsb-ai-changes" data-keeping-all={keepingAll ? "" : undefined}>
              {entries.map((entry, index) => {
                const { title, detail } = describe(entry.change);
                return (
                  <ChangeRow
                    key={index}
                    index={index}
                    entry={entry}
                    title={title}
                    detail={detail}
                    inFlight={applying.has(index)}
                    actions={rowActions}
                  />
                );
              })}
            </ul>
          )}
          {entries.some((entry) => entry.state === "kept") && (
            <p className="flow-ai-hint">
              Kept changes are in the suite now. Press Save to keep them; checks saved on a request are in Collections
              already.
            </p>
          )}
          <Warnings warnings={warnings} />
          <DraftedBy provider={provider} model={settings.model} />
        </div>
      )}
      <ErrorLine error={error} />
    </div>
  );
}

export function SuiteAiPanel(props: SuiteAiPanelProps) {
  return (
    <PanelErrorBoundary name="The AI panel">
      <SuiteAiPanelBody {...props} />
    </PanelErrorBoundary>
  );
}
