// In-memory stand-in for the cloud server, for tests only. It speaks the real schema through Connect
// and keeps the rules callers rely on: version-checked request saves, NotFound for unknown ids, and
// the error detail on every failure. Tests can make any method fail with a chosen code.
import { randomUUID } from "node:crypto";
import { create } from "@bufbuild/protobuf";
import { Code, ConnectError, type ConnectRouter, type HandlerContext, type ServiceImpl } from "@connectrpc/connect";
import { ErrorDetailSchema } from "../../src/gen/errors/v1/errors_pb";
import {
  CollectionSchema,
  EnvironmentGroupSchema,
  EnvironmentSchema,
  EnvironmentVariableSchema,
  FolderSchema,
  OmbrelanService,
  RequestSchema,
  type Collection,
  type Environment,
  type EnvironmentGroup,
  type Folder,
  type Request,
  type BuildFlowDraftRequest,
  type DraftSuiteChangesRequest,
  type PlanFlowDraftRequest,
  BuildFlowDraftResponseSchema,
  DraftSuiteChangesResponseSchema,
  PlanFlowDraftResponseSchema,
  type ExecuteGrpcRequestRequest,
  type InspectGrpcReflectionRequest,
  ExecuteGrpcRequestResponseSchema,
  ExecuteHttpRequestRequestSchema,
  InspectGrpcReflectionResponseSchema,
} from "../../src/gen/ombrelan/v1/ombrelan_pb";
import type { MessageInitShape } from "@bufbuild/protobuf";
import { executeHttp, isPrivateHost } from "./httpExec";
import { CollectionSyncService } from "../../src/gen/collectionsync/v1/collectionsync_pb";
import { FakeCollectionSync } from "./collectionSync";

type MethodNames<S> = keyof S extends infer K ? (K extends string ? Capitalize<K> : never) : never;
export type OmbrelanMethod =
  | MethodNames<ServiceImpl<typeof OmbrelanService>>
  | MethodNames<ServiceImpl<typeof CollectionSyncService>>;

/** One forced failure of a method. */
export interface FakeFailure {
  code: Code;
  message?: string;
  /** Application error code put in the detail; default "FAKE_FAILURE". */
  appCode?: string;
  /** How many calls fail; default every call until cleared. */
  times?: number;
}

export interface FakeCall {
  method: string;
  header: Headers;
  /** The request message as received. */
  request: unknown;
}

export type DraftMethod = "PlanFlowDraft" | "BuildFlowDraft" | "DraftSuiteChanges";
type DraftRequests = {
  PlanFlowDraft: PlanFlowDraftRequest;
  BuildFlowDraft: BuildFlowDraftRequest;
  DraftSuiteChanges: DraftSuiteChangesRequest;
};
type DraftAnswers = {
  PlanFlowDraft: MessageInitShape<typeof PlanFlowDraftResponseSchema>;
  BuildFlowDraft: MessageInitShape<typeof BuildFlowDraftResponseSchema>;
  DraftSuiteChanges: MessageInitShape<typeof DraftSuiteChangesResponseSchema>;
};
/** A test's own answer of a drafting method. */
export type DraftScript<M extends DraftMethod> = (request: DraftRequests[M]) => DraftAnswers[M];

export type GrpcMethod = "ExecuteGrpcRequest" | "InspectGrpcReflection";
type GrpcRequests = {
  ExecuteGrpcRequest: ExecuteGrpcRequestRequest;
  InspectGrpcReflection: InspectGrpcReflectionRequest;
};
type GrpcAnswers = {
  ExecuteGrpcRequest: MessageInitShape<typeof ExecuteGrpcRequestResponseSchema>;
  InspectGrpcReflection: MessageInitShape<typeof InspectGrpcReflectionResponseSchema>;
};
/** A test's own answer of a gRPC method; it may throw a `cloudError`. */
export type GrpcScript<M extends GrpcMethod> = (request: GrpcRequests[M]) => GrpcAnswers[M] | Promise<GrpcAnswers[M]>;

/** The prompt the fake asks a local model to run, and the provider names it answers with. */
export const FAKE_MODEL_PROMPT = { system: "You draft API work. Answer with JSON only.", jsonSchema: '{"type":"object"}' };

export interface FakeCloudOptions {
  /** When set, every call must carry "Authorization: Bearer <token>". */
  token?: string;
  /** Refuse ExecuteHttpRequest to hosts on this computer or a private network, as the hosted server does. */
  refusePrivateTargets?: boolean;
}

