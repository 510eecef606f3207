import { expect, test } from "vitest";
import { HOSTED_API_BASE_URL, readApiBaseUrl, SERVER_URL_KEY } from "./baseUrl";

const storage = (value: string | null) => ({ getItem: (key: string) => (key === SERVER_URL_KEY ? value : null) });

test.each([
  ["desktop, self-hosted address", true, "https://cloud.example.test/", "https://cloud.example.test"],
  ["desktop, address with a path", true, " http://10.0.0.5:8080/api// ", "http://10.0.0.5:8080/api"],
  ["desktop, nothing stored", true, null, HOSTED_API_BASE_URL],
  ["desktop, blank", true, "  ", HOSTED_API_BASE_URL],
  ["desktop, not a URL", true, "cloud.example.test", HOSTED_API_BASE_URL],
  ["desktop, other scheme", true, "file:///etc/passwd", HOSTED_API_BASE_URL],
  ["web ignores the desktop setting", false, "https://cloud.example.test", HOSTED_API_BASE_URL],
])("%s", (_name, desktop, stored, expected) => {
  expect(readApiBaseUrl(desktop, storage(stored))).toBe(expected);
});

test("unreadable storage falls back to the hosted address", () => {
  const broken = { getItem: () => { throw new Error("denied"); } };
  expect(readApiBaseUrl(true, broken)).toBe(HOSTED_API_BASE_URL);
});
