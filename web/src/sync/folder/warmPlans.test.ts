// @vitest-environment node
// Warm plans against fresh ones: two collections linked to two folders of one linked place, edited at random
// in the app and by hand, pushed and pulled. Every plan a link makes with its memo (as the folder loop and the
// dialog do) is compared whole with the plan made from the very same state without one. The seed changes from
// run to run; a failure names it, and OMBRELAN_SYNC_SEED=<seed> runs the same rounds again.
import { parse, stringify } from "yaml";
import { describe, expect, it } from "vitest";

import { folderRemote, type FolderRemoteClient } from "./folderRemote";
import { SyncPlanMemo } from "../format/planMemo";
import type { CollectionState, FolderRecord, RequestRecord, SyncResolutions, SyncStore } from "../format/types";
import { memoryFolder } from "../testing/testFolder";
import { seededRandom } from "../testing/testSnapshots";
import { planFolderSync, pullPlan, pushPlan, type SyncPlan } from "../engine/plan";

const seed = Number(process.env.OMBRELAN_SYNC_SEED) || Math.floor(Math.random() * 2 ** 31);
const rounds = 3000;
const maxRequests = 24;
const maxFolders = 8;
const device = "0b6c3f1e-8a4d-4c8e-9f00-1234567890ab";

// Values whose text or equality is at an edge: zeros of both signs, NaN and the infinities (null to the app),
// null, texts that read as other values.
const numbers = [0, -0, 1, -1, 2.5, 1e21, 1e-7];
const numberTexts = ["0", "-0", "-0.0", "0.0", "1", "-1", "2.5", ".nan", "1e21", ".inf", "-.inf", "1e400", "null"];
// Those a settings text of the app (JSON) can hold; "1e400" reads there as Infinity.
const jsonNumberTexts = numberTexts.filter((text) => !/^-?\./.test(text) && text !== "1e21");
const texts = ["Get user", "List", "yes", "0", "-0", "", "two\nlines\n", "a: b", "{{baseUrl}}/x", "café", "Get user"];

interface Link {
  collectionId: string;
  basePath: string;
  baseRevision: string;
  environments?: { syncedGroupIds: string[] };
  /** The link's memo, made anew when the link is made again. */
  memo: SyncPlanMemo;
}

/** One collection as the cloud keeps it, and the store that writes merged results into it. */
class App {
  state: CollectionState;

  constructor(id: string, withEnvironments: boolean) {
    this.state = {
      collection: { id, name: `Collection ${id}`, description: "", settingsJson: "" },
      folders: [],
      requests: [],
      ...(withEnvironments ? { environments: [] } : {}),
    };
  }

  /** What a load gives: new records of the same values, as every answer of the server. */
  load(): CollectionState {
    const { collection, folders, requests, environments } = this.state;
    return {
      collection: { ...collection },
      folders: folders.map((folder) => ({ ...folder })),
      requests: requests.map((request) => ({ ...request })),
      ...(environments
        ? { environments: environments.map((item) => ({ ...item, variables: item.variables.map((variable) => ({ ...variable })) })) }
        : {}),
    };
  }

  store(): SyncStore {
    const { state } = this;
    const put = <T extends { id: string }>(list: T[], item: T) => {
      const at = list.findIndex((known) => known.id === item.id);
      if (at >= 0) list[at] = item;
      else list.push(item);
    };
    return {
      updateCollection: async (fields) => {
        state.collection = { ...state.collection, ...fields };
      },
      createFolder: async ({ id, name, parentId, sortOrder }) => put(state.folders, { id, name, parentId, sortOrder }),
      updateFolder: async (fields) => put(state.folders, { ...fields }),
      deleteFolder: async (id) => {
        state.folders = state.folders.filter((folder) => folder.id !== id);
      },
      saveRequest: async (fields) => put(state.requests, { ...fields }),
      deleteRequest: async (id) => {
        state.requests = state.requests.filter((request) => request.id !== id);
      },
      saveEnvironment: async ({ id, name, isDefault, variables }) =>
        put(state.environments ?? [], { id, name, isDefault, groupId: "g1", variables }),
      deleteEnvironment: async (id) => {
        state.environments = (state.environments ?? []).filter((environment) => environment.id !== id);
      },
    };
  }
}

const client: FolderRemoteClient = {
  reportLocalSync: async () => ({}) as never,
  markSynced: async () => ({}) as never,
  reportSyncConflicts: async () => ({}) as never,
};

// A plan, or the error it ended with.
async function outcome(plan: () => Promise<SyncPlan>): Promise<{ plan?: SyncPlan; error?: string }> {
  try {
    return { plan: await plan() };
  } catch (error) {
    return { error: `${(error as Error).name}: ${(error as Error).message}` };
  }
}