export interface FakeCloudSeed {
  collections?: MessageInitShape<typeof CollectionSchema>[];
  folders?: MessageInitShape<typeof FolderSchema>[];
  requests?: MessageInitShape<typeof RequestSchema>[];
  environmentGroups?: MessageInitShape<typeof EnvironmentGroupSchema>[];
  environments?: MessageInitShape<typeof EnvironmentSchema>[];
  /** Repositories of the collection sync service, each with one commit of its files. */
  repositories?: { provider: string; owner: string; name: string; branch?: string; files?: Record<string, string> }[];
}

/** A cloud error carrying the server's error detail, as the real server sends it. */
export function cloudError(code: Code, msg: string, appCode = ""): ConnectError {
  return new ConnectError(msg, code, undefined, [
    { desc: ErrorDetailSchema, value: { msg, code: appCode, grpcStatus: statusName(code) } },
  ]);
}

/** "NotFound" → "not_found", as status names travel on the wire. */
function statusName(code: Code): string {
  return (Code[code] ?? "Unknown").replace(/(?<=[a-z])(?=[A-Z])/g, "_").toLowerCase();
}

const now = () => new Date().toISOString();

export class FakeCloud {
  readonly options: FakeCloudOptions;
  readonly collections = new Map<string, Collection>();
  readonly folders = new Map<string, Folder>();
  readonly requests = new Map<string, Request>();
  readonly environmentGroups = new Map<string, EnvironmentGroup>();
  readonly environments = new Map<string, Environment>();
  /** Every call received, in order, with its request headers. */
  readonly calls: FakeCall[] = [];
  private readonly failures = new Map<string, FakeFailure>();
  private readonly draftScripts = new Map<DraftMethod, DraftScript<DraftMethod>>();
  /** The collection sync service: links, repositories and history. */
  readonly collectionSync = new FakeCollectionSync(cloudError, (id) => this.collections.get(id));
  private readonly grpcScripts = new Map<GrpcMethod, GrpcScript<GrpcMethod>>();

  constructor(options: FakeCloudOptions = {}) {
    this.options = { ...options };
  }

  /** Makes `method` (its schema name, e.g. "SaveRequest") fail with the given code. */
  fail(method: OmbrelanMethod, failure: FakeFailure): void {
    this.failures.set(method, { ...failure });
  }

  /**
   * Answers `method` with `script` from now on. Without a script the drafting methods behave like the
   * server: the cloud model answers at once; with `localModel` the first call answers with a model
   * prompt and a call with `modelOutput` turns that (JSON) output into the result.
   */
  scriptDraft<M extends DraftMethod>(method: M, script: DraftScript<M>): void {
    this.draftScripts.set(method, script as unknown as DraftScript<DraftMethod>);
  }

  /**
   * Answers `method` with `script` from now on. The fake makes no gRPC calls of its own: without a
   * script both methods fail with Unavailable.
   */
  scriptGrpc<M extends GrpcMethod>(method: M, script: GrpcScript<M>): void {
    this.grpcScripts.set(method, script as unknown as GrpcScript<GrpcMethod>);
  }

  clearFailures(): void {
    this.failures.clear();
  }

  /** Forgets every record, call and failure. */
  reset(): void {
    this.collections.clear();
    this.folders.clear();
    this.requests.clear();
    this.environmentGroups.clear();
    this.environments.clear();
    this.calls.length = 0;
    this.failures.clear();
    this.draftScripts.clear();
    this.collectionSync.reset();
    this.grpcScripts.clear();
  }

  seed(seed: FakeCloudSeed): void {
    for (const c of seed.collections ?? []) this.put(this.collections, create(CollectionSchema, c));
    for (const f of seed.folders ?? []) this.put(this.folders, create(FolderSchema, f));
    for (const r of seed.requests ?? []) {
      // Seeds read from JSON carry the version as a number.
      this.put(this.requests, create(RequestSchema, { ...r, version: BigInt(r.version ?? 1) }));
    }
    for (const g of seed.environmentGroups ?? []) this.put(this.environmentGroups, create(EnvironmentGroupSchema, g));
    for (const e of seed.environments ?? []) this.put(this.environments, create(EnvironmentSchema, e));
    for (const { files, ...place } of seed.repositories ?? []) this.collectionSync.seedRepository(place, files);
  }

  private put<T extends { id: string }>(map: Map<string, T>, record: T): T {
    if (!record.id) record.id = randomUUID();
    map.set(record.id, record);
    return record;
  }

