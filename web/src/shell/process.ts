import type { Invoke } from "./types";

/** The shell's process service. */
export function createProcessApi(invoke: Invoke) {
  return {
    /** Ends the program with `code`. */
    exit: (code = 0) => invoke<void>("plugin:process|exit", { code }),
    /** Starts the program afresh; resolves only if the restart failed to happen. */
    relaunch: () => invoke<void>("plugin:process|restart"),
  };
}
export type ProcessApi = ReturnType<typeof createProcessApi>;
