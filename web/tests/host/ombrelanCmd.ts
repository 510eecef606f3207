// Runs host commands through the real host: build/ombrelan-cmd prints a command's result as JSON on
// stdout (exit 0) or its rejection text on stderr (exit 1).
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** Where the host was built: OMBRELAN_BUILD_DIR, else build/ beside web/. */
export const ombrelanCmdPath = join(process.env.OMBRELAN_BUILD_DIR ?? resolve(webDir, "../build"), "ombrelan-cmd");

/**
 * Whether tests of the real host run here. They are skipped when the host has not been built,
 * unless OMBRELAN_REQUIRE_HOST=1 (set by `make test`) makes a missing host a failure.
 */
export const hostAvailable = existsSync(ombrelanCmdPath) || process.env.OMBRELAN_REQUIRE_HOST === "1";

/** Invokes one host command the way the page's bridge does: resolves with its result, rejects with its text. */
export function invokeHostCommand(command: string, args: Record<string, unknown>): Promise<unknown> {
  return new Promise((resolvePromise, reject) => {
    execFile(ombrelanCmdPath, [command, JSON.stringify(args)], { maxBuffer: 256 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (!error) {
        resolvePromise(JSON.parse(stdout));
      } else if (error.code === 1) {
        reject(stderr.replace(/\n$/, ""));
      } else {
        reject(new Error(`${ombrelanCmdPath} failed: ${error.message}\n${stderr}`));
      }
    });
  });
}
