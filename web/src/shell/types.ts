/** Calls a host command or a shell service; rejects with the host's error text. */
export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Subscribes to a shell event; resolves to the function that ends the subscription. */
export type Listen = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

/** Makes a number the host can call back with (channel messages); the function is dropped with `release`. */
export interface Callbacks {
  register(callback: (message: unknown) => void): number;
  release(id: number): void;
}
