// In-memory collection sync service of the fake cloud server: links, repositories with branches and
// commits, bucket and bot connections, notification channels and the sync history. Repositories are keyed
// by provider, owner and name; a bucket link reads and writes the repository "s3/<connection id>/bucket".
import { createHash, randomUUID } from "node:crypto";
import { create, type MessageInitShape } from "@bufbuild/protobuf";
import { Code, type ServiceImpl } from "@connectrpc/connect";
import {
  BotConnectionSchema,
  BucketConnectionSchema,
  CollectionSyncService,
  ConnectionSchema,
  SyncEventSchema,
  SyncLinkSchema,
  SyncNotificationChannelSchema,
  SyncRepoConfigSchema,
  type BotConnection,
  type BucketConnection,
  type Connection,
  type SyncEvent,
  type SyncLink,
  type SyncNotificationChannel,
  type SyncRepoConfig,
} from "../../src/gen/collectionsync/v1/collectionsync_pb";
import { parseRepoSyncConfig, repoSyncConfigPath } from "../../src/sync/format/repoConfig";

type ErrorFactory = (code: Code, msg: string, appCode?: string) => Error;
/** The main service's record of a collection, when it has one. */
type CollectionLookup = (id: string) => { organizationId: string; workspaceId: string; name: string } | undefined;

export interface FakeCommit {
  revision: string;
  parent: string;
  author: string;
  time: string;
  message: string;
  /** Path from the repository root -> content. */
  files: Map<string, string>;
}

export interface FakeRepository {
  provider: string;
  owner: string;
  name: string;
  defaultBranch: string;
  /** Branch -> head revision. */
  branches: Map<string, string>;
  commits: Map<string, FakeCommit>;
  canPush: boolean;
}

/** The blob hash git gives a file's content. */
export function blobSha(content: string): string {
  const bytes = Buffer.from(content, "utf8");
  return createHash("sha1").update(`blob ${bytes.length}\0`).update(bytes).digest("hex");
}

const now = () => new Date().toISOString();

function joinPath(base: string, path: string): string {
  return base ? `${base}/${path}` : path;
}

export class FakeCollectionSync {
  readonly links = new Map<string, SyncLink>();
  readonly repositories = new Map<string, FakeRepository>();
  readonly connections = new Map<string, Connection>();
  readonly bucketConnections = new Map<string, BucketConnection>();
  readonly botConnections = new Map<string, BotConnection>();
  readonly channels = new Map<string, SyncNotificationChannel>();
  /** Collection id -> events, newest first. */
  readonly history = new Map<string, SyncEvent[]>();
  /** Collection id -> open conflicts reported. */
  readonly conflicts = new Map<string, { revision: string; count: number; automatic: boolean }>();
  private commitCounter = 0;

  constructor(
    private readonly error: ErrorFactory,
    private readonly collection: CollectionLookup = () => undefined,
  ) {}

  /** The organization and workspace of a collection the main service knows. */
  private scopeOf(collectionId: string): { organizationId: string; workspaceId: string } {
    const found = this.collection(collectionId);
    return { organizationId: found?.organizationId ?? "", workspaceId: found?.workspaceId ?? "" };
  }

  reset(): void {
    for (const store of [this.links, this.repositories, this.connections, this.bucketConnections, this.botConnections, this.channels, this.history, this.conflicts]) {
      store.clear();
    }
  }

  private static repoKey(provider: string, owner: string, name: string): string {
    return `${provider}/${owner}/${name}`;
  }

  /** Creates (or returns) a repository with one commit of `files` on `branch`. */
  seedRepository(
    place: { provider: string; owner: string; name: string; branch?: string },
    files: Record<string, string> = {},
  ): FakeRepository {
    const key = FakeCollectionSync.repoKey(place.provider, place.owner, place.name);
    let repo = this.repositories.get(key);
    if (!repo) {
      repo = {
        provider: place.provider,
        owner: place.owner,
        name: place.name,
        defaultBranch: place.branch ?? "main",
        branches: new Map(),
        commits: new Map(),
        canPush: true,
      };
      this.repositories.set(key, repo);
    }
    const branch = place.branch ?? repo.defaultBranch;
    if (!repo.branches.has(branch) || Object.keys(files).length > 0) {
      this.commit(repo, branch, { upserts: files, deletes: [], message: "Initial commit", author: "Seed" });
    }
    return repo;
  }

