import { Code, ConnectError, type Interceptor, type Transport } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-web";

/** The program's version, put in by the build (vite.config.ts) from the project version. */
declare const __OMBRELAN_VERSION__: string;

/** Version of this client, sent by the desktop app. */
export const CLIENT_VERSION: string = __OMBRELAN_VERSION__;

export const CLIENT_HEADER = "Kavro-Client";
export const CLIENT_VERSION_HEADER = "Kavro-Client-Version";

export type ClientKind = "desktop" | "web";

export interface ApiTransportOptions {
  /** The API base address, without a trailing slash. */
  baseUrl: string;
  /** Whether the page runs in the desktop shell; asked at every call. */
  desktop: () => boolean;
  /** The session's access token, or nothing when signed out; asked at every call. */
  accessToken: () => string | null | undefined;
  /** Called when the server says the session is no longer valid. */
  onUnauthenticated?: () => void;
  fetch?: typeof globalThis.fetch;
}

/** Adds the session's token and the client headers to every call. */
export function clientHeadersInterceptor(options: Pick<ApiTransportOptions, "desktop" | "accessToken">): Interceptor {
  return (next) => async (request) => {
    const token = options.accessToken();
    if (token) request.header.set("Authorization", `Bearer ${token}`);
    if (options.desktop()) {
      request.header.set(CLIENT_HEADER, "desktop");
      request.header.set(CLIENT_VERSION_HEADER, CLIENT_VERSION);
    } else {
      request.header.set(CLIENT_HEADER, "web");
    }
    return next(request);
  };
}

/** Reports an "unauthenticated" answer (the session is over) and passes the error on unchanged. */
export function unauthenticatedInterceptor(onUnauthenticated: () => void): Interceptor {
  return (next) => async (request) => {
    try {
      return await next(request);
    } catch (error) {
      if (error instanceof ConnectError && error.code === Code.Unauthenticated) onUnauthenticated();
      throw error;
    }
  };
}

/** A Connect transport to the cloud server: binary protobuf, the session's token, the client headers. */
export function createApiTransport(options: ApiTransportOptions): Transport {
  const interceptors: Interceptor[] = [clientHeadersInterceptor(options)];
  if (options.onUnauthenticated) interceptors.push(unauthenticatedInterceptor(options.onUnauthenticated));
  return createConnectTransport({
    baseUrl: options.baseUrl,
    useBinaryFormat: true,
    interceptors,
    // Bound late so that a fetch replaced after start-up (tests, polyfills) is the one used.
    fetch: options.fetch ?? ((input, init) => globalThis.fetch(input, init)),
  });
}