  /** Registers the service on a Connect router (an HTTP server or an in-process router transport). */
  routes = (router: ConnectRouter): void => {
    router.service(OmbrelanService, this.guarded(this.impl()));
    router.service(CollectionSyncService, this.guarded(this.collectionSync.impl()));
  };

  private guarded<S extends object>(impl: S): S {
    const wrapped: Record<string, unknown> = {};
    for (const [name, fn] of Object.entries(impl) as [string, (req: unknown, ctx: HandlerContext) => unknown][]) {
      const method = name[0].toUpperCase() + name.slice(1);
      wrapped[name] = async (req: unknown, ctx: HandlerContext) => {
        this.calls.push({ method, header: new Headers(ctx.requestHeader), request: req });
        this.checkToken(ctx);
        this.forcedFailure(method);
        return fn(req, ctx);
      };
    }
    return wrapped as S;
  }

  private checkToken(ctx: HandlerContext): void {
    if (!this.options.token) return;
    if (ctx.requestHeader.get("authorization") !== `Bearer ${this.options.token}`) {
      throw cloudError(Code.Unauthenticated, "Your session has ended. Sign in again.", "UNAUTHENTICATED");
    }
  }

  private forcedFailure(method: string): void {
    const failure = this.failures.get(method);
    if (!failure) return;
    if (failure.times !== undefined) {
      failure.times -= 1;
      if (failure.times <= 0) this.failures.delete(method);
    }
    throw cloudError(failure.code, failure.message ?? `${method} failed.`, failure.appCode ?? "FAKE_FAILURE");
  }

  private collection(id: string): Collection {
    const found = this.collections.get(id);
    if (!found) throw cloudError(Code.NotFound, "The collection was not found.", "COLLECTION_NOT_FOUND");
    return found;
  }

  private folder(id: string): Folder {
    const found = this.folders.get(id);
    if (!found) throw cloudError(Code.NotFound, "The folder was not found.", "FOLDER_NOT_FOUND");
    return found;
  }

  private checkParent(folderId: string, collectionId: string, parentId: string): void {
    for (let at = parentId, depth = 0; at; depth++) {
      const parent = this.folders.get(at);
      if (!parent || parent.collectionId !== collectionId) {
        throw cloudError(Code.InvalidArgument, "The parent folder is not in this collection.", "INVALID_PARENT");
      }
      if (at === folderId || depth > this.folders.size) {
        throw cloudError(Code.InvalidArgument, "A folder cannot be moved into itself.", "INVALID_PARENT");
      }
      at = parent.parentId;
    }
  }

  private removeFolderTree(id: string): void {
    for (const child of [...this.folders.values()].filter((f) => f.parentId === id)) this.removeFolderTree(child.id);
    for (const request of [...this.requests.values()]) if (request.folderId === id) this.requests.delete(request.id);
    this.folders.delete(id);
  }

  private draft<M extends DraftMethod>(
    method: M,
    request: DraftRequests[M],
    cloud: () => DraftAnswers[M],
    local: (output: Record<string, unknown>) => DraftAnswers[M],
  ): DraftAnswers[M] {
    const script = this.draftScripts.get(method) as DraftScript<M> | undefined;
    if (script) return script(request);
    if (!request.localModel) return cloud();
    if (request.modelOutput === "") {
      return { provider: "local", modelPrompt: { ...FAKE_MODEL_PROMPT, prompt: request.description } } as DraftAnswers[M];
    }
    let output: unknown;
    try {
      output = JSON.parse(request.modelOutput);
    } catch {
      output = undefined;
    }
    if (typeof output !== "object" || output === null || Array.isArray(output)) {
      throw cloudError(Code.InvalidArgument, "The local model's answer is not a JSON object.", "INVALID_MODEL_OUTPUT");
    }
    return local(output as Record<string, unknown>);
  }

  private grpc<M extends GrpcMethod>(method: M, request: GrpcRequests[M]): GrpcAnswers[M] | Promise<GrpcAnswers[M]> {
    const script = this.grpcScripts.get(method) as GrpcScript<M> | undefined;
    if (!script) throw cloudError(Code.Unavailable, "The gRPC server could not be reached.", "GRPC_UNAVAILABLE");
    return script(request);
  }

