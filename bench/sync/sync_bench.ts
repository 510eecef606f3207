// Time of one sync plan (the engine every kind of link shares, as the folder loop and the sync dialog make
// it) at 1,000, 5,000 and 10,000 requests in 50 folders, one request changed in the app since the last
// sync; the remote is kept in memory. Beside it, the YAML library reading the same files once: the floor
// under any plan that has to read them. The first plan meets empty caches; the next ones are what the
// folder loop meets every few seconds. CPU time is given too, as wall time follows the machine's load.
// Printed, never asserted.
import { parse } from "yaml";

import { writeSyncFiles } from "../../web/src/sync/format/files";
import { planFolderSync } from "../../web/src/sync/engine/plan";
import type { SyncRemote, SyncRemoteHead } from "../../web/src/sync/engine/remote";
import { toSyncSnapshot } from "../../web/src/sync/format/snapshot";
import type { CollectionState, SyncFileSet } from "../../web/src/sync/format/types";

const folderCount = 50;

// The linked place in memory: its head and the base revision hold the same files (the last sync).
function memoryRemote(files: SyncFileSet): SyncRemote {
  const head = (revision: string): SyncRemoteHead => ({
    revision,
    author: "",
    time: "",
    message: "",
    files: Object.entries(files).map(([path, content]) => ({ path, content, blobSha: path, omitted: false })),
  });
  return {
    read: async (revision) => head(revision === "" ? "head" : revision),
    commit: async () => ({ revision: "next" }),
    markSynced: async () => undefined,
  };
}

function collection(requests: number): CollectionState {
  const folders = Array.from({ length: folderCount }, (_, i) => ({
    id: `f${i}`,
    name: `Folder ${i}`,
    sortOrder: i,
    settingsJson: i % 5 === 0 ? JSON.stringify({ auth: { type: "bearer", bearerToken: "{{token}}" } }) : "",
  }));
  return {
    collection: { id: "c1", name: "Shop API", description: "Orders, carts and customers.", settingsJson: "" },
    folders,
    requests: Array.from({ length: requests }, (_, i) => ({
      id: `r${i}`,
      name: `Request ${i}`,
      folderId: `f${i % folderCount}`,
      protocol: 1,
      method: i % 3 === 0 ? "POST" : "GET",
      url: `{{baseUrl}}/orders/${i}?expand=items&of=${requests}`,
      body: i % 3 === 0 ? `{\n  "order": ${i},\n  "note": "line one"\n}\n` : "",
      docsMarkdown: i % 7 === 0 ? `# Request ${i}\n\nReturns the order.\n` : "",
      sortOrder: i,
      settingsJson: JSON.stringify({
        http: { headers: [{ key: "Accept", value: "application/json", enabled: true }], timeoutMs: 30000 },
      }),
    })),
  };
}

interface Timing {
  wall: number;
  cpu: number;
}

async function timed(run: () => Promise<unknown>): Promise<Timing> {
  const start = performance.now();
  const cpu = process.cpuUsage();
  await run();
  const used = process.cpuUsage(cpu);
  return { wall: performance.now() - start, cpu: (used.user + used.system) / 1000 };
}

const median = (values: Timing[]) => [...values].sort((a, b) => a.wall - b.wall)[Math.floor(values.length / 2)];
const ms = (value: number, width: number) => value.toFixed(0).padStart(width);

async function main(): Promise<void> {
  console.log("requests  first plan ms (cpu)  plan ms (cpu), median of 5  YAML read of the files ms (cpu)  plan / read");
  for (const requests of [1000, 5000, 10000]) {
    const local = collection(requests);
    const { files } = writeSyncFiles(toSyncSnapshot(local));
    const remote = memoryRemote(files);
    // One request changed in the app since the last sync, as when the loop pushes an edit.
    local.requests[0] = { ...local.requests[0], url: "{{baseUrl}}/orders/0?expand=all" };
    const plan = () => planFolderSync({ local, baseRevision: "base", remote });
    const first = await timed(plan);
    const runs: number[] = [];
    for (let i = 0; i < 5; i++) runs.push(await timed(plan));
    const read = await timed(async () => {
      for (const content of Object.values(files)) parse(content);
    });
    const steady = median(runs);
    console.log(
      `${String(requests).padStart(8)}  ${ms(first.wall, 13)} (${ms(first.cpu, 5)})  ${ms(steady.wall, 19)} (${ms(steady.cpu, 5)})` +
        `  ${ms(read.wall, 24)} (${ms(read.cpu, 5)})  ${(steady.cpu / read.cpu).toFixed(2).padStart(11)}`,
    );
  }
}

await main();