  /** Commits on a branch as someone else would; gives the new revision. */
  commit(
    repo: FakeRepository,
    branch: string,
    change: { upserts: Record<string, string>; deletes: string[]; message: string; author?: string },
  ): string {
    const parent = repo.branches.get(branch) ?? "";
    const files = new Map(parent ? repo.commits.get(parent)!.files : []);
    for (const [path, content] of Object.entries(change.upserts)) files.set(path, content);
    for (const path of change.deletes) files.delete(path);
    this.commitCounter += 1;
    const revision = createHash("sha1").update(`${parent}:${this.commitCounter}:${randomUUID()}`).digest("hex");
    repo.commits.set(revision, { revision, parent, author: change.author ?? "Fake User", time: now(), message: change.message, files });
    repo.branches.set(branch, revision);
    return revision;
  }

  /** The repository (or bucket) a link points at. */
  repositoryOf(link: SyncLink): FakeRepository {
    const key =
      link.provider === "s3"
        ? FakeCollectionSync.repoKey("s3", link.bucketConnectionId, link.repoName)
        : FakeCollectionSync.repoKey(link.provider, link.repoOwner, link.repoName);
    const repo = this.repositories.get(key);
    if (!repo) throw this.error(Code.NotFound, "The repository was not found.", "REPOSITORY_NOT_FOUND");
    return repo;
  }

  private link(collectionId: string): SyncLink {
    const link = this.links.get(collectionId);
    if (!link) throw this.error(Code.NotFound, "This collection is not linked.", "LINK_NOT_FOUND");
    return link;
  }

  private event(collectionId: string, init: MessageInitShape<typeof SyncEventSchema>): void {
    const list = this.history.get(collectionId) ?? [];
    list.unshift(create(SyncEventSchema, { id: randomUUID(), createdAt: now(), ...init }));
    this.history.set(collectionId, list);
  }

  private configOf(repo: FakeRepository, branch: string, content?: string): SyncRepoConfig {
    const head = repo.branches.get(branch);
    const text = content ?? (head ? repo.commits.get(head)!.files.get(repoSyncConfigPath) : undefined);
    if (text === undefined) {
      return create(SyncRepoConfigSchema, { state: "missing", branch, revision: head ?? "", reviewSummary: true });
    }
    const read = parseRepoSyncConfig(text);
    return create(SyncRepoConfigSchema, {
      ...read,
      branch,
      revision: head ?? "",
      hasAllowedVariables: read.allowedVariables !== undefined,
      allowedVariables: read.allowedVariables ?? [],
    });
  }

  private linkFor(link: SyncLink): SyncLink {
    link.updatedAt = now();
    return link;
  }

