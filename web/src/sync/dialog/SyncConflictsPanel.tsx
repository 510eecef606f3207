// The conflicts of a plan: one choice per conflict (mine, theirs or a merged value), applied together.

import { useEffect, useMemo, useState } from "react";
import { Button } from "../../ui/Button";
import type { SyncChange, SyncConflict, SyncResolution } from "../format/types";
import type { SyncPlaceWord } from "./link";
import { TextButton } from "./sections";
import { conflictPreview, groupConflicts, mergedResolution, mergedStartText } from "./texts";

const capitalized = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);
const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The first 8 changes, then how many more. */
export function ChangeList({ changes }: { changes: readonly SyncChange[] }) {
  const shown = changes.slice(0, 8);
  return (
    <ul className="sync-change-list">
      {shown.map((change) => (
        <li key={`${change.entity}:${change.id}`} data-change={change.change}>
          {change.change} {change.entity} <strong>{change.name}</strong>
        </li>
      ))}
      {changes.length > shown.length ? <li>and {changes.length - shown.length} more</li> : null}
    </ul>
  );
}

type Choice = "ours" | "theirs" | "merged";

export interface SyncConflictsPanelProps {
  busy: boolean;
  conflicts: readonly SyncConflict[];
  onApply: (resolutions: Record<string, SyncResolution>) => void;
  place: SyncPlaceWord;
}

export function SyncConflictsPanel({ busy, conflicts, onApply, place }: SyncConflictsPanelProps) {
  const groups = useMemo(() => groupConflicts(conflicts), [conflicts]);
  const keys = conflicts.map((conflict) => conflict.key).join("\u0000");
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  const [typed, setTyped] = useState<Record<string, string>>({});
  useEffect(() => {
    setChoices({});
    setTyped({});
  }, [keys]);

  const choose = (entries: readonly SyncConflict[], choice: Choice) =>
    setChoices((current) => ({ ...current, ...Object.fromEntries(entries.map((conflict) => [conflict.key, choice])) }));
  const typedText = (conflict: SyncConflict) =>
    typed[conflict.key] ?? mergedStartText(conflict.ours !== undefined ? conflict.ours : conflict.theirs);

  const resolutionOf = (conflict: SyncConflict): SyncResolution | undefined => {
    const choice = choices[conflict.key];
    if (choice === "ours" || choice === "theirs") return choice;
    if (choice === "merged") return mergedResolution(conflict, typedText(conflict)).resolution;
    return undefined;
  };
  const chosen = conflicts.filter((conflict) => choices[conflict.key] !== undefined).length;
  const complete = conflicts.every((conflict) => resolutionOf(conflict) !== undefined);
  const otherSide = capitalized(place);

  return (
    <section className="sync-conflicts" aria-label="Conflicts">
      <h3>
        {count(conflicts.length, "conflict", "conflicts")} in {count(groups.length, "object", "objects")}
      </h3>
      <p className="sync-note">
        Changed both here and in the {place} since the last sync. For each one keep your version, take the {place}'s, or type a
        merged value. Nothing is changed until you apply the choices and pull or push.
      </p>
      <div className="sync-conflict-bulk">
        <TextButton disabled={busy} onClick={() => choose(conflicts, "ours")}>
          Keep all mine
        </TextButton>
        <TextButton disabled={busy} onClick={() => choose(conflicts, "theirs")}>
          Take all from the {place}
        </TextButton>
        <span className="sync-conflict-count" role="status">
          {chosen} of {conflicts.length} chosen
        </span>
      </div>
      {groups.map((group) => (
        <div key={`${group.entity}:${group.id}`} className="sync-conflict-group">
          <h4>
            {group.entity} {group.name || "(no name)"}
          </h4>
          {group.conflicts.length > 1 ? (
            <div className="sync-conflict-bulk">
              <TextButton disabled={busy} onClick={() => choose(group.conflicts, "ours")}>
                Keep mine
              </TextButton>
              <TextButton disabled={busy} onClick={() => choose(group.conflicts, "theirs")}>
                Take the {place}'s
              </TextButton>
            </div>
          ) : null}
          {group.conflicts.map((conflict, index) => {
            const deletion = conflict.type === "delete-modify";
            const what = deletion
              ? conflict.deletedBy === "ours"
                ? `deleted here, changed in the ${place}`
                : `changed here, deleted in the ${place}`
              : conflict.field;
            const choice = choices[conflict.key];
            const check = choice === "merged" ? mergedResolution(conflict, typedText(conflict)) : undefined;
            const objectName = group.name || `object ${index + 1}`;
            const text = typedText(conflict);
            return (
              <fieldset key={conflict.key} className="sync-conflict" disabled={busy}>
                <legend>{what}</legend>
                <label className="sync-choice">
                  <input
                    type="radio"
                    name={conflict.key}
                    checked={choice === "ours"}
                    onChange={() => choose([conflict], "ours")}
                  />
                  <span>Mine</span>
                  <pre>
                    {deletion ? (conflict.deletedBy === "ours" ? "Deleted here" : "Keep my version") : conflictPreview(conflict.ours)}
                  </pre>
                </label>
                <label className="sync-choice">
                  <input
                    type="radio"
                    name={conflict.key}
                    checked={choice === "theirs"}
                    onChange={() => choose([conflict], "theirs")}
                  />
                  <span>{otherSide}</span>
                  <pre>
                    {deletion
                      ? conflict.deletedBy === "theirs"
                        ? `Deleted in the ${place}`
                        : `Keep the ${place} version`
                      : conflictPreview(conflict.theirs)}
                  </pre>
                </label>
                {deletion ? null : (
                  <div className="sync-merged">
                    <label className="sync-choice">
                      <input
                        type="radio"
                        name={conflict.key}
                        checked={choice === "merged"}
                        onChange={() => choose([conflict], "merged")}
                      />
                      <span>Merged value</span>
                    </label>
                    <textarea
                      aria-label={`Merged value of ${conflict.field} of ${objectName}`}
                      rows={Math.min(12, Math.max(2, text.split("\n").length))}
                      spellCheck={false}
                      value={text}
                      onChange={(event) => {
                        const value = event.currentTarget.value;
                        setTyped((current) => ({ ...current, [conflict.key]: value }));
                        choose([conflict], "merged");
                      }}
                    />
                    <div className="sync-merged-start">
                      <TextButton
                        onClick={() => setTyped((current) => ({ ...current, [conflict.key]: mergedStartText(conflict.ours) }))}
                      >
                        Start from mine
                      </TextButton>
                      <TextButton
                        onClick={() => setTyped((current) => ({ ...current, [conflict.key]: mergedStartText(conflict.theirs) }))}
                      >
                        Start from the {place}'s
                      </TextButton>
                    </div>
                    {check?.error ? <p className="sync-error">{check.error}</p> : null}
                  </div>
                )}
              </fieldset>
            );
          })}
        </div>
      ))}
      <Button
        variant="primary"
        disabled={busy || !complete}
        onClick={() => {
          const resolutions: Record<string, SyncResolution> = {};
          for (const conflict of conflicts) {
            const resolution = resolutionOf(conflict);
            if (resolution !== undefined) resolutions[conflict.key] = resolution;
          }
          onApply(resolutions);
        }}
      >
        Apply choices
      </Button>
    </section>
  );
}
