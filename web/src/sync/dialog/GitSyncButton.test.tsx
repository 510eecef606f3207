import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { Code, ConnectError } from "@connectrpc/connect";
import type { SyncDialogLink } from "./link";
import { GitSyncButton, SyncDialogFrame } from "./GitSyncButton";
import { renderWithServices, testLink, testScope, type TestServices } from "../testing/dialogTestServices";

afterEach(() => {
  cleanup();
  window.history.replaceState(null, "", "/");
});

const props = { ...testScope, collectionName: "Shop API" };

function renderButton(stubs: TestServices, changed: string[] = []) {
  return renderWithServices(<GitSyncButton {...props} onChanged={() => changed.push("changed")} />, stubs);
}

test("a server without the sync service shows no button", async () => {
  const client = { getSyncLink: () => Promise.reject(new ConnectError("no", Code.Unimplemented)) };
  const { container } = renderButton({ client });
  await waitFor(() => expect(container.innerHTML).toBe(""));
});

test("?sync=1 opens the dialog once and leaves the rest of the address", async () => {
  window.history.replaceState(null, "", "/ws/w1/collections/c1?tab=docs&sync=1#top");
  const client = { getSyncLink: async () => ({}) };
  renderButton({ client });
  expect(window.location.pathname + window.location.search + window.location.hash).toBe("/ws/w1/collections/c1?tab=docs#top");
  expect(screen.getByRole("dialog", { name: "Sync with Git" })).toBeTruthy();
  await screen.findByText("Link chooser");
  // No tooltip over the open dialog; it is back once the dialog is closed.
  const button = screen.getByRole("button", { name: /Sync with Git/ });
  expect(button.title).toBe("");
  fireEvent.keyDown(window, { key: "Escape" });
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(button.title).toBe("Keep this collection in a Git repository, a storage bucket or a folder on this computer");
  cleanup();
  renderButton({ client });
  expect(screen.queryByRole("dialog")).toBeNull();
});

test.each([
  ["conflicts", true, []],
  ["pulled", false, ["changed"]],
] as const)("automatic pull ending in %s: dot %s", async (result, dot, changes) => {
  const link = testLink({ behind: true, autoPull: true, remoteRevision: "r9" });
  const pulls: string[] = [];
  let current: SyncDialogLink = link;
  const client = { getSyncLink: async () => ({ link: current }) };
  const engine = {
    pullAutomatically: async ({ link: pulled }: { link: SyncDialogLink }) => {
      pulls.push(pulled.remoteRevision);
      if (result === "pulled") current = testLink();
      return result;
    },
  };
  const changed: string[] = [];
  renderButton({ client, engine }, changed);
  await waitFor(() => expect(pulls).toEqual(["r9"]));
  const button = await screen.findByRole("button", { name: /Git sync/ });
  if (dot) {
    await screen.findByRole("status", { name: "New commits to pull" });
    expect(button.title).toBe("acme/api (main) has new commits. Open to review and pull them.");
  } else {
    await waitFor(() => expect(button.title).toBe("Synced with acme/api (main)"));
    expect(screen.queryByRole("status")).toBeNull();
  }
  expect(changed).toEqual(changes);
  expect(pulls).toEqual(["r9"]);
});

test("a folder link behind without automatic pull shows the dot at once", async () => {
  const link = testLink({ provider: "local", repoName: "/home/ann/api", basePath: "shop", behind: true });
  renderButton({ client: { getSyncLink: async () => ({ link }) } });
  await screen.findByRole("status", { name: "Changes in the folder to pull" });
  expect(screen.getByRole("button", { name: /Folder sync/ }).title).toBe(
    "The folder /home/ann/api/shop changed. Open to review and pull the changes.",
  );
});

test("the frame closes on Escape and on the backdrop, not on presses inside", () => {
  let closed = 0;
  renderWithServices(
    <SyncDialogFrame {...props} onChanged={() => {}} link={null} linkLoading={true} onClose={() => (closed += 1)} />,
  );
  expect(screen.getByText("Loading…")).toBeTruthy();
  fireEvent.click(screen.getByRole("dialog"));
  expect(closed).toBe(0);
  fireEvent.keyDown(window, { key: "Escape" });
  fireEvent.click(screen.getByRole("dialog").parentElement!);
  fireEvent.click(screen.getByRole("button", { name: "Close Git sync dialog" }));
  expect(closed).toBe(3);
});
