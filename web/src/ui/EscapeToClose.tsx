import { useEffect, useRef } from "react";

interface Entry {
  close: () => void;
}

// Mounted and enabled entries, oldest first; Escape goes to the newest only, so one key press
// closes one layer (the dialog opened last) and leaves the ones below it open.
const stack: Entry[] = [];

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== "Escape" || event.defaultPrevented || stack.length === 0) return;
  event.preventDefault();
  stack[stack.length - 1].close();
}

export interface EscapeToCloseProps {
  onClose: () => void;
  enabled?: boolean;
}

/** Renders nothing; while mounted and enabled, Escape calls `onClose` (the one mounted last first). */
export function EscapeToClose({ onClose, enabled = true }: EscapeToCloseProps) {
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    if (!enabled) return;
    const entry: Entry = { close: () => latest.current() };
    stack.push(entry);
    if (stack.length === 1) window.addEventListener("keydown", onKeyDown);
    return () => {
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      if (stack.length === 0) window.removeEventListener("keydown", onKeyDown);
    };
  }, [enabled]);
  return null;
}
