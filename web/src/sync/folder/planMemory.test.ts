// @vitest-environment node
// What a link's plans keep goes with the link: after a collection of 20,000 requests is planned and unlinked,
// the page holds what it held with the small collection alone, within a few MB.
import v8 from "node:v8";
import vm from "node:vm";
import { describe, expect, it } from "vitest";

import { planFolderSync } from "../engine/plan";
import type { SyncRemote } from "../engine/remote";
import { writeSyncFiles } from "../format/files";
import { toSyncSnapshot } from "../format/snapshot";
import type { CollectionState } from "../format/types";
import { dropUnlistedStates, localLinkStateKey, newLocalLinkState, type LocalLinkState, type LoopLink } from "./folderLoop";

v8.setFlagsFromString("--expose-gc");
const collectGarbage = vm.runInNewContext("gc") as () => void;

// The heap in use once the collector has run (twice: what the first run freed may free more).
function heapInUse(): number {
  collectGarbage();
  collectGarbage();
  return process.memoryUsage().heapUsed;
}

const megabytes = (bytes: number) => bytes / 2 ** 20;

function collection(id: string, requests: number): CollectionState {
  return {
    collection: { id, name: `Collection ${id}`, description: "", settingsJson: "" },
    folders: Array.from({ length: 20 }, (_, i) => ({ id: `${id}-f${i}`, name: `Folder ${i}`, sortOrder: i, settingsJson: "" })),
    requests: Array.from({ length: requests }, (_, i) => ({
      id: `${id}-r${i}`,
      name: `Request ${i}`,
      folderId: `${id}-f${i % 20}`,
      protocol: 1,
      method: "GET",
      url: `{{baseUrl}}/orders/${i}`,
      body: i % 3 === 0 ? `{\n  "order": ${i}\n}\n` : "",
      sortOrder: i,
      settingsJson: JSON.stringify({ http: { headers: [{ key: "Accept", value: "application/json" }], timeoutMs: 30000 } }),
    })),
  };
}

// A linked place in step with the app (its head is the last synced revision), with one request edited in
// the app since, as the folder loop finds a link whose app data changed.
function linkedPlace(local: CollectionState): { local: CollectionState; remote: SyncRemote } {
  const files = Object.entries(writeSyncFiles(toSyncSnapshot(local)).files);
  const head = () => ({
    revision: "base",
    author: "",
    time: "",
    message: "",
    files: files.map(([path, content]) => ({ path, content: ` ${content}`.slice(1), blobSha: path, omitted: false })),
  });
  const edited = { ...local, requests: [{ ...local.requests[0], url: "{{baseUrl}}/edited" }, ...local.requests.slice(1)] };
  return {
    local: edited,
    remote: { read: async () => head(), commit: async () => ({ revision: "next" }), markSynced: async () => undefined },
  };
}

function loopLink(id: string): LoopLink {
  return {
    id, organizationId: "o1", workspaceId: "w1", collectionId: id, provider: "local", repoOwner: "device", repoName: `/folders/${id}`,
    basePath: "", baseRevision: "base", remoteRevision: "", behind: false, localAutoPush: true, includeEnvironments: false,
    environmentGroupIds: [], syncedEnvironmentGroupIds: [],
  };
}

describe("what the plans of a link keep", () => {
  it("is given back when the link goes", { timeout: 300_000 }, async () => {
    // The loop's states of its links, each with the memo its plans keep.
    const states = new Map<string, LocalLinkState>();
    const stateOf = (link: LoopLink) => {
      const key = localLinkStateKey(link);
      if (!states.has(key)) states.set(key, newLocalLinkState());
      return states.get(key) as LocalLinkState;
    };
    const plans = async (link: LoopLink, place: ReturnType<typeof linkedPlace>) => {
      for (let i = 0; i < 3; i++) {
        const plan = await planFolderSync({ ...place, baseRevision: "base", memo: stateOf(link).memo });
        expect(plan.upserts).toHaveLength(1);
      }
    };

    const small = loopLink("small");
    const smallPlace = linkedPlace(collection("small", 200));
    await plans(small, smallPlace);
    const alone = heapInUse();

    // The big collection linked and planned: what its plans keep stays with its link while it is linked.
    await plans(loopLink("big"), linkedPlace(collection("big", 20_000)));
    const linked = megabytes(heapInUse() - alone);
    expect(linked).toBeGreaterThan(20);

    // Unlinked: its state goes, and with it all its plans kept.
    dropUnlistedStates(states, [small]);
    await plans(small, smallPlace);
    const unlinked = megabytes(heapInUse() - alone);
    expect(unlinked, `${linked.toFixed(1)} MB more while linked`).toBeLessThan(4);
  });
});
