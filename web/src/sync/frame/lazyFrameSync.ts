import { lazy } from "react";

/**
 * Resolves after the first frame has been drawn, or after a second when none is (a hidden window draws
 * none).
 */
function afterFirstFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 1000);
  });
}

/**
 * The app's frame sync. Its module brings the sync engine, the generated clients and the message and
 * YAML libraries: it is fetched only once the main layout's first frame is drawn, so that neither the
 * fetch nor the parsing of its code holds that frame back.
 */
export const LazyFrameSync = lazy(() => afterFirstFrame().then(() => import("./FrameSync")));
