import { useSyncExternalStore } from "react";

function subscribe(onChange: () => void): () => void {
  window.addEventListener("popstate", onChange);
  return () => window.removeEventListener("popstate", onChange);
}

const currentPath = () => window.location.pathname;

/** The path of the current URL, following history changes (popstate). */
export function useLocationPath(): string {
  return useSyncExternalStore(subscribe, currentPath, () => "/");
}
