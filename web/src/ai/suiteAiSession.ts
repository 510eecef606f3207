// The changes the model offered for the suite being edited, and the run that keeps the chosen ones.
//
// It belongs to the suite, not to the AI tab: the suite editor's store makes one with the suite and
// drops it with it. So the list and a running "Keep all" outlive the tab (the user looks at the steps
// meanwhile) and the page (the user opens another page and comes back). Changes are applied by the
// suite editor that is on the screen, which attaches itself while it is there. Without one the run
// pauses, holding only the changes still to apply (they stay chosen and on offer), and the next editor
// to attach takes it up again where it stopped.

import { failureText } from "./panelParts";
import type { AiSuiteChange } from "./suiteDraft";

export type SuiteAiEntryState = "pending" | "kept" | "skipped";

export interface SuiteAiEntry {
  readonly change: AiSuiteChange;
  readonly state: SuiteAiEntryState;
  /** Why the change was not applied. */
  readonly problem?: string;
  /** The problem is a failure of that attempt (a save that failed), not of the change: it may be tried again. */
  readonly retry?: boolean;
}

/** What the AI tab shows; a new object whenever any of it changed. */
export interface SuiteAiOffer {
  readonly summary: string;
  readonly warnings: readonly string[];
  readonly provider: string;
  readonly entries: readonly SuiteAiEntry[];
  /** Entries chosen to keep and not applied yet. */
  readonly queued: ReadonlySet<number>;
  /** The entry being applied now, or -1. */
  readonly applying: number;
  /** Chosen changes are still to apply (or one is being applied). */
  readonly keeping: boolean;
  /** Keeping, but no editor is there to apply them. */
  readonly paused: boolean;
}

/**
 * Applies one change to the suite as the change before left it: "" once applied, or why it cannot be.
 * Throws (or rejects) when this attempt failed but another may not. Answers that need no waiting are
 * given at once, not as a promise, so that many of them are applied in one go.
 */
export type SuiteChangeApplier = (change: AiSuiteChange) => string | Promise<string>;

/** When the run lets the page draw. */
export interface RunPacing {
  now(): number;
  /**
   * Resolves once the page has drawn a frame: true, or false when none came in time (a hidden or
   * minimised window draws none).
   */
  frame(): Promise<boolean>;
}

/** How long the run applies changes before it lets the page draw a frame. */
export const RUN_SLICE_MS = 10;
/**
 * How long a frame may take, from the start of a slice to the frame on the screen. A frame that took
 * longer teaches the run how many changed rows the page draws in FRAME_TARGET_MS, and it changes no more
 * rows than that in a slice; frames within FRAME_TARGET_MS let it grow again. In between (a busy
 * machine's frames now and then) it keeps what it has.
 */
export const FRAME_LIMIT_MS = 100;
export const FRAME_TARGET_MS = 50;
/** The fewest changes a slice may hold, however slowly the page draws: the run still ends. */
export const MIN_SLICE_CHANGES = 50;
/** How long it waits for a frame that does not come. */
const FRAME_WAIT_MS = 50;

/** The page's own frames: a task queued from a frame's callback runs once that frame is drawn. */
export const pageFrames: RunPacing = {
  now: () => performance.now(),
  frame: () =>
    new Promise<boolean>((resolve) => {
      let done = false;
      const go = (drawn: boolean) => {
        if (done) return;
        done = true;
        clearTimeout(fallback);
        resolve(drawn);
      };
      const fallback = setTimeout(() => go(false), FRAME_WAIT_MS);
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(() => go(true), 0));
    }),
};

const open = (entry: SuiteAiEntry | undefined): entry is SuiteAiEntry =>
  entry !== undefined && entry.state === "pending" && (entry.problem === undefined || entry.retry === true);

/** An entry that Keep (one or all) may still apply. */
export const isOpenEntry = (entry: SuiteAiEntry) => open(entry);


const outcomeOf = (problem: string): Partial<SuiteAiEntry> =>
  problem ? { problem, retry: false } : { state: "kept", problem: undefined, retry: false };

export class SuiteAiSession {
  private summary = "";
  private warnings: readonly string[] = [];
  private provider = "";
  private entries: SuiteAiEntry[] = [];
  /** Chosen entries in the order they are applied; those before `head` are done. */
  private queue: number[] = [];
  private head = 0;
  private queued = new Set<number>();
  private applying = -1;
  private running = false;
  private applier: SuiteChangeApplier | null = null;
  /** Wakes a run that paused for want of an editor. */
  private wake: (() => void) | null = null;
  private listeners = new Set<() => void>();
  private shown: SuiteAiOffer;

  constructor(private readonly pacing: RunPacing = pageFrames) {
    this.shown = this.build();
  }

  // --- what the AI tab reads

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly offer = (): SuiteAiOffer => this.shown;

  // --- what the AI tab does

  /** Replaces the list with a new draft's changes. Refused (false) while chosen changes are still to apply. */
  show(result: { summary: string; warnings: readonly string[]; provider: string; changes: readonly AiSuiteChange[] }): boolean {
    if (this.shown.keeping) return false;
    this.forgetQueue();
    this.summary = result.summary;
    this.warnings = result.warnings;
    this.provider = result.provider;
    this.entries = result.changes.map((change) => ({ change, state: "pending" }));
    this.publish();
    return true;
  }