function run(random: () => number) {
  const int = (n: number) => Math.floor(random() * n);
  const pick = <T,>(list: readonly T[]): T => list[int(list.length)];
  const chance = (p: number) => random() < p;

  const io = memoryFolder({ ".ombrelan/local/device": `${device}\n` });
  const apps = [new App("c1", false), new App("c2", true)];
  const links: Link[] = [
    { collectionId: "c1", basePath: "one", baseRevision: "", memo: new SyncPlanMemo() },
    { collectionId: "c2", basePath: "two", baseRevision: "", environments: { syncedGroupIds: ["g1"] }, memo: new SyncPlanMemo() },
  ];
  let serial = 0;

  const settingsText = (): string => {
    const roll = int(5);
    if (roll === 0) return "";
    if (roll === 1) return `{"http":{"timeoutMs":${pick(jsonNumberTexts)}}}`;
    if (roll === 2) return JSON.stringify({ http: { auth: { bearerToken: pick(["tok", "{{token}}", ""]) } } });
    if (roll === 3) return JSON.stringify({ http: { headers: [{ key: "Accept", value: pick(texts) }] }, n: pick(numbers) });
    return '{"auth":{"type":"bearer","bearerToken":"s3cret"}}';
  };

  function editApp(app: App): void {
    const { state } = app;
    const request = state.requests.length > 0 ? pick(state.requests) : undefined;
    const folder = state.folders.length > 0 ? pick(state.folders) : undefined;
    // Small collections, where every edit meets items and files an earlier edit touched.
    const full = state.requests.length >= maxRequests;
    switch (int(11)) {
      case 0:
      case 1: {
        if (full && request) {
          state.requests = state.requests.filter((item) => item !== request);
          break;
        }
        const added: RequestRecord = {
          id: `r${++serial}`,
          name: pick(texts),
          folderId: folder && chance(0.7) ? folder.id : "",
          protocol: pick([1, 2, "gRPC"]),
          method: pick(["GET", "POST", ""]),
          url: pick(texts),
          body: chance(0.3) ? pick(texts) : "",
          sortOrder: pick(numbers),
          settingsJson: settingsText(),
        };
        state.requests.push(added);
        break;
      }
      case 2:
        if (request) Object.assign(request, { [pick(["name", "url", "body", "method", "docsMarkdown"])]: pick(texts) });
        break;
      case 3:
        if (request) request.settingsJson = settingsText();
        break;
      case 4:
        if (request) request.sortOrder = pick(numbers);
        break;
      case 5:
        if (request) state.requests = state.requests.filter((item) => item !== request);
        break;
      case 6:
        if (request) request.folderId = folder && chance(0.8) ? folder.id : "";
        break;
      case 7: {
        if (state.folders.length >= maxFolders) break;
        const added: FolderRecord = {
          id: `f${++serial}`,
          name: pick(texts),
          parentId: folder && chance(0.5) ? folder.id : "",
          sortOrder: pick(numbers),
          settingsJson: chance(0.3) ? settingsText() : "",
        };
        state.folders.push(added);
        break;
      }
      case 8:
        if (folder) {
          if (chance(0.5)) folder.name = pick(texts);
          else folder.parentId = chance(0.5) ? "" : pick(state.folders).id;
        }
        break;
      case 9:
        if (folder && chance(0.5)) state.folders = state.folders.filter((item) => item !== folder);
        else state.collection = { ...state.collection, description: pick(texts), settingsJson: settingsText() };
        break;
      default:
        if (state.environments) {
          const environment = state.environments.length > 0 && chance(0.6) ? pick(state.environments) : undefined;
          if (environment) environment.variables.push({ key: pick(["a", "b", "token"]), value: pick(texts), isSecret: chance(0.3) });
          else state.environments.push({ id: `e${++serial}`, name: pick(["Dev", "Prod", ""]), groupId: "g1", variables: [] });
        }
    }
  }

  // Hand edits: another writer's YAML, comments, CRLF line ends, numbers of every sign, files added without
  // an id, copied with theirs, removed, broken and mended.
  function editByHand(link: Link): void {
    const prefix = `${link.basePath}/`;
    const paths = [...io.files.keys()].filter((path) => path.startsWith(prefix));
    const path = paths.length > 0 ? pick(paths) : undefined;
    const text = path === undefined ? undefined : (io.files.get(path) as string);
    switch (int(8)) {
      case 0:
        if (path && text) io.files.set(path, `# Checked by hand.\n${text}`);
        break;
      case 1:
        if (path && text) io.files.set(path, text.replace(/\r?\n/g, "\r\n"));
        break;
      case 2:
      case 3:
        if (path && text) {
          let value: unknown;
          try {
            value = parse(text);
          } catch {
            io.files.set(path, "name: mended\n");
            break;
          }
          if (typeof value !== "object" || value === null || Array.isArray(value)) break;
          const mapping = value as Record<string, unknown>;
          const roll = int(4);
          if (roll === 0) mapping.settings = { n: parse(pick(numberTexts)), http: { timeoutMs: parse(pick(numberTexts)) } };
          else if (roll === 1) mapping.order = parse(pick(numberTexts));
          else if (roll === 2) mapping.name = pick(texts);
          // Another file's id, a new one, or none.
          else mapping.id = pick([...paths.map((other) => `r${other.length % 7}`), `x${++serial}`, undefined]);
          io.files.set(path, stringify(mapping));
        }
        break;
      case 4: {
        // A request file without an id, beside another file or at the top.
        const dir = path && chance(0.5) ? path.slice(0, path.lastIndexOf("/")) : link.basePath;
        io.files.set(`${dir}/hand-${++serial}.request.yaml`, `name: ${pick(["Hand", "yes", "x"])}\nurl: ${pick(["a", "-0", "{{b}}/c"])}\n`);
        break;
      }
      case 5:
        if (path && text && path.endsWith(".request.yaml")) io.files.set(path.replace(/\.request\.yaml$/, "-copy.request.yaml"), text);
        break;
      case 6:
        if (path && !path.endsWith("ombrelan.yaml")) io.files.delete(path);
        break;
      default:
        if (path && chance(0.3)) io.files.set(path, "name: [broken\n");
    }
  }

  async function plan(index: number, resolutions?: SyncResolutions) {
    const link = links[index];
    const local = apps[index].load();
    const inputs = { local, baseRevision: link.baseRevision, environments: link.environments, resolutions };
    const warm = await outcome(() => planFolderSync({ ...inputs, remote: folderRemote(io, client, link, link.memo), memo: link.memo }));
    const fresh = await outcome(() => planFolderSync({ ...inputs, local: apps[index].load(), remote: folderRemote(io, client, link) }));
    return { warm, fresh };
  }

  return {
    async round(round: number): Promise<void> {
      const index = int(2);
      const link = links[index];
      const app = apps[index];
      for (let n = int(3); n >= 0; n--) {
        if (chance(0.6)) editApp(app);
        else if (link.baseRevision !== "") editByHand(link);
      }
      if (chance(0.02)) link.memo = new SyncPlanMemo(); // linked again
      let { warm, fresh } = await plan(index);
      expect(warm, `round ${round}, link ${index + 1}`).toEqual(fresh);
      if (!warm.plan) {
        // A broken file stops the plan; it is mended by hand before long.
        for (const [path, text] of io.files) if (text.startsWith("name: [broken")) io.files.set(path, "name: mended\n");
        return;
      }
      if (warm.plan.conflicts.length > 0 && chance(0.7)) {
        const resolutions: SyncResolutions = Object.fromEntries(
          warm.plan.conflicts.map((conflict) => [conflict.key, pick(["ours", "theirs", { value: pick([...texts, ...numbers]) }] as const)]),
        );
        ({ warm, fresh } = await plan(index, resolutions));
        expect(warm, `round ${round}, link ${index + 1}, resolved`).toEqual(fresh);
      }
      const made = warm.plan;
      if (!made || made.conflicts.length > 0) return;
      const store = app.store();
      const remote = folderRemote(io, client, link, link.memo);
      try {
        if (chance(0.5)) {
          const { revision } = await pushPlan(made, store, remote, "push");
          link.baseRevision = revision;
        } else if (chance(0.6)) {
          await pullPlan(made, store, remote);
          if (!made.remoteEmpty) link.baseRevision = made.headRevision;
        }
      } catch (error) {
        // A push of files the folder would not read back is refused, and nothing is written.
        if ((error as Error).name !== "SyncFileLimitError") throw error;
      }
    },
  };
}

describe("warm plans", () => {
  it(`are the plans made from the same state without a memo, over ${rounds} random rounds`, { timeout: 600_000 }, async () => {
    const session = run(seededRandom(seed));
    try {
      for (let round = 0; round < rounds; round++) {
        await session.round(round);
        // The folder in memory answers at once: the test's own timers get their turn now and then.
        if (round % 100 === 0) await new Promise((resolve) => setImmediate(resolve));
      }
    } catch (error) {
      if (error instanceof Error) error.message += ` (seed ${seed}; OMBRELAN_SYNC_SEED=${seed} runs the same rounds)`;
      throw error;
    }
  });
});
