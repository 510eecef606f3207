import type { Invoke, Listen } from "./types";

/** The event that carries each new list of links handed over by a later start of the program. */
export const DEEP_LINK_EVENT = "deep-link://new-url";

/** The shell's deep-link service. */
export function createDeepLinkApi(invoke: Invoke, listen: Listen) {
  return {
    /** The link the program was started with (or the latest handed over), or null. */
    getCurrent: () => invoke<string[] | null>("plugin:deep-link|get_current"),
    /** Calls `handler` with every new list of links; resolves to the function that stops listening. */
    onOpenUrl: (handler: (links: string[]) => void) => listen<string[]>(DEEP_LINK_EVENT, handler),
  };
}
export type DeepLinkApi = ReturnType<typeof createDeepLinkApi>;
