// Small snapshots for the sync tests.
//
// testing/: helpers for the sync tests (snapshots, a folder in memory). Only tests import them; they may
// import any sync folder.

import type { SyncEnvironment, SyncFolder, SyncRequest, SyncSnapshot } from "../format/types";

export function request(id: string, fields: Partial<SyncRequest> = {}): SyncRequest {
  return {
    id,
    name: `Request ${id}`,
    folderId: "",
    protocol: "HTTP",
    method: "GET",
    url: `https://example.test/${id}`,
    order: 0,
    body: "",
    docs: "",
    settings: {},
    ...fields,
  };
}

export function folder(id: string, fields: Partial<SyncFolder> = {}): SyncFolder {
  return { id, name: `Folder ${id}`, parentId: "", order: 0, settings: {}, ...fields };
}

export function environment(id: string, fields: Partial<SyncEnvironment> = {}): SyncEnvironment {
  return { id, name: `Env ${id}`, isDefault: false, variables: [], ...fields };
}

export function snapshot(fields: Partial<SyncSnapshot> = {}): SyncSnapshot {
  return {
    collection: { id: "c1", name: "Shop API", description: "", settings: {} },
    folders: [],
    requests: [],
    environments: [],
    ...fields,
  };
}

/** Numbers in [0, 1) from a fixed seed, the same sequence on every run. */
export function seededRandom(start: number): () => number {
  let seed = start;
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
