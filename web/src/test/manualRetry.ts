// The pages' retry policy on timers the test fires: a test of a failed load drives its back-off itself.
import { createLoadRetryPolicy } from "../api/loadRetry";

/**
 * The policy with the test's timers: `fire` runs the next try planned and not dropped; `planned` tells
 * the waits planned so far, in order, one dropped before it ran in brackets.
 */
export function manualRetryPolicy() {
  const planned: { ms: number; run: () => void; state: "waiting" | "ran" | "dropped" }[] = [];
  const policy = createLoadRetryPolicy({
    setTimeout: (run, ms) => planned.push({ ms, run, state: "waiting" }) - 1,
    clearTimeout: (id) => {
      const entry = planned[id as number];
      if (entry.state === "waiting") entry.state = "dropped";
    },
  });
  return {
    policy,
    /** The tries planned and not run or dropped yet. */
    waiting: () => planned.filter((entry) => entry.state === "waiting").length,
    planned: () => planned.map((entry) => (entry.state === "dropped" ? `[${entry.ms}]` : String(entry.ms))).join(" "),
    fire: () => {
      const next = planned.find((entry) => entry.state === "waiting");
      if (!next) throw new Error("no try is planned");
      next.state = "ran";
      next.run();
    },
  };
}
