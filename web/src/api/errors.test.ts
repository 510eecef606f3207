import { describe, expect, test } from "vitest";
import { Code, ConnectError } from "@connectrpc/connect";
import { ErrorDetailSchema } from "../gen/errors/v1/errors_pb";
import { apiErrorMessage, cloudErrorAppCode } from "./errors";

const withDetail = (msg: string, code = "") =>
  new ConnectError("raw text", Code.Aborted, { "Kavro-Error-Code": "FROM_HEADER" }, [
    { desc: ErrorDetailSchema, value: { msg, code, grpcStatus: "aborted" } },
  ]);

describe("apiErrorMessage", () => {
  test.each([
    ["cloud error with a detail", withDetail("Someone else saved it."), undefined, "Someone else saved it."],
    ["cloud error with an empty detail message", withDetail(""), undefined, "raw text"],
    ["cloud error without a detail: message without the status prefix", new ConnectError("gone", Code.NotFound), undefined, "gone"],
    ["cloud error without any text", new ConnectError("", Code.Internal), "Could not save.", "Could not save."],
    // The web engine's words for a fetch that got no answer, as the client wraps them.
    ["the cloud not reached", ConnectError.from(new TypeError("Load failed")), "Could not load the collections.", "Could not load the collections."],
    ["the cloud not reached, no fallback given", ConnectError.from(new TypeError("Failed to fetch")), undefined, "Unexpected error."],
    ["a cloud error of the server's, passed on by a call", ConnectError.from(new ConnectError("gone", Code.NotFound)), "x", "gone"],
    ["plain error", new Error("boom"), undefined, "boom"],
    ["plain error without a message", new Error(""), "Could not load.", "Could not load."],
    ["plain text rejection", "host said no", undefined, "host said no"],
    ["nothing", undefined, undefined, "Unexpected error."],
    ["an object that is not an error", { message: "not trusted" }, undefined, "Unexpected error."],
  ])("%s", (_name, error, fallback, expected) => {
    expect(apiErrorMessage(error, fallback)).toBe(expected);
  });
});

test("the application error code comes from the detail, else from the response header", () => {
  expect(cloudErrorAppCode(withDetail("x", "VERSION_CONFLICT"))).toBe("VERSION_CONFLICT");
  expect(cloudErrorAppCode(withDetail("x"))).toBe("FROM_HEADER");
  expect(cloudErrorAppCode(new Error("x"))).toBe("");
});
