import { Code, ConnectError } from "@connectrpc/connect";
import { ErrorDetailSchema, type ErrorDetail } from "../gen/errors/v1/errors_pb";

export { Code as CloudErrorCode };

/** Response header that may carry the application error code when the detail has none. */
export const ERROR_CODE_HEADER = "Kavro-Error-Code";

export const DEFAULT_ERROR_TEXT = "Unexpected error.";

/** True for an error of a cloud call (a Connect error), optionally of the given status code. */
export function isCloudError(error: unknown, code?: Code): error is ConnectError {
  return error instanceof ConnectError && (code === undefined || error.code === code);
}

/** The server's error detail attached to a cloud error, when there is one. */
export function cloudErrorDetail(error: unknown): ErrorDetail | undefined {
  if (!(error instanceof ConnectError)) return undefined;
  return error.findDetails(ErrorDetailSchema)[0];
}

/** The application error code of a cloud error: the detail's code, else the response header's;
 * empty when neither is given. */
export function cloudErrorAppCode(error: unknown): string {
  if (!(error instanceof ConnectError)) return "";
  const fromDetail = cloudErrorDetail(error)?.code ?? "";
  if (fromDetail) return fromDetail;
  return error.metadata.get(ERROR_CODE_HEADER) ?? "";
}

/**
 * True for a cloud call that got no answer of the server: the request never reached it or no answer
 * came back (refused, cut, unreadable). The client wraps that failure of the web engine's with the
 * engine's own words ("Load failed", "Failed to fetch"), which are not the program's.
 */
export function isCloudUnreached(error: unknown): boolean {
  return error instanceof ConnectError && error.cause instanceof Error && !(error.cause instanceof ConnectError);
}

/**
 * The text to show for a failure: for a cloud error the server's detail message, else the error's
 * own message without the status prefix, or the fallback when the server was not reached; for any
 * other error its message; for a rejection with a plain text that text; otherwise (or when the text
 * found is empty) the fallback.
 */
export function apiErrorMessage(error: unknown, fallback: string = DEFAULT_ERROR_TEXT): string {
  if (error instanceof ConnectError) {
    const detail = cloudErrorDetail(error)?.msg ?? "";
    return detail || (isCloudUnreached(error) ? "" : error.rawMessage) || fallback;
  }
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === "string") return error || fallback;
  return fallback;
}
