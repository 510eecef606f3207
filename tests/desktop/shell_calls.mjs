// Calls into the page of a driven program (see harness.mjs's startDriven).
import { setTimeout as sleep } from "node:timers/promises";

/** Calls `invoke` in the page: { ok, value } of its answer. */
export function invokeIn(program, cmd, args = {}) {
  return program.executeAsync(
    `const [cmd, args, done] = arguments;
     window.__OMBRELAN__.invoke(cmd, args).then((value) => done({ ok: true, value }), (value) => done({ ok: false, value }));`,
    cmd,
    args,
  );
}

/** Polls `check` until it gives a truthy value, which it returns. */
export async function waitUntil(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
