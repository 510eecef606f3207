import { describe, expect, it } from "vitest";
import type { AiSuiteChange } from "./suiteDraft";
import { FRAME_LIMIT_MS, MIN_SLICE_CHANGES, RUN_SLICE_MS, SuiteAiSession, type SuiteAiOffer, type SuiteChangeApplier } from "./suiteAiSession";

/**
 * A session on a clock of its own: each change applied costs `cost` ms, and the frames the run waits
 * for come only when the test draws one. The suite is the list of change names applied, in order.
 */
function setup(names: string[], cost = 4, drawing?: (rows: number) => number) {
  let clock = 0;
  const frames: (() => void)[] = [];
  // With `drawing`, a frame takes the page that long for the rows that changed since the last.
  let shown: SuiteAiOffer | null = null;
  const changedRows = () => {
    const now = session.offer();
    const before = shown;
    shown = now;
    return now.entries.filter((entry, i) => !before || entry !== before.entries[i] || now.queued.has(i) !== before.queued.has(i)).length;
  };
  const session = new SuiteAiSession({
    now: () => clock,
    frame: () =>
      new Promise<boolean>((resolve) =>
        frames.push(() => {
          if (drawing) clock += drawing(changedRows());
          resolve(true);
        }),
      ),
  });
  const changes: AiSuiteChange[] = names.map((name) => ({ kind: "add_request", requestId: name }));
  session.show({ summary: "", warnings: [], provider: "cloud", changes });
  const suite: string[] = [];
  /** An editor: applies every change at once, but those named in `answers`, which answer as given. */
  const editor =
    (answers: Record<string, () => string | Promise<string>> = {}): SuiteChangeApplier =>
    (change) => {
      clock += cost;
      const name = String(change.requestId);
      const answer = answers[name]?.() ?? "";
      if (typeof answer === "string") {
        if (answer === "") suite.push(name);
        return answer;
      }
      return answer.then((text) => {
        if (text === "") suite.push(name);
        return text;
      });
    };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  /** Draws the frame the run waits for, if it waits for one. */
  const frame = async () => {
    frames.shift()?.();
    await settle();
  };
  /** Draws frames until the run has nothing left to do or pauses. */
  const drawAll = async () => {
    for (let i = 0; i < 1000 && frames.length > 0; i++) await frame();
  };
  const states = () => session.offer().entries.map((entry) => entry.state);
  if (drawing) changedRows();
  return { session, suite, editor, frame, drawAll, settle, frames, states, clock: () => clock };
}

const names = (count: number) => Array.from({ length: count }, (_, i) => `c${i + 1}`);

