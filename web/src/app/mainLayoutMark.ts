import { useLayoutEffect } from "react";

/** The performance mark of the first frame that shows the main layout (read by the start-up benchmark). */
export const MAIN_LAYOUT_MARK = "ombrelan:main-layout";

let marked = false;

/**
 * Sets MAIN_LAYOUT_MARK once per page, at the start of the first frame after the layout's first
 * commit: the frame that paints it.
 */
export function useMainLayoutMark() {
  useLayoutEffect(() => {
    if (marked || typeof requestAnimationFrame !== "function" || typeof performance?.mark !== "function") return;
    marked = true;
    requestAnimationFrame(() => performance.mark(MAIN_LAYOUT_MARK));
  }, []);
}