  private impl(): ServiceImpl<typeof OmbrelanService> {
    return {
      planFlowDraft: (req) =>
        this.draft(
          "PlanFlowDraft",
          req,
          () => ({
            provider: "cloud",
            summary: `A flow that will ${req.description}`,
            questions: [{ id: "env", text: "Which environment should the flow use?", options: ["Staging", "Production"] }],
          }),
          (output) => ({
            provider: "local",
            summary: typeof output.summary === "string" ? output.summary : "",
            questions: Array.isArray(output.questions) ? output.questions : [],
          }),
        ),
      buildFlowDraft: (req) =>
        this.draft(
          "BuildFlowDraft",
          req,
          () => ({ provider: "cloud", draftJson: JSON.stringify({ name: req.description, nodes: [], connections: [] }) }),
          (output) => ({ provider: "local", draftJson: JSON.stringify(output) }),
        ),
      draftSuiteChanges: (req) =>
        this.draft(
          "DraftSuiteChanges",
          req,
          () => ({ provider: "cloud", changesJson: JSON.stringify({ summary: req.description, changes: [] }) }),
          (output) => ({ provider: "local", changesJson: JSON.stringify(output) }),
        ),
      executeGrpcRequest: (req) => this.grpc("ExecuteGrpcRequest", req),
      inspectGrpcReflection: (req) => this.grpc("InspectGrpcReflection", req),
      // Fetches the file for real, as the server does, under the same rules as the desktop's fetch.
      loadGrpcSchemaFromUrl: async (req) => {
        let url: URL;
        try {
          url = new URL(req.url.trim());
        } catch {
          throw cloudError(Code.InvalidArgument, "The schema URL is not valid.", "INVALID_URL");
        }
        if (url.protocol !== "http:" && url.protocol !== "https:") {
          throw cloudError(Code.InvalidArgument, "grpc schema url must use http or https", "INVALID_URL");
        }
        if (this.options.refusePrivateTargets && isPrivateHost(url.href)) {
          throw cloudError(Code.PermissionDenied, "The request was refused: destination address is not allowed.", "DESTINATION_NOT_ALLOWED");
        }
        let answer: Awaited<ReturnType<typeof executeHttp>>;
        try {
          answer = await executeHttp(create(ExecuteHttpRequestRequestSchema, { method: "GET", url: url.href, timeoutMs: 30000 }));
        } catch (error) {
          throw cloudError(Code.Unavailable, `fetch grpc schema: ${(error as Error).message}`, "HTTP_FAILED");
        }
        const statusCode = answer.statusCode ?? 0;
        if (statusCode < 200 || statusCode >= 300) {
          throw cloudError(Code.FailedPrecondition, `fetch grpc schema: ${answer.status}`, "SCHEMA_FETCH_FAILED");
        }
        const name = url.pathname.slice(url.pathname.lastIndexOf("/") + 1) || url.host;
        return { name, content: new TextDecoder().decode(answer.body ?? new Uint8Array()) };
      },
      executeHttpRequest: async (req) => {
        if (this.options.refusePrivateTargets && isPrivateHost(req.url)) {
          throw cloudError(
            Code.PermissionDenied,
            "The request was refused: destination address is not allowed.",
            "DESTINATION_NOT_ALLOWED",
          );
        }
        try {
          return await executeHttp(req);
        } catch (error) {
          throw cloudError(Code.Unavailable, `The request could not be sent: ${(error as Error).message}`, "HTTP_FAILED");
        }
      },

      listCollections: (req) => ({
        collections: [...this.collections.values()].filter(
          (c) => c.organizationId === req.organizationId && c.workspaceId === req.workspaceId,
        ),
      }),
      createCollection: (req) => {
        const name = req.name.trim();
        if (!name) throw cloudError(Code.InvalidArgument, "A collection needs a name.", "NAME_REQUIRED");
        const collection = this.put(
          this.collections,
          create(CollectionSchema, {
            organizationId: req.organizationId,
            workspaceId: req.workspaceId,
            name,
            description: req.description,
            createdAt: now(),
            updatedAt: now(),
          }),
        );
        return { collection };
      },
      updateCollection: (req) => {
        const stored = this.collection(req.collection?.id ?? "");
        const next = req.collection!;
        if (!next.name.trim()) throw cloudError(Code.InvalidArgument, "A collection needs a name.", "NAME_REQUIRED");
        stored.name = next.name;
        stored.description = next.description;
        stored.settingsJson = next.settingsJson;
        stored.updatedAt = now();
        return { collection: stored };
      },
      deleteCollection: (req) => {
        this.collection(req.id);
        for (const f of [...this.folders.values()]) if (f.collectionId === req.id) this.folders.delete(f.id);
        for (const r of [...this.requests.values()]) if (r.collectionId === req.id) this.requests.delete(r.id);
        this.collections.delete(req.id);
        return {};
      },

      listFolders: (req) => ({
        folders: [...this.folders.values()].filter((f) => f.collectionId === req.collectionId),
      }),
      createFolder: (req) => {
        const collection = this.collection(req.collectionId);
        if (req.id && this.folders.has(req.id)) {
          throw cloudError(Code.AlreadyExists, "A folder with this id already exists.", "FOLDER_EXISTS");
        }
        this.checkParent(req.id, collection.id, req.parentId);
        const folder = this.put(
          this.folders,
          create(FolderSchema, {
            id: req.id,
            organizationId: req.organizationId || collection.organizationId,
            collectionId: collection.id,
            parentId: req.parentId,
            name: req.name,
            sortOrder: req.sortOrder,
          }),
        );
        return { folder };
      },
      updateFolder: (req) => {
        const stored = this.folder(req.folder?.id ?? "");
        const next = req.folder!;
        this.checkParent(stored.id, stored.collectionId, next.parentId);
        stored.name = next.name;
        stored.parentId = next.parentId;
        stored.sortOrder = next.sortOrder;
        stored.settingsJson = next.settingsJson;
        return { folder: stored };
      },
      deleteFolder: (req) => {
        this.folder(req.id);
        this.removeFolderTree(req.id);
        return {};
      },

      listRequests: (req) => ({
        requests: [...this.requests.values()].filter((r) => r.collectionId === req.collectionId),
      }),
      saveRequest: (req) => {
        const incoming = req.request;
        if (!incoming) throw cloudError(Code.InvalidArgument, "The request to save is missing.", "REQUEST_REQUIRED");
        const collection = this.collection(incoming.collectionId);
        if (incoming.folderId) {
          const folder = this.folder(incoming.folderId);
          if (folder.collectionId !== collection.id) {
            throw cloudError(Code.InvalidArgument, "The folder is not in this collection.", "INVALID_FOLDER");
          }
        }
        const stored = incoming.id ? this.requests.get(incoming.id) : undefined;
        const storedVersion = stored?.version ?? 0n;
        if (req.expectedVersion !== undefined && req.expectedVersion !== storedVersion) {
          if (!stored) throw cloudError(Code.NotFound, "The request was deleted by someone else.", "REQUEST_NOT_FOUND");
          throw cloudError(
            Code.Aborted,
            `Someone else saved this request meanwhile (version ${storedVersion}, yours is ${req.expectedVersion}). Reload it and apply your change again.`,
            "VERSION_CONFLICT",
          );
        }
        const saved = this.put(
          this.requests,
          create(RequestSchema, {
            ...incoming,
            organizationId: incoming.organizationId || collection.organizationId,
            version: storedVersion + 1n,
            updatedAt: now(),
            updatedByClient: req.client,
          }),
        );
        return { request: saved };
      },
      deleteRequest: (req) => {
        if (!this.requests.delete(req.id)) {
          throw cloudError(Code.NotFound, "The request was not found.", "REQUEST_NOT_FOUND");
        }
        return {};
      },

      listEnvironmentGroups: (req) => ({
        groups: [...this.environmentGroups.values()].filter(
          (g) => g.organizationId === req.organizationId && g.workspaceId === req.workspaceId,
        ),
      }),
      listEnvironments: (req) => ({
        environments: [...this.environments.values()].filter(
          (e) =>
            e.organizationId === req.organizationId && e.workspaceId === req.workspaceId && e.groupId === req.groupId,
        ),
      }),
      saveEnvironment: (req) => {
        const incoming = req.environment;
        if (!incoming) throw cloudError(Code.InvalidArgument, "The environment to save is missing.", "ENVIRONMENT_REQUIRED");
        if (!incoming.name.trim()) throw cloudError(Code.InvalidArgument, "An environment needs a name.", "NAME_REQUIRED");
        if (incoming.groupId && !this.environmentGroups.has(incoming.groupId)) {
          throw cloudError(Code.NotFound, "The environment group was not found.", "GROUP_NOT_FOUND");
        }
        const saved = create(EnvironmentSchema, { ...incoming, id: incoming.id || randomUUID() });
        saved.variables = incoming.variables.map((v) =>
          create(EnvironmentVariableSchema, { ...v, environmentId: saved.id }),
        );
        this.environments.set(saved.id, saved);
        return { environment: saved };
      },
      deleteEnvironment: (req) => {
        if (!this.environments.delete(req.id)) {
          throw cloudError(Code.NotFound, "The environment was not found.", "ENVIRONMENT_NOT_FOUND");
        }
        return {};
      },
    };
  }
}