describe("the offered changes of a suite", () => {
  it("keeps the chosen changes in list order, many at a time with a frame between, with the outcomes of keeping them one by one", async () => {
    const { session, suite, editor, frame, frames, drawAll, states } = setup(names(10));
    const failed = new Error("Someone else saved this request meanwhile.");
    // c5 and c8 fail on their first attempt only, at once or later.
    const tries = { c5: 0, c8: 0 };
    session.attach(
      editor({
        c3: () => "The request no longer exists.",
        c5: () => {
          if (tries.c5++ === 0) throw failed;
          return "";
        },
        c8: () => (tries.c8++ === 0 ? Promise.reject(failed) : Promise.resolve("")),
      }),
    );
    // What each picture of the list shows as done (kept, or failed with its problem).
    const seen: string[] = [];
    session.subscribe(() => seen.push(session.offer().entries.map((entry) => (entry.state !== "pending" || entry.problem ? 1 : 0)).join("")));
    session.keep([9, 0, 1, 2, 3, 4, 5, 6, 7, 8]);
    // The choice is drawn first (every chosen Keep disabled); then a slice up to its budget, and a frame.
    expect(session.offer().queued.size).toBe(10);
    expect(suite).toEqual([]);
    await frame();
    const perSlice = Math.ceil(RUN_SLICE_MS / 4);
    expect(session.offer().entries.filter((entry) => entry.state !== "pending" || entry.problem)).toHaveLength(perSlice);
    expect(frames).toHaveLength(1);
    await drawAll();
    expect(suite).toEqual(["c1", "c2", "c4", "c6", "c7", "c9", "c10"]);
    expect(states()).toEqual(["kept", "kept", "pending", "kept", "pending", "kept", "kept", "pending", "kept", "kept"]);
    const entries = session.offer().entries;
    expect([entries[2].problem, entries[2].retry]).toEqual(["The request no longer exists.", false]);
    expect([entries[4].problem, entries[4].retry]).toEqual([failed.message, true]);
    expect([entries[7].problem, entries[7].retry]).toEqual([failed.message, true]);
    expect(session.offer()).toMatchObject({ keeping: false, applying: -1, queued: new Set() });
    // Whatever the page drew, it never showed a change kept before an earlier one still to come.
    for (const done of seen) expect(done).toMatch(/^1*0*$/);
    // Far fewer pictures of the list than changes: one a slice, and one for each change awaited.
    expect(seen.length).toBeLessThan(10);
    // A failed attempt may be kept again.
    session.keep([4, 7]);
    await drawAll();
    expect(suite.slice(-2)).toEqual(["c5", "c8"]);
  });

  // Every moment at which the suite editor can go (the user opens another page): the run pauses there,
  // keeps what it still has to do on offer, and the next editor takes it up. Each change ends up in the
  // suite once, in order.
  const moments: [string, ((t: ReturnType<typeof setup>, release: () => void) => Promise<void>) | null][] = [
    ["before the run starts", null],
    ["while the choice is drawn", async () => {}],
    ["while the run waits for a frame", async (t) => t.frame()],
    ["while a save is on its way", async (t) => t.drawAll()],
    ["once that save is back", async (t, release) => {
      await t.drawAll();
      release();
      await t.settle();
    }],
    ["after the last change", async (t, release) => {
      await t.drawAll();
      release();
      await t.settle();
      await t.drawAll();
    }],
  ];
  it.each(moments)("goes on where it stopped when the editor goes %s and another comes", async (_, reach) => {
    const t = setup(names(12));
    const { session, suite, editor } = t;
    let release: (() => void) | undefined;
    const save = () => new Promise<string>((resolve) => (release = () => resolve("")));
    const detach = session.attach(editor({ c9: save }));
    if (!reach) detach();
    session.keep(names(12).map((__, i) => i));
    if (reach) {
      await reach(t, () => release?.());
      detach();
    }
    const before = [...suite];
    await t.drawAll();
    await t.settle();
    // Nothing more is applied without an editor; what is left stays chosen and on offer.
    expect(suite).toEqual(before);
    const offer = session.offer();
    const left = 12 - suite.length - (offer.applying >= 0 ? 1 : 0);
    expect(offer.queued.size).toBe(left);
    expect(offer.paused).toBe(left > 0 || offer.applying >= 0);
    expect(offer.entries.filter((entry) => entry.state === "pending")).toHaveLength(12 - suite.length);
    // A save sent before the editor went comes back while none is there.
    release?.();
    await t.settle();
    session.attach(editor());
    await t.settle();
    await t.drawAll();
    expect(suite).toEqual(names(12));
    expect(t.states()).toEqual(Array(12).fill("kept"));
    expect(session.offer()).toMatchObject({ keeping: false, paused: false });
  });

  // What the user may press while the run is applying c2 (a save on its way): the run goes on in list
  // order with what is still chosen.
  const presses: [string, (session: SuiteAiSession) => void, string[], string[]][] = [
    ["nothing", () => {}, names(5), Array(5).fill("kept")],
    ["Skip on a change still to come", (s) => s.skip(3), ["c1", "c2", "c3", "c5"], ["kept", "kept", "kept", "skipped", "kept"]],
    ["Skip on the change being applied", (s) => s.skip(1), names(5), Array(5).fill("kept")],
    ["Skip all", (s) => s.skipAll(), ["c1", "c2"], ["kept", "kept", "skipped", "skipped", "skipped"]],
    ["Keep on a change still to come, and Keep all again", (s) => (s.keep([4]), s.keep([0, 1, 2, 3, 4])), names(5), Array(5).fill("kept")],
    [
      "a new draft",
      (s) => {
        expect(s.clear()).toBe(false);
        expect(s.show({ summary: "Other", warnings: [], provider: "cloud", changes: [] })).toBe(false);
      },
      names(5),
      Array(5).fill("kept"),
    ],
  ];
  it.each(presses)("goes on after %s during the run", async (_, press, applied, states) => {
    const t = setup(names(5));
    let release!: () => void;
    t.session.attach(t.editor({ c2: () => new Promise<string>((resolve) => (release = () => resolve(""))) }));
    t.session.keep([0, 1, 2, 3, 4]);
    await t.frame();
    expect(t.session.offer().applying).toBe(1);
    press(t.session);
    release();
    await t.settle();
    await t.drawAll();
    expect(t.suite).toEqual(applied);
    expect(t.states()).toEqual(states);
    // Once the run is over the list may be replaced.
    expect(t.session.clear()).toBe(true);
  });

  // How many changes a slice holds, learnt from the frames: each change costs 0.05 ms to apply (200 in
  // a slice's 10 ms), and the page takes `row` ms to draw each changed row and `fixed` ms for any frame.
  it.each([
    ["a page that draws each changed row in 0.5 ms", 0.5, 0],
    ["a page that draws each changed row in 0.2 ms and every frame in 30 ms", 0.2, 30],
    ["a busy page, 80 ms a frame whatever it draws", 0.01, 80],
    ["a page slower than the limit whatever it draws", 0.01, 120],
  ])("keeps each frame within its limit on %s, and ends", async (_, row, fixed) => {
    const count = 800;
    const cost = 0.05;
    const t = setup(names(count), cost, (rows) => fixed + rows * row);
    t.session.attach(t.editor());
    t.session.keep(names(count).map((__, i) => i));
    const gaps: number[] = [];
    const slices: number[] = [];
    for (let last = t.clock(), kept = 0; t.frames.length > 0; ) {
      await t.frame();
      gaps.push(t.clock() - last);
      last = t.clock();
      slices.push(t.suite.length - kept);
      kept = t.suite.length;
    }
    expect(t.suite).toEqual(names(count));
    // The first frame (the choice of 800) teaches the run how fast the page draws.
    const later = gaps.slice(1);
    expect(later.length).toBeGreaterThan(2);
    if (fixed < FRAME_LIMIT_MS) expect(Math.max(...later)).toBeLessThanOrEqual(FRAME_LIMIT_MS);
    else expect(Math.min(...slices.slice(2, -1))).toBe(MIN_SLICE_CHANGES);
    // A busy machine's slow frames alone do not shrink the slices: each holds a slice's time of changes.
    if (row === 0.01 && fixed < FRAME_LIMIT_MS) expect(slices.slice(1, -1).every((n) => n >= RUN_SLICE_MS / cost - 1)).toBe(true);
    // Never a change a frame.
    expect(gaps.length).toBeLessThan(count / MIN_SLICE_CHANGES + 3);
  });
});
