// The state of a folder link in the sync dialog.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";

import type { FolderSyncIo } from "./folderIo";
import { useLocalFolderLink, type FolderLinkRef } from "./localFolderLink";
import { memoryFolder } from "../testing/testFolder";

const device = "0b6c3f1e-8a4d-4c8e-9f00-1234567890ab";
const link: FolderLinkRef = { id: "l1", provider: "local", repoOwner: device, repoName: "/home/ann/api", basePath: "shop", localDeviceName: "ann-laptop" };

function render(l: FolderLinkRef | null, desktop: boolean, io: FolderSyncIo, deviceName = async () => "ann-laptop") {
  const queryClient = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>;
  return renderHook(() => useLocalFolderLink(l, { desktop: () => desktop, ioFor: () => io, deviceName }), { wrapper }).result;
}

describe("state of a folder link", () => {
  const owned = memoryFolder({ ".ombrelan/local/device": `${device}\n` });

  it("is none without a folder link, and read-only outside the desktop app", () => {
    expect(render(null, true, owned).current).toEqual({ state: "none" });
    expect(render({ ...link, provider: "github" }, true, owned).current).toEqual({ state: "none" });
    expect(render({ ...link, localDeviceName: "" }, false, owned).current).toEqual({
      state: "elsewhere",
      reason:
        "This collection is synced with the folder /home/ann/api/shop on another computer. Folders are synced by the desktop app, the CLI and the IDE plugins on that computer; here you can see the link and its history.",
    });
  });

  it("is checked, then ready, in the folder that carries the link's device id", async () => {
    const result = render(link, true, owned);
    expect(result.current).toEqual({ state: "checking" });
    await waitFor(() => expect(result.current).toEqual({ state: "ready", io: owned }));
  });

  it.each([
    [
      "another computer's folder",
      memoryFolder({ ".ombrelan/local/device": "11111111-2222-3333-4444-555555555555\n" }),
      "This collection is synced with the folder /home/ann/api/shop on ann-laptop. It is not on this computer (or the folder was moved or copied): pull and push it there, or unlink and link the folder again here.",
    ],
    [
      "a folder that cannot be read",
      { ...owned, read: () => Promise.reject(new Error("The folder must be a full path.")) },
      "The folder /home/ann/api cannot be read: The folder must be a full path.",
    ],
  ])("names the reason for %s", async (_name, io, reason) => {
    const result = render(link, true, io);
    await waitFor(() => expect(result.current).toEqual({ state: "elsewhere", reason }));
  });

  it.each([
    ["gone from this computer", "ann-laptop", {}, "missing"],
    ["of another computer, its path not here", "bob-desktop", {}, "elsewhere"],
    ["that keeps the collection's sync state", "ann-laptop", { ".ombrelan/local/c1.json": '{"revision":"r1","files":{}}\n' }, "elsewhere"],
    ["that holds the collection", "ann-laptop", { "shop/ombrelan.yaml": "name: Shop\n" }, "elsewhere"],
  ])("tells a synced folder %s without a device file", async (_name, computer, files, state) => {
    const synced = { ...link, collectionId: "c1", baseRevision: "r1" };
    const result = render(synced, true, memoryFolder(files), async () => computer);
    await waitFor(() => expect(result.current.state).toBe(state));
    if (state === "missing") {
      expect(result.current).toEqual({
        state: "missing",
        reason:
          "The linked folder is missing: the collection was expected in /home/ann/api/shop, but neither its files nor its sync state are there. " +
          "Connect the drive it is on, choose the folder again if it was moved or renamed, or unlink the collection.",
      });
    }
  });
});
