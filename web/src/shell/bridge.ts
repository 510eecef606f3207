import type { Callbacks, Invoke, Listen } from "./types";

/**
 * The object the desktop shell puts on the page's window (top frame of the app's own pages only).
 * It carries calls to the host and calls back into the page for events and channel messages.
 */
export interface ShellBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, payload: unknown): void;
}

declare global {
  interface Window {
    __OMBRELAN__?: ShellBridge;
  }
}

/** The rejection text of a call made outside the desktop shell. */
export const SHELL_UNAVAILABLE = "The desktop shell is not available";

function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__OMBRELAN__;
}

/** True when the page runs inside the desktop shell. Asked afresh at every call. */
export function isDesktopApp(): boolean {
  return shellBridge() !== undefined;
}

/** The same test as `isDesktopApp`, for the shell's own services (deep links, updater). */
export function isDesktopShell(): boolean {
  return shellBridge() !== undefined;
}

/**
 * Calls a host command (`execute_http`, …) or a shell service ("plugin:<service>|<command>").
 * Resolves with the JSON result (null when there is none); rejects with the host's error text, a
 * string.
 */
export const invoke: Invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(SHELL_UNAVAILABLE);
  return bridge.invoke(cmd, args) as Promise<T>;
};

/** Numbers the host can call back with (channel messages, events). */
export const callbacks: Callbacks = {
  register(callback) {
    const bridge = shellBridge();
    if (!bridge) throw new Error(SHELL_UNAVAILABLE);
    return bridge.transformCallback(callback);
  },
  release(id) {
    shellBridge()?.unregisterCallback(id);
  },
};

/** What the host's event service sends to a listener's callback. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

/**
 * Subscribes to a shell event through the event service: "plugin:event|listen" with the event's name
 * and a callback number resolves to the subscription's id; each event reaches the callback as a
 * `ShellEvent`. The returned function ends the subscription ("plugin:event|unlisten").
 */
export const listen: Listen = async <T>(event: string, handler: (payload: T) => void) => {
  const handlerId = callbacks.register((message) => handler((message as ShellEvent<T>).payload));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, handler: handlerId });
  } catch (error) {
    callbacks.release(handlerId);
    throw error;
  }
  return () => {
    callbacks.release(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
};
