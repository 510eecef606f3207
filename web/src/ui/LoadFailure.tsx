// What a page shows in place of what it could not load from the cloud: the page's own sentence (or the
// server's words, when it gave any), a way to try again, and whether it loads again by itself.

import { useLayoutEffect, useRef } from "react";
import { apiErrorMessage } from "../api/errors";
import type { PageLoad } from "../api/loadRetry";
import { Button } from "./Button";

export const TRY_AGAIN_TEXT = "Try again";
export const TRYING_AGAIN_TEXT = "Trying again…";
export const LOADS_BY_ITSELF_TEXT = "It loads by itself once the cloud server answers again.";

export interface LoadFailureProps {
  load: PageLoad;
  /** The page's sentence for the failure, e.g. "Could not load the collections." */
  sentence: string;
  /** The class of the sentence's line; the page's error style by default. */
  className?: string;
}

/** The failure of a page's load (`usePageLoad`), shown in place of what could not be loaded. */
export function LoadFailure({ load, sentence, className = "workspace-error" }: LoadFailureProps) {
  const { automatic, tryAgain } = load;
  const block = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  // The button does nothing while a try is on its way, so it is disabled then; the keyboard's place
  // stays in the block meanwhile, and goes back to the button once it may be pressed again.
  const keyboardHere = useRef(false);
  useLayoutEffect(() => {
    if (!keyboardHere.current) return;
    if (load.fetching && document.activeElement !== block.current) block.current?.focus();
    else if (!load.fetching && document.activeElement === block.current) button.current?.focus();
  }, [load.fetching]);
  return (
    <div
      className="load-failure"
      ref={block}
      tabIndex={-1}
      onFocus={() => (keyboardHere.current = true)}
      onBlur={(event) => {
        if (!block.current?.contains(event.relatedTarget as Node | null)) keyboardHere.current = false;
      }}
    >
      <p className={className} role="alert">
        {apiErrorMessage(load.error, sentence)}
      </p>
      {automatic ? <p className="workspace-note">{LOADS_BY_ITSELF_TEXT}</p> : null}
      <Button ref={button} disabled={load.fetching} onClick={tryAgain}>
        {load.fetching ? TRYING_AGAIN_TEXT : TRY_AGAIN_TEXT}
      </Button>
    </div>
  );
}