  /** Empties the list as a new draft starts. Refused (false) while chosen changes are still to apply. */
  clear(): boolean {
    return this.show({ summary: "", warnings: [], provider: "", changes: [] });
  }

  /**
   * Chooses entries to keep, in list order after those already chosen; each is applied in its turn
   * if it is still open then. Entries already chosen, being applied, or not open are passed over.
   */
  keep(indexes: readonly number[]) {
    const chosen = [...new Set(indexes)]
      .filter((index) => open(this.entries[index]) && !this.queued.has(index) && index !== this.applying)
      .sort((a, b) => a - b);
    if (chosen.length === 0) return;
    for (const index of chosen) {
      this.queue.push(index);
      this.queued.add(index);
    }
    this.publish();
    if (!this.running) void this.run();
  }

  /** Skips a pending entry, unless it is being applied right now. */
  skip(index: number) {
    const entry = this.entries[index];
    if (!entry || entry.state !== "pending" || index === this.applying) return;
    this.set(index, { state: "skipped" });
    this.queued.delete(index);
    this.publish();
  }

  /** Skips every pending entry (those with a problem too) but the one being applied. */
  skipAll() {
    this.entries.forEach((entry, index) => {
      if (entry.state === "pending" && index !== this.applying) this.set(index, { state: "skipped" });
    });
    this.forgetQueue();
    this.publish();
  }

  // --- what the suite editor does

  /** The editor on the screen applies the changes from now on; gives the call that detaches it. */
  attach(applier: SuiteChangeApplier): () => void {
    this.applier = applier;
    this.publish();
    const wake = this.wake;
    this.wake = null;
    wake?.();
    return () => {
      if (this.applier !== applier) return;
      this.applier = null;
      this.publish();
    };
  }

  // --- the run

  private async run() {
    this.running = true;
    // Changed rows the page draws in time, learnt from the frames it draws.
    let rowsPerFrame = Infinity;
    /** Lets the page draw what was published since `start`, `rows` rows changed; learns from it. */
    const draw = async (start: number, rows: number, waited: number) => {
      const drawn = await this.pacing.frame();
      const took = this.pacing.now() - start - waited;
      if (!drawn || rows === 0) return;
      // What the page could have drawn in the time, as it drew these; grown at most twofold at a time.
      const fits = Math.floor((rows * FRAME_TARGET_MS) / Math.max(took, 1));
      if (took > FRAME_LIMIT_MS) rowsPerFrame = Math.max(MIN_SLICE_CHANGES, fits);
      else if (took <= FRAME_TARGET_MS && rows >= rowsPerFrame) rowsPerFrame = Math.max(rowsPerFrame, Math.min(fits, rows * 2));
    };
    try {
      // The choice is drawn first (every chosen change's Keep disabled), then the changes.
      await draw(this.pacing.now(), this.queued.size, 0);
      while (this.head < this.queue.length) {
        const applier = this.applier;
        if (!applier) {
          // Paused: the next editor to attach takes the run up again.
          this.publish();
          await new Promise<void>((resolve) => (this.wake = resolve));
          continue;
        }
        const start = this.pacing.now();
        let rows = 0;
        // Time spent waiting for answers (a save on its way): the page draws meanwhile.
        let waited = 0;
        do {
          const index = this.queue[this.head++];
          if (!this.queued.delete(index)) continue; // skipped meanwhile
          const entry = this.entries[index];
          if (!open(entry)) continue;
          this.applying = index;
          let outcome: Partial<SuiteAiEntry>;
          try {
            const answer = applier(entry.change);
            if (typeof answer === "string") outcome = outcomeOf(answer);
            else {
              this.publish();
              const asked = this.pacing.now();
              try {
                outcome = outcomeOf(await answer);
              } finally {
                waited += this.pacing.now() - asked;
              }
            }
          } catch (failure) {
            outcome = { problem: failureText(failure, "The change could not be applied."), retry: true };
          }
          this.applying = -1;
          this.set(index, outcome);
          rows += 1;
        } while (
          this.head < this.queue.length &&
          this.applier === applier &&
          rows < rowsPerFrame &&
          this.pacing.now() - start - waited < RUN_SLICE_MS
        );
        this.publish();
        if (this.head < this.queue.length && this.applier) await draw(start, rows, waited);
      }
    } finally {
      this.queue = [];
      this.head = 0;
      this.running = false;
      this.publish();
    }
  }

  /** Nothing is chosen any more; a run between two slices finds its queue empty and ends. */
  private forgetQueue() {
    this.queue = [];
    this.head = 0;
    this.queued.clear();
  }

  private set(index: number, change: Partial<SuiteAiEntry>) {
    this.entries[index] = { ...this.entries[index], ...change };
  }

  private build(): SuiteAiOffer {
    const keeping = this.queued.size > 0 || this.applying >= 0;
    return {
      summary: this.summary,
      warnings: this.warnings,
      provider: this.provider,
      entries: [...this.entries],
      queued: new Set(this.queued),
      applying: this.applying,
      keeping,
      paused: keeping && this.applier === null,
    };
  }

  private publish() {
    this.shown = this.build();
    for (const listener of [...this.listeners]) listener();
  }
}