  impl(): ServiceImpl<typeof CollectionSyncService> {
    const unsupported = (what: string) => {
      throw this.error(Code.Unimplemented, `${what} is not available on this server.`, "UNIMPLEMENTED");
    };
    return {
      listConnections: () => ({
        providers: ["github", "gitlab", "bitbucket", "azuredevops", "codecommit", "gitea"].map((provider) => ({
          provider,
          available: true,
          connection: this.connections.get(provider),
        })),
      }),
      startConnect: (req) => ({ authorizeUrl: `https://example.invalid/authorize/${req.provider}`, installUrl: "" }),
      connectToken: (req) => {
        if (!req.token.trim()) throw this.error(Code.InvalidArgument, "Enter the access token.", "TOKEN_REQUIRED");
        const connection = create(ConnectionSchema, {
          provider: req.provider,
          login: req.username || "fake-user",
          connectedAt: now(),
          kind: "token",
          serverUrl: req.serverUrl,
        });
        this.connections.set(req.provider, connection);
        return { connection };
      },
      deleteConnection: (req) => {
        this.connections.delete(req.provider);
        return {};
      },
      listRepositories: (req) => ({
        repositories: [...this.repositories.values()]
          .filter((repo) => repo.provider === req.provider)
          .map((repo, index) => ({
            id: BigInt(index + 1),
            owner: repo.owner,
            name: repo.name,
            fullName: `${repo.owner}/${repo.name}`,
            defaultBranch: repo.defaultBranch,
            canPush: repo.canPush,
          })),
      }),
      listBranches: (req) => {
        const repo = this.repositories.get(FakeCollectionSync.repoKey(req.provider, req.owner, req.name));
        if (!repo) throw this.error(Code.NotFound, "The repository was not found.", "REPOSITORY_NOT_FOUND");
        return { branches: [...repo.branches.keys()].sort() };
      },

      listBucketConnections: (req) => ({
        connections: [...this.bucketConnections.values()].filter((c) => c.workspaceId === req.workspaceId),
      }),
      createBucketConnection: (req) => {
        if (!req.bucket.trim()) throw this.error(Code.InvalidArgument, "Enter the bucket's name.", "BUCKET_REQUIRED");
        // The secret key stays on the server; it is never sent back.
        const connection = create(BucketConnectionSchema, {
          id: randomUUID(),
          workspaceId: req.workspaceId,
          name: req.name || req.bucket,
          endpoint: req.endpoint,
          region: req.region,
          bucket: req.bucket,
          prefix: req.prefix,
          accessKeyId: req.accessKeyId,
          createdAt: now(),
          kind: req.kind || "s3",
        });
        this.bucketConnections.set(connection.id, connection);
        return { connection };
      },
      deleteBucketConnection: (req) => {
        this.bucketConnections.delete(req.id);
        return {};
      },

      listBotConnections: (req) => ({
        connections: [...this.botConnections.values()].filter((c) => c.workspaceId === req.workspaceId),
        githubAppBotAvailable: false,
      }),
      createBotConnection: (req) => {
        const connection = create(BotConnectionSchema, {
          id: randomUUID(),
          workspaceId: req.workspaceId,
          provider: req.provider,
          serverUrl: req.serverUrl,
          accountLogin: req.username || `${req.provider}-bot`,
          createdAt: now(),
          kind: "token",
        });
        this.botConnections.set(connection.id, connection);
        return { connection };
      },
      deleteBotConnection: (req) => {
        this.botConnections.delete(req.id);
        return {};
      },
      listGitHubAppInstallations: () => ({ installations: [], installUrl: "" }),
      createGitHubAppBotConnection: () => unsupported("The GitHub App"),
      setSyncLinkBot: (req) => {
        const link = this.link(req.collectionId);
        const bot = req.botConnectionId ? this.botConnections.get(req.botConnectionId) : undefined;
        if (req.botConnectionId && !bot) throw this.error(Code.NotFound, "The bot connection was not found.", "BOT_NOT_FOUND");
        link.botConnectionId = bot?.id ?? "";
        link.botAccountLogin = bot?.accountLogin ?? "";
        return { link: this.linkFor(link) };
      },
      updateSyncLinkWebhook: (req) => {
        const link = this.link(req.collectionId);
        link.webhookEnabled = req.enabled;
        link.autoPull = req.enabled && req.autoPull;
        link.webhookUrl = req.enabled ? `https://example.invalid/hooks/${link.id}` : "";
        return { link: this.linkFor(link), secret: req.enabled && req.rotateSecret ? randomUUID() : "" };
      },
      updateSyncLinkSchedule: (req) => {
        const link = this.link(req.collectionId);
        link.scheduleMinutes = Math.max(0, req.minutes);
        link.autoPull = req.autoPull;
        link.scheduleNotifyEmail = req.notifyEmail;
        return { link: this.linkFor(link) };
      },
      updateSyncLinkPushMode: (req) => {
        const link = this.link(req.collectionId);
        link.pushViaPullRequest = req.viaPullRequest;
        return { link: this.linkFor(link) };
      },
      refreshSyncPullRequest: (req) => {
        const link = this.link(req.collectionId);
        if (req.dismiss) {
          link.pullRequestBranch = "";
          link.pullRequestNumber = 0n;
          link.pullRequestUrl = "";
          link.pullRequestTitle = "";
          link.pullRequestState = "";
          return { link, outcome: "dismissed" };
        }
        return { link, outcome: link.pullRequestBranch ? "open" : "none" };
      },

      listSyncHealth: (req) => ({
        links: [...this.links.values()]
          .filter((link) => link.organizationId === req.organizationId && link.workspaceId === req.workspaceId)
          .map((link) => ({
            link,
            collectionName: this.collection(link.collectionId)?.name ?? "",
            lastPushAt: this.history.get(link.collectionId)?.find((event) => event.kind === "push")?.createdAt ?? "",
            lastPullAt: this.history.get(link.collectionId)?.find((event) => event.kind === "pull")?.createdAt ?? "",
            openConflicts: this.conflicts.get(link.collectionId)?.count ?? 0,
            conflictsAt: this.history.get(link.collectionId)?.find((event) => event.kind === "conflict")?.createdAt ?? "",
          })),
        failingChannels: [],
      }),
      checkSyncLinkNow: (req) => {
        const link = this.link(req.collectionId);
        if (link.provider === "local") return { link, outcome: "skipped", error: "" };
        const repo = this.repositoryOf(link);
        const head = repo.branches.get(link.branch) ?? "";
        link.remoteRevision = head;
        link.behind = head !== "" && head !== link.baseRevision;
        return { link, outcome: link.behind ? "moved" : "unchanged", error: "" };
      },

      getSyncRepoConfig: (req) => {
        const link = this.link(req.collectionId);
        return { link, config: this.configOf(this.repositoryOf(link), link.branch) };
      },
      readRepoSyncConfig: (req) => {
        const repo = this.repositories.get(FakeCollectionSync.repoKey(req.provider, req.repoOwner, req.repoName));
        if (!repo) throw this.error(Code.NotFound, "The repository was not found.", "REPOSITORY_NOT_FOUND");
        return { config: this.configOf(repo, req.branch || repo.defaultBranch, req.content || undefined) };
      },
      writeSyncRepoConfig: (req) => {
        const link = this.link(req.collectionId);
        link.manageConfig = req.keepUpdated;
        return { link, config: this.configOf(this.repositoryOf(link), link.branch), written: false };
      },

      createLocalSyncLink: (req) => {
        const link = create(SyncLinkSchema, {
          id: randomUUID(),
          ...this.scopeOf(req.collectionId),
          collectionId: req.collectionId,
          provider: "local",
          repoOwner: req.deviceId,
          repoName: req.folder,
          basePath: req.basePath,
          includeEnvironments: req.includeEnvironments,
          environmentGroupIds: req.environmentGroupIds,
          localDeviceName: req.deviceName,
          localAutoPush: req.autoPush,
          createdAt: now(),
          updatedAt: now(),
        });
        this.links.set(req.collectionId, link);
        return { link };
      },
      updateLocalSyncLink: (req) => {
        const link = this.link(req.collectionId);
        link.localAutoPush = req.autoPush;
        return { link: this.linkFor(link) };
      },
      reportLocalSync: (req) => {
        const link = this.link(req.collectionId);
        link.localCheckedAt = now();
        if (req.kind === "push") {
          // The folder now holds what the app pushed: in step at that revision.
          link.baseRevision = req.revision;
          link.remoteRevision = req.revision;
          link.behind = false;
          link.lastSyncedAt = now();
          this.conflicts.delete(req.collectionId);
        } else if (req.kind === "check" || req.kind === "changed") {
          link.remoteRevision = req.revision;
          link.remoteChangedAt = now();
          link.behind = req.revision !== link.baseRevision;
        }
        if (req.configState) {
          link.configState = req.configState;
          link.configError = req.configError;
          link.configCheckedAt = now();
        }
        this.event(req.collectionId, { kind: req.kind, revision: req.revision, message: req.message, changes: req.changes });
        return { link };
      },

      listSyncNotificationChannels: (req) => ({
        channels: [...this.channels.values()].filter((c) => c.workspaceId === req.workspaceId),
      }),
      saveSyncNotificationChannel: (req) => {
        const existing = req.id ? this.channels.get(req.id) : undefined;
        if (req.id && !existing) throw this.error(Code.NotFound, "The channel was not found.", "CHANNEL_NOT_FOUND");
        const secret = req.webhookUrlSecret;
        const channel = create(SyncNotificationChannelSchema, {
          lastStatus: existing?.lastStatus ?? "",
          lastError: existing?.lastError ?? "",
          lastAttemptAt: existing?.lastAttemptAt ?? "",
          id: existing?.id ?? randomUUID(),
          workspaceId: req.workspaceId,
          kind: req.kind,
          name: req.name,
          // Only a hint of the address is ever shown again.
          urlHint: secret ? `…${secret.slice(-4)}` : (existing?.urlHint ?? ""),
          events: req.events,
          enabled: req.enabled,
          createdAt: existing?.createdAt ?? now(),
          updatedAt: now(),
        });
        this.channels.set(channel.id, channel);
        return { channel };
      },
      deleteSyncNotificationChannel: (req) => {
        this.channels.delete(req.id);
        return {};
      },
      testSyncNotificationChannel: (req) => {
        const channel = this.channels.get(req.id);
        if (!channel) throw this.error(Code.NotFound, "The channel was not found.", "CHANNEL_NOT_FOUND");
        return { delivered: true, error: "", channel };
      },

      listSyncLinkBranches: (req) => {
        const link = this.link(req.collectionId);
        const repo = this.repositoryOf(link);
        const names = [...repo.branches.keys()].filter((name) => name.includes(req.query)).sort();
        return {
          branches: names.map((name) => ({ name, default: name === repo.defaultBranch, current: name === link.branch })),
          total: names.length,
          defaultBranch: repo.defaultBranch,
          currentBranch: link.branch,
          canCreate: repo.canPush,
        };
      },
      switchSyncLinkBranch: (req) => {
        const link = this.link(req.collectionId);
        const repo = this.repositoryOf(link);
        if (!repo.branches.has(req.branch)) throw this.error(Code.NotFound, "The branch was not found.", "BRANCH_NOT_FOUND");
        // Edits kept across the switch are merged against the revision they were made on, so the base
        // stays; discarding them makes the collection the branch's head, which needs no base.
        if (req.discard) link.baseRevision = "";
        link.branch = req.branch;
        link.remoteRevision = repo.branches.get(req.branch) ?? "";
        link.behind = link.remoteRevision !== "" && link.remoteRevision !== link.baseRevision;
        link.updatedAt = now();
        this.event(req.collectionId, { kind: "branch-switched", revision: link.remoteRevision, changes: req.unsyncedChanges });
        return { link: this.linkFor(link) };
      },
      createSyncBranch: (req) => {
        const link = this.link(req.collectionId);
        const repo = this.repositoryOf(link);
        if (repo.branches.has(req.name)) throw this.error(Code.AlreadyExists, "The branch already exists.", "BRANCH_EXISTS");
        repo.branches.set(req.name, repo.branches.get(link.branch) ?? "");
        if (req.switchTo) link.branch = req.name;
        this.event(req.collectionId, { kind: "branch-created", revision: repo.branches.get(req.name) ?? "" });
        return { link: this.linkFor(link) };
      },
      compareSyncBranches: (req) => {
        const repo = this.repositoryOf(this.link(req.collectionId));
        return {
          baseRevision: repo.branches.get(req.base) ?? "",
          headRevision: repo.branches.get(req.head) ?? "",
          compareUrl: "",
        };
      },
      listSyncHistory: (req) => {
        const events = this.history.get(req.collectionId) ?? [];
        const start = req.before ? events.findIndex((event) => event.id === req.before) + 1 : 0;
        const limit = req.limit > 0 ? req.limit : 50;
        const page = events.slice(start, start + limit);
        return { events: page, nextBefore: start + limit < events.length ? page.at(-1)!.id : "" };
      },
      reportSyncConflicts: (req) => {
        this.link(req.collectionId);
        this.conflicts.set(req.collectionId, { revision: req.revision, count: req.conflicts, automatic: req.automatic });
        this.event(req.collectionId, { kind: "conflict", revision: req.revision, changes: req.conflicts, automatic: req.automatic });
        return {};
      },
      listRemoteCommits: (req) => {
        const link = this.link(req.collectionId);
        const repo = this.repositoryOf(link);
        const commits = [];
        for (let at = repo.branches.get(link.branch) ?? ""; at && commits.length < 100; ) {
          const commit = repo.commits.get(at)!;
          commits.push({ revision: commit.revision, author: commit.author, message: commit.message, time: commit.time });
          at = commit.parent;
        }
        return { commits };
      },

      getSyncLink: (req) => ({ link: this.link(req.collectionId) }),
      createSyncLink: (req) => {
        if (this.links.has(req.collectionId)) {
          throw this.error(Code.AlreadyExists, "This collection is already linked.", "LINK_EXISTS");
        }
        let init: MessageInitShape<typeof SyncLinkSchema>;
        if (req.bucketConnectionId) {
          const bucket = this.bucketConnections.get(req.bucketConnectionId);
          if (!bucket) throw this.error(Code.NotFound, "The bucket connection was not found.", "BUCKET_NOT_FOUND");
          this.seedRepository({ provider: "s3", owner: bucket.id, name: bucket.bucket });
          init = {
            provider: "s3",
            repoName: bucket.bucket,
            branch: "main",
            bucketConnectionId: bucket.id,
            bucketConnectionName: bucket.name,
          };
        } else {
          const repo = this.repositories.get(FakeCollectionSync.repoKey(req.provider, req.repoOwner, req.repoName));
          if (!repo) throw this.error(Code.NotFound, "The repository was not found.", "REPOSITORY_NOT_FOUND");
          const branch = req.branch || repo.defaultBranch;
          if (!repo.branches.has(branch)) throw this.error(Code.NotFound, "The branch was not found.", "BRANCH_NOT_FOUND");
          init = { provider: req.provider, repoOwner: req.repoOwner, repoName: req.repoName, branch, manageConfig: req.writeConfig };
        }
        const link = create(SyncLinkSchema, {
          ...init,
          id: randomUUID(),
          ...this.scopeOf(req.collectionId),
          collectionId: req.collectionId,
          basePath: req.basePath,
          includeEnvironments: req.includeEnvironments,
          environmentGroupIds: req.environmentGroupIds,
          createdAt: now(),
          updatedAt: now(),
        });
        this.links.set(req.collectionId, link);
        return { link };
      },
      deleteSyncLink: (req) => {
        this.link(req.collectionId);
        this.links.delete(req.collectionId);
        return {};
      },
      updateSyncLinkEnvironments: (req) => {
        const link = this.link(req.collectionId);
        link.environmentGroupIds = req.environmentGroupIds;
        link.includeEnvironments = req.environmentGroupIds.length > 0;
        return { link: this.linkFor(link) };
      },

      readRemoteFiles: (req) => {
        const link = this.link(req.collectionId);
        const repo = this.repositoryOf(link);
        const branch = req.branch || link.branch;
        const revision = req.revision || repo.branches.get(branch);
        const commit = revision ? repo.commits.get(revision) : undefined;
        if (!commit) {
          throw this.error(Code.NotFound, req.revision ? "The revision was not found." : "The branch was not found.", "NOT_FOUND");
        }
        const known = new Set(req.knownBlobShas);
        const prefix = link.basePath ? `${link.basePath}/` : "";
        const files = [...commit.files]
          .filter(([path]) => path.startsWith(prefix))
          .map(([path, content]) => {
            const sha = blobSha(content);
            const omitted = known.has(sha);
            return { path: path.slice(prefix.length), blobSha: sha, content: omitted ? "" : content, omitted };
          });
        return {
          revision: commit.revision,
          files,
          revisionAuthor: commit.author,
          revisionTime: commit.time,
          revisionMessage: commit.message,
          config: this.configOf(repo, branch),
        };
      },
      commitRemoteFiles: (req) => {
        const link = this.link(req.collectionId);
        const repo = this.repositoryOf(link);
        const head = repo.branches.get(link.branch) ?? "";
        if (req.parentRevision !== head) {
          throw this.error(Code.Aborted, "The branch has moved on since your last sync.", "STALE_PARENT");
        }
        const upserts = Object.fromEntries(req.upserts.map(({ path, content }) => [joinPath(link.basePath, path), content]));
        const deletes = req.deletes.map((path) => joinPath(link.basePath, path));
        const message = req.message;
        if (req.viaPullRequest) {
          const branch = link.pullRequestBranch || `ombrelan/sync-${++this.commitCounter}`;
          if (!repo.branches.has(branch)) repo.branches.set(branch, head);
          this.commit(repo, branch, { upserts, deletes, message });
          link.pullRequestBranch = branch;
          link.pullRequestNumber = link.pullRequestNumber || BigInt(this.commitCounter);
          link.pullRequestUrl = `https://example.invalid/${repo.owner}/${repo.name}/pull/${link.pullRequestNumber}`;
          link.pullRequestTitle = message.split("\n")[0];
          link.pullRequestState = "open";
          link.pullRequestOpenedAt ||= now();
          return { revision: "", link: this.linkFor(link) };
        }
        const revision = this.commit(repo, link.branch, { upserts, deletes, message });
        link.baseRevision = revision;
        link.remoteRevision = revision;
        link.behind = false;
        link.lastSyncedAt = now();
        this.conflicts.delete(req.collectionId);
        this.event(req.collectionId, { kind: "push", revision, message, changes: req.upserts.length + req.deletes.length });
        return { revision, link: this.linkFor(link) };
      },
      markSynced: (req) => {
        const link = this.link(req.collectionId);
        link.baseRevision = req.revision;
        link.behind = link.remoteRevision !== "" && link.remoteRevision !== req.revision;
        link.lastSyncedAt = now();
        this.conflicts.delete(req.collectionId);
        if (req.pulled) {
          this.event(req.collectionId, { kind: "pull", revision: req.revision, changes: req.changes, automatic: req.automatic });
        }
        return { link: this.linkFor(link) };
      },
    };
  }
}
