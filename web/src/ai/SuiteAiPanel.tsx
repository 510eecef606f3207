// The "AI" tab of the suite editor: describe a change to the suite, then keep or skip each change the
// model proposes.

import { memo, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { Button } from "../ui/Button";
import type { SuiteDraft, SuiteTree } from "../model/suiteModel";
import type { SuiteDraftClient } from "./draftClients";
import { draftSuiteWithModel } from "./draftProtocol";
import { CheckIcon, CrossIcon, SpinnerIcon } from "./icons";
import { LocalModelSettingsBlock, useLocalModelClient, useLocalModelSettings } from "./LocalModelSettingsBlock";
import { DraftedBy, ErrorLine, failureText, isSubmitKey, Warnings } from "./panelParts";
import { describeSuiteChange, type AiSuiteChange } from "./suiteDraft";
import { isOpenEntry, type SuiteAiEntry, type SuiteAiSession } from "./suiteAiSession";
import { PanelErrorBoundary } from "../ui/PanelErrorBoundary";

export const SUITE_HYBRID_HINT = "Suites have no questions step, so Hybrid drafts on the cloud model, like Cloud.";
/**
 * While chosen changes wait for the editor to apply them: the editor is on the screen with this tab,
 * so it waits for the collections it applies them against.
 */
export const WAITING_FOR_COLLECTIONS_TEXT = "The chosen changes wait for the collections: they are kept once the collections load.";

const examples = [
  "Save the token from the login request and use it as {{token}}",
  "Add checks from the last responses",
  "Make the token request a setup step",
  "Why did the last run fail? Fix the checks",
];

export interface SuiteAiPanelProps {
  client: SuiteDraftClient;
  disabledReason: string;
  draft: SuiteDraft;
  tree: SuiteTree;
  suiteJson: () => string;
  /**
   * The suite's offered changes and the run that keeps them; the suite editor applies them (it attaches
   * its `onApply` to the session while it is on the screen).
   */
  session: SuiteAiSession;
}

interface RowActions {
  keep: (index: number) => void;
  skip: (index: number) => void;
}

// Made once: a row drawn again reuses them as they are.
const checkIcon = <CheckIcon />;
const crossIcon = <CrossIcon />;

/** What a proposed change says; drawn again only when the change or its problem does. */
const ChangeText = memo(function ChangeText({ title, detail, reason, problem }: { title: string; detail: string; reason: string; problem?: string }) {
  return (
    <>
      <strong>{title}</strong>
      {detail && <span className="tsb-ai-detail">{detail}</span>}
      {reason && <span className="tsb-ai-reason">{reason}</span>}
      {problem && <span className="tsb-fail-text">{problem}</span>}
    </>
  );
});

/**
 * One proposed change. `inFlight`: being applied now, no button does anything. `queued`: chosen by a
 * "Keep all" that keeps it in its turn, so its own Keep is disabled; Skip still leaves it out.
 */
const ChangeRow = memo(function ChangeRow({
  index,
  entry,
  title,
  detail,
  inFlight,
  queued,
  actions,
}: {
  index: number;
  entry: SuiteAiEntry;
  title: string;
  detail: string;
  inFlight: boolean;
  queued: boolean;
  actions: RowActions;
}) {
  const reason = typeof entry.change.reason === "string" ? entry.change.reason : "";
  return (
    // Focusable from the code only: the focus goes here when the row's buttons go away under it.
    <li className="tsb-ai-change" data-state={entry.state} data-index={index} tabIndex={-1}>
      <ChangeText title={title} detail={detail} reason={reason} problem={entry.problem} />
      {isOpenEntry(entry) ? (
        <div className="flow-ai-actions">
          <Button className="tsb-ai-keep" disabled={inFlight || queued} onClick={() => actions.keep(index)}>
            {checkIcon} Keep
          </Button>
          <Button disabled={inFlight} onClick={() => actions.skip(index)}>
            {crossIcon} Skip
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

/** Rows drawn together: a list of hundreds drawn again visits only the groups whose rows changed. */
const ROWS_PER_GROUP = 50;

interface RowGroupProps {
  start: number;
  entries: readonly SuiteAiEntry[];
  texts: readonly { title: string; detail: string }[];
  queued: ReadonlySet<number>;
  applying: number;
  actions: RowActions;
}

const sameRows = (a: RowGroupProps, b: RowGroupProps) => {
  if (a.start !== b.start || a.actions !== b.actions) return false;
  const end = Math.min(a.start + ROWS_PER_GROUP, Math.max(a.entries.length, b.entries.length));
  for (let i = a.start; i < end; i++) {
    if (a.entries[i] !== b.entries[i] || a.texts[i] !== b.texts[i]) return false;
    if (a.queued.has(i) !== b.queued.has(i) || (a.applying === i) !== (b.applying === i)) return false;
  }
  return true;
};

const RowGroup = memo(function RowGroup({ start, entries, texts, queued, applying, actions }: RowGroupProps) {
  const rows = [];
  for (let index = start; index < Math.min(start + ROWS_PER_GROUP, entries.length); index++)
    rows.push(
      <ChangeRow
        key={index}
        index={index}
        entry={entries[index]}
        title={texts[index].title}
        detail={texts[index].detail}
        inFlight={index === applying}
        queued={queued.has(index)}
        actions={actions}
      />,
    );
  return <>{rows}</>;
}, sameRows);

/**
 * Keeps the keyboard's place in the results: when the control that has the focus goes away or is
 * disabled (a change kept, Keep all pressed), the focus goes to its row, or else to the results,
 * never to another button that the next Enter would press unawares.
 */
function useFocusKept(results: React.RefObject<HTMLDivElement | null>) {
  // The control that has the focus, and its row's index (a control gone is no longer in its row).
  const last = useRef<{ element: HTMLElement; row: string | undefined } | null>(null);
  useLayoutEffect(() => {
    const { element, row } = last.current ?? {};
    if (!element || !results.current) return;
    const gone = !element.isConnected || (element as HTMLButtonElement).disabled === true;
    const active = document.activeElement;
    if (!gone || (active !== null && active !== document.body && active !== element)) return;
    const place = (row !== undefined && results.current.querySelector<HTMLElement>(`li.tsb-ai-change[data-index="${row}"]`)) || results.current;
    last.current = { element: place, row };
    place.focus({ preventScroll: true });
  });
  return {
    onFocus: (event: React.FocusEvent) => {
      const element = event.target as HTMLElement;
      last.current = { element, row: element.closest<HTMLElement>("li.tsb-ai-change")?.dataset.index };
    },
    onBlur: (event: React.FocusEvent) => {
      const left = event.target as HTMLElement;
      // The user took the focus elsewhere (not a control that went away under it).
      queueMicrotask(() => {
        if (last.current?.element === left && left.isConnected && !(left as HTMLButtonElement).disabled && document.activeElement !== left)
          last.current = null;
      });
    },
  };
}

function SuiteAiPanelBody({ client, disabledReason, draft, tree, suiteJson, session }: SuiteAiPanelProps) {
  const models = useLocalModelClient();
  const [settings, updateSettings] = useLocalModelSettings();
  const [description, setDescription] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const offer = useSyncExternalStore(session.subscribe, session.offer);
  const { summary, warnings, provider, entries, queued, applying, keeping, paused } = offer;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const disabled = disabledReason !== "";
  // A new draft would replace changes that are chosen and still to apply.
  const canDraft = !busy && !disabled && !keeping && description.trim() !== "";

  // A new draft's results are brought into view: in a short window they start below the fold.
  const results = useRef<HTMLDivElement>(null);
  const [drafted, setDrafted] = useState(0);
  useEffect(() => {
    if (drafted > 0) results.current?.scrollIntoView?.({ block: "start" });
  }, [drafted]);
  const focus = useFocusKept(results);

  const draftChanges = async () => {
    if (!canDraft || !session.clear()) return;
    setBusy(true);
    setError("");
    try {
      const result = await draftSuiteWithModel(
        client,
        settings,
        { description, suiteJson: suiteJson() },
        models.runLocalModel,
      );
      // The tab was left meanwhile: the draft is dropped with it.
      if (!mounted.current) return;
      const changes = result.changes.map((change) => (typeof change === "object" && change !== null ? change : {}));
      session.show({
        summary: result.summary || (changes.length === 0 ? "The model has no changes to suggest for this." : ""),
        warnings: result.warnings,
        provider: result.provider,
        changes,
      });
      setDrafted((count) => count + 1);
    } catch (failure) {
      if (!mounted.current) return;
      setError(failureText(failure, "The draft failed."));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  // Stable for the rows, which are drawn again only when their own entry changes.
  const [rowActions] = useState(() => ({
    keep: (index: number) => session.keep([index]),
    skip: (index: number) => session.skip(index),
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

  const texts = entries.map((entry) => describe(entry.change));
  const groupStarts: number[] = [];
  for (let start = 0; start < entries.length; start += ROWS_PER_GROUP) groupStarts.push(start);
  const openIndexes: number[] = [];
  entries.forEach((entry, index) => {
    if (isOpenEntry(entry) && index !== applying) openIndexes.push(index);
  });
  const showResults = summary !== "" || entries.length > 0;
  return (
    <div className="flow-ai-panel" onFocus={focus.onFocus} onBlur={focus.onBlur}>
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
      <Button variant="primary" className="flow-ai-primary" disabled={!canDraft} onClick={() => void draftChanges()}>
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
        <div className="flow-ai-results" ref={results} tabIndex={-1}>
          {summary && <p className="flow-ai-summary">{summary}</p>}
          {/* Above the list, and held at the top of the pane while the list scrolls under them. */}
          {(openIndexes.length > 1 || paused) && (
            <div className="flow-ai-actions tsb-ai-bulk">
              {paused && (
                <p className="flow-ai-note tsb-ai-waiting" role="status">
                  {WAITING_FOR_COLLECTIONS_TEXT}
                </p>
              )}
              {openIndexes.length > 1 && (
                <>
                  <Button disabled={keeping} onClick={() => session.keep(openIndexes)}>
                    Keep all ({openIndexes.length})
                  </Button>
                  <Button onClick={() => session.skipAll()}>Skip all</Button>
                </>
              )}
            </div>
          )}
          {entries.length > 0 && (
            <ul className="tsb-ai-changes">
              {groupStarts.map((start) => (
                <RowGroup key={start} start={start} entries={entries} texts={texts} queued={queued} applying={applying} actions={rowActions} />
              ))}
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
