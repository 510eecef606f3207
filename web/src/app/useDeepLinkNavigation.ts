import { useEffect } from "react";
import { isDesktopShell } from "../shell/bridge";
import { deepLinkApi } from "../shell/services";
import { firstDeepLinkPath } from "./deepLinks";
import { navigateTo } from "../ui/navigation";

/** What the hook needs of the shell's deep-link service. */
export interface DeepLinkSource {
  /** The link the program was started with (or the latest handed over), as a list. */
  getCurrent(): Promise<string[] | null>;
  /** Calls `handler` with each new list of links; resolves to the function that stops listening. */
  onOpenUrl(handler: (links: string[]) => void): Promise<() => void>;
}

export interface DeepLinkNavigationOptions {
  source?: DeepLinkSource;
  isDesktop?: () => boolean;
  navigate?: (path: string) => void;
}

/**
 * Opens the page named by the link the program was started with and by every link a later start
 * hands over. Desktop only; failures of the deep-link service are ignored.
 */
export function useDeepLinkNavigation({
  source = deepLinkApi,
  isDesktop = isDesktopShell,
  navigate = navigateTo,
}: DeepLinkNavigationOptions = {}): void {
  useEffect(() => {
    if (!isDesktop()) return;
    let mounted = true;
    let stop: (() => void) | undefined;

    const open = (links: readonly string[] | null) => {
      if (!mounted || !links) return;
      const path = firstDeepLinkPath(links);
      if (path !== null) navigate(path);
    };

    source.getCurrent().then(open, () => {});
    source.onOpenUrl(open).then(
      (unlisten) => {
        if (mounted) stop = unlisten;
        else unlisten();
      },
      () => {},
    );
    return () => {
      mounted = false;
      stop?.();
    };
    // Runs once when the root component mounts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
