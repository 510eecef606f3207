import type { Invoke } from "./types";

/** The shell's application service: what the running program is. */
export function createAppApi(invoke: Invoke) {
  return {
    getName: () => invoke<string>("plugin:app|name"),
    getVersion: () => invoke<string>("plugin:app|version"),
    getIdentifier: () => invoke<string>("plugin:app|identifier"),
    getShellVersion: () => invoke<string>("plugin:app|shell_version"),
  };
}
export type AppApi = ReturnType<typeof createAppApi>;
