// Test helpers of the sync dialog's components: a fresh query cache and services made of the given stubs.

import type { ReactNode } from "react";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { CollectionApi } from "../../api/clients";
import { emptySyncDialogLink, type SyncDialogLink } from "../dialog/link";
import {
  SyncDialogServicesContext,
  type SyncDialogClient,
  type SyncDialogEngine,
  type SyncDialogServices,
  type SyncLinking,
} from "../dialog/dialogServices";

export const testScope = { organizationId: "org", workspaceId: "ws", collectionId: "c1" };

export function testLink(fields: Partial<SyncDialogLink> = {}): SyncDialogLink {
  return {
    ...emptySyncDialogLink(),
    id: "link1",
    collectionId: "c1",
    provider: "github",
    repoOwner: "acme",
    repoName: "api",
    branch: "main",
    ...fields,
  };
}

function unexpected(name: string) {
  return () => Promise.reject(new Error(`unexpected call of ${name}`));
}

export interface TestServices {
  client?: Partial<SyncDialogClient>;
  collectionApi?: Partial<CollectionApi>;
  opened?: string[];
  copied?: string[];
  engine?: Partial<SyncDialogEngine>;
  folder?: { ready: boolean; reason: string; missing?: boolean };
  linking?: Partial<SyncLinking>;
}

export function renderWithServices(ui: ReactNode, stubs: TestServices = {}) {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } });
  const client = new Proxy(stubs.client ?? {}, {
    get: (target, name: string) => (target as Record<string, unknown>)[name] ?? unexpected(name),
  }) as SyncDialogClient;
  const services: SyncDialogServices = {
    client,
    collectionApi: (stubs.collectionApi ?? {}) as CollectionApi,
    openExternalUrl: (url) => stubs.opened?.push(url),
    providerLabel: (provider) => ({ github: "GitHub", gitlab: "GitLab", codecommit: "AWS CodeCommit" })[provider] ?? "",
    copyText: async (text) => {
      stubs.copied?.push(text);
    },
    engine: {
      plan: unexpected("plan"),
      pullAutomatically: unexpected("pullAutomatically"),
      pull: unexpected("pull"),
      push: unexpected("push"),
      markSynced: unexpected("markSynced"),
      bringToBranch: unexpected("bringToBranch"),
      readBranchHead: unexpected("readBranchHead"),
      restorePlan: unexpected("restorePlan"),
      restore: unexpected("restore"),
      reportConflicts: unexpected("reportConflicts"),
      ...stubs.engine,
    },
    useLocalFolderLink: () => stubs.folder ?? { ready: true, reason: "" },
    LinkChooser: () => <p>Link chooser</p>,
    linking: {
      desktop: () => true,
      lookAtFolder: unexpected("lookAtFolder"),
      lookAtFolderChosenAgain: unexpected("lookAtFolderChosenAgain"),
      linkFolder: unexpected("linkFolder"),
      linkRepository: unexpected("linkRepository"),
      linkBucket: unexpected("linkBucket"),
      ...stubs.linking,
    },
  };
  const wrap = (inner: ReactNode) => (
    <QueryClientProvider client={queryClient}>
      <SyncDialogServicesContext.Provider value={services}>{inner}</SyncDialogServicesContext.Provider>
    </QueryClientProvider>
  );
  const view = render(wrap(ui));
  return { ...view, rerender: (next: ReactNode) => view.rerender(wrap(next)), queryClient };
}

/** Renders `view` with the link as the cache holds it, so answers that replace the link show. */
export function CachedLink({ initial, view }: { initial: SyncDialogLink; view: (link: SyncDialogLink) => ReactNode }) {
  const { data } = useQuery({
    queryKey: ["collectionsync", "link", initial.collectionId],
    queryFn: () => initial,
    initialData: initial,
    staleTime: Infinity,
  });
  return <>{view(data)}</>;
}
