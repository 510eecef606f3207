// @vitest-environment node
import { describe, expect, it } from "vitest";

import {
  localFolderHealthLabel,
  sortSyncHealth,
  summarizeSyncHealth,
  syncHealthBadgeOf,
  syncHealthLabel,
  syncHealthStatusOf,
  syncHealthText,
  syncLinkPlace,
  withMissingFolders,
  type HealthEntry,
  type HealthLink,
} from "./health";

const synced: HealthLink = {
  provider: "github",
  repoOwner: "acme",
  repoName: "api",
  branch: "main",
  basePath: "",
  baseRevision: "abc",
  behind: false,
  webhookEnabled: true,
  scheduleMinutes: 0,
  scheduleLastError: "",
  scheduleFailing: false,
  configState: "valid",
  pullRequestBranch: "",
  localDeviceName: "",
};

const entry = (link: Partial<HealthLink> | null, extra: Partial<HealthEntry> = {}): HealthEntry => ({
  link: link === null ? undefined : { ...synced, ...link },
  collectionName: "Shop",
  openConflicts: 0,
  ...extra,
});

describe("health status of a link", () => {
  it.each([
    ["a folder missing on this computer beats everything", entry({ provider: "local", behind: true }, { folderMissing: "gone" }), "missing"],
    ["a failing schedule beats the server's other states", entry({ scheduleMinutes: 5, scheduleFailing: true, scheduleLastError: "x", configState: "invalid" }), "failing"],
    ["a failing flag without a schedule counts for nothing", entry({ scheduleMinutes: 0, scheduleFailing: true, scheduleLastError: "x" }), "ok"],
    ["last scheduled check failed", entry({ scheduleMinutes: 5, scheduleLastError: "boom" }), "error"],
    ["invalid settings file", entry({ configState: "invalid", behind: true }), "config"],
    ["conflicts win over never synced", entry({ baseRevision: "" }, { openConflicts: 2 }), "conflicts"],
    ["behind", entry({ behind: true }), "behind"],
    ["never synced", entry({ baseRevision: "" }), "never"],
    ["no link at all", entry(null), "never"],
    ["repository without schedule or webhook", entry({ webhookEnabled: false }), "manual"],
    ["folder link in the same state", entry({ provider: "local", webhookEnabled: false }), "ok"],
    ["repository with a schedule", entry({ webhookEnabled: false, scheduleMinutes: 60 }), "ok"],
  ])("%s", (_name, e, status) => {
    expect(syncHealthStatusOf(e)).toBe(status);
  });

  it("labels a folder link that is behind in its own words", () => {
    expect(syncHealthLabel("behind", { provider: "local" })).toBe("Folder changed, pull to update");
    expect(syncHealthLabel("behind", { provider: "gitlab" })).toBe("New commits to pull");
    expect(syncHealthLabel("manual")).toBe("Not watched");
  });
});

describe("summary of a workspace's links", () => {
  it("counts every status, pull requests and channels, and picks the level", () => {
    const s = summarizeSyncHealth(
      [entry({ behind: true, pullRequestBranch: "ombrelan/x" }), entry({ configState: "invalid" }), entry({})],
      [{ name: "ops" }],
    );
    expect(s.total).toBe(3);
    expect(s.counts).toEqual({ missing: 0, failing: 0, error: 0, config: 1, conflicts: 0, behind: 1, never: 0, manual: 0, ok: 1 });
    expect(s.pullRequests).toBe(1);
    expect(s).toMatchObject({ failingChannels: 1, attention: 2, level: "attention" });
  });

  it.each([
    ["no links", [], 0, "No linked collections."],
    ["one in sync", [entry({})], 0, "1 linked collection, nothing needs attention."],
    ["two in sync", [entry({}), entry({})], 0, "2 linked collections, nothing needs attention."],
    ["one behind", [entry({ behind: true })], 0, "1 collection has new commits to pull."],
    [
      "attention, channel and behind",
      [entry({ configState: "invalid" }), entry({}, { openConflicts: 1 }), entry({ behind: true }), entry({ behind: true })],
      1,
      "2 linked collections need attention, 1 notification channel does not deliver, 2 collections have new commits to pull.",
    ],
    ["channels only", [entry({})], 2, "2 notification channels do not deliver."],
  ])("%s", (_name, entries, channels, text) => {
    expect(syncHealthText(summarizeSyncHealth(entries as HealthEntry[], channels as number))).toBe(text);
  });

  it("gives the badge only when something needs the user", () => {
    expect(syncHealthBadgeOf([entry({}), entry({ webhookEnabled: false })], [])).toBeNull();
    expect(syncHealthBadgeOf([entry({ behind: true })], [])).toEqual({
      level: "behind",
      title: "Git sync: 1 collection has new commits to pull. See Settings, Sync.",
    });
    // A folder this computer found missing needs the user although the server's answer has it in step.
    const folders = [{ ...entry({ provider: "local" }), link: { ...synced, provider: "local", id: "l1" } }];
    expect(syncHealthBadgeOf(withMissingFolders(folders, { l2: "gone" }), [])).toBeNull();
    expect(syncHealthBadgeOf(withMissingFolders(folders, { l1: "gone" }), [])).toEqual({
      level: "attention",
      title: "Git sync: 1 linked collection needs attention. See Settings, Sync.",
    });
    expect(syncHealthBadgeOf([entry({ configState: "invalid" }), entry({ scheduleMinutes: 5, scheduleLastError: "x" })], [{}])).toEqual({
      level: "attention",
      title: "Git sync: 2 linked collections need attention, 1 notification channel does not deliver. See Settings, Sync.",
    });
  });
});

describe("order and place of links", () => {
  it("sorts by urgency, then by name", () => {
    const sorted = sortSyncHealth([
      entry({}, { collectionName: "beta" }),
      entry({ behind: true }, { collectionName: "Zed" }),
      entry({}, { collectionName: "Alpha" }),
      entry({ configState: "invalid" }, { collectionName: "Omega" }),
    ]);
    expect(sorted.map((e) => e.collectionName)).toEqual(["Omega", "Zed", "Alpha", "beta"]);
  });

  it.each([
    [{ provider: "local", repoName: "/home/ann/api", basePath: "shop", localDeviceName: "ann-laptop" }, "Folder /home/ann/api/shop on ann-laptop"],
    [{ provider: "local", repoName: "C:\\work\\api", basePath: "", localDeviceName: "" }, "Folder C:\\work\\api"],
    [{ provider: "local", repoName: "C:\\work", basePath: "a/b", localDeviceName: "" }, "Folder C:\\work\\a/b"],
    [{ provider: "s3", repoName: "bucket-1", basePath: "team" }, "Bucket bucket-1 / team"],
    [{ provider: "github", basePath: "" }, "acme/api (main)"],
    [{ provider: "gitlab", basePath: "collections/shop" }, "acme/api (main) / collections/shop"],
  ])("place of %o", (link, place) => {
    expect(syncLinkPlace(entry(link))).toBe(place);
  });

  it("has no folder label for a repository link", () => {
    expect(localFolderHealthLabel({ ...synced })).toBe("");
  });
});
