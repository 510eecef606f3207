import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { Code, ConnectError } from "@connectrpc/connect";
import type { SyncHistoryEvent } from "./dialogServices";
import { SyncHistorySection } from "./SyncHistorySection";
import { renderWithServices, testLink, testScope } from "../testing/dialogTestServices";

afterEach(cleanup);

const event = (n: number): SyncHistoryEvent => ({
  id: `e${n}`,
  kind: "push",
  actorName: "Ann",
  botAccountLogin: n === 0 ? "acme-bot" : "",
  place: "main",
  revision: n === 0 ? "0123456789abcdef" : "",
  message: `m${n}`,
  changes: 1,
  automatic: false,
  createdAt: "",
});

test("45 events load in pages of 20, 20 and 5", async () => {
  const all = Array.from({ length: 45 }, (_, n) => event(n));
  const asked: unknown[] = [];
  const client = {
    listSyncHistory: async (request: { limit: number; before: string }) => {
      asked.push(request);
      const start = request.before === "" ? 0 : Number(request.before);
      const events = all.slice(start, start + request.limit);
      return { events, nextBefore: start + request.limit < all.length ? String(start + request.limit) : "" };
    },
  };
  renderWithServices(<SyncHistorySection link={testLink()} scope={testScope} />, { client });
  expect(asked).toEqual([]);
  fireEvent.click(screen.getByRole("button", { name: "Sync history" }));
  await screen.findByText("m19");
  const first = screen.getAllByRole("listitem")[0];
  expect(first.textContent).toContain("Ann pushed 1 file through acme-bot");
  expect(screen.getByText("0123456").getAttribute("title")).toBe("0123456789abcdef");
  expect(first.getAttribute("title")).toBe("main");
  fireEvent.click(screen.getByRole("button", { name: "Show older" }));
  await screen.findByText("m39");
  fireEvent.click(screen.getByRole("button", { name: "Show older" }));
  await screen.findByText("m44");
  expect(screen.getAllByRole("listitem")).toHaveLength(45);
  expect(screen.queryByRole("button", { name: "Show older" })).toBeNull();
  expect(asked).toEqual([
    { collectionId: "c1", limit: 20, before: "" },
    { collectionId: "c1", limit: 20, before: "20" },
    { collectionId: "c1", limit: 20, before: "40" },
  ]);
});

test.each([
  [Code.PermissionDenied, false],
  [Code.Unimplemented, false],
  [Code.Internal, true],
])("a failure with code %s leaves the section shown: %s", async (code, shown) => {
  const client = { listSyncHistory: () => Promise.reject(new ConnectError("no", code)) };
  renderWithServices(<SyncHistorySection link={testLink()} scope={testScope} />, { client });
  fireEvent.click(screen.getByRole("button", { name: "Sync history" }));
  if (shown) {
    await screen.findByText("Could not load the sync history.");
  } else {
    await waitFor(() => expect(screen.queryByText("Who pushed and pulled, and when.")).toBeNull());
  }
});

test("an empty history says so", async () => {
  const client = { listSyncHistory: async () => ({ events: [], nextBefore: "" }) };
  renderWithServices(<SyncHistorySection link={testLink()} scope={testScope} />, { client });
  fireEvent.click(screen.getByRole("button", { name: "Sync history" }));
  await screen.findByText("Nothing yet. Pushes, pulls and conflicts will be listed here.");
});
