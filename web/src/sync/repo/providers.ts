// The places a collection can be linked to: Git providers, bucket storage kinds and folders; repository
// layouts and base paths; and reading a repository address typed or pasted by the user.

import type { SyncLayout } from "../format/repoConfig";

export type GitProvider = "github" | "gitlab" | "bitbucket" | "azuredevops" | "codecommit" | "gitea";
export type LinkProvider = GitProvider | "s3" | "local";

export interface ProviderField {
  /** Where the value travels in ConnectToken. */
  target: "serverUrl" | "username";
  label: string;
  required: boolean;
  kind: "host" | "email" | "text";
  placeholder: string;
}

export interface GitProviderInfo {
  id: GitProvider;
  label: string;
  tokenLabel: string;
  tokenHint: string;
  fields: ProviderField[];
  note: string;
}

const hostField = (required: boolean, placeholder: string): ProviderField => ({
  target: "serverUrl",
  label: "Host",
  required,
  kind: "host",
  placeholder,
});

/** The six Git providers, in the order offered. */
export const gitProviders: readonly GitProviderInfo[] = [
  {
    id: "github",
    label: "GitHub",
    tokenLabel: "Access token",
    tokenHint: "Fine-grained token with Contents: read and write, or a classic token with the repo scope",
    fields: [hostField(false, "github.com, or github.example.com")],
    note: "",
  },
  {
    id: "gitlab",
    label: "GitLab",
    tokenLabel: "Access token",
    tokenHint: "Personal, project or group access token with the api scope",
    fields: [hostField(false, "gitlab.com, or gitlab.example.com")],
    note: "",
  },
  {
    id: "bitbucket",
    label: "Bitbucket",
    tokenLabel: "Access token",
    tokenHint: "Atlassian API token with Bitbucket repository read and write scopes",
    fields: [{ target: "username", label: "Atlassian account email", required: true, kind: "email", placeholder: "" }],
    note: "",
  },
  {
    id: "azuredevops",
    label: "Azure DevOps",
    tokenLabel: "Personal access token",
    tokenHint: "Token with the Code (Read & write) scope",
    fields: [
      {
        target: "serverUrl",
        label: "Organization",
        required: true,
        kind: "text",
        placeholder: "my-organization, or https://dev.azure.com/my-organization",
      },
    ],
    note: "Create the token in Azure DevOps under User settings, Personal access tokens. One connection covers one organization.",
  },
  {
    id: "codecommit",
    label: "AWS CodeCommit",
    tokenLabel: "Secret access key",
    tokenHint: "Secret access key of the IAM access key",
    fields: [
      { target: "username", label: "Access key ID", required: true, kind: "text", placeholder: "" },
      { target: "serverUrl", label: "Region", required: true, kind: "text", placeholder: "eu-central-1" },
    ],
    note:
      "Use an IAM access key, not HTTPS Git credentials. It needs codecommit:GetBranch, GetFolder, GetBlob, GetCommit, " +
      "CreateCommit, ListRepositories, BatchGetRepositories and ListBranches. One connection covers one region.",
  },
  {
    id: "gitea",
    label: "Gitea / Forgejo",
    tokenLabel: "Access token",
    tokenHint: "Token with the repository (read and write) and user (read) scopes",
    fields: [hostField(true, "gitea.example.com")],
    note: "Create the token under Settings, Applications on your server. Gitea 1.20 or newer, or any Forgejo. One connection covers one server.",
  },
];

/** The label of a provider id; an unknown id is its own label. */
export function providerLabel(provider: string): string {
  return gitProviders.find((info) => info.id === provider)?.label ?? provider;
}

export function isGitProvider(provider: string): provider is GitProvider {
  return gitProviders.some((info) => info.id === provider);
}

export interface StorageKind {
  id: "s3" | "gcs" | "azure" | "oss";
  label: string;
  shortLabel: string;
}

/** Storage kinds of a bucket connection, in the order offered. */
export const storageKinds: readonly StorageKind[] = [
  { id: "s3", label: "Amazon S3 or S3-compatible (R2, MinIO, …)", shortLabel: "S3" },
  { id: "gcs", label: "Google Cloud Storage", shortLabel: "Google Cloud Storage" },
  { id: "azure", label: "Azure Blob Storage", shortLabel: "Azure Blob Storage" },
  { id: "oss", label: "Alibaba Cloud OSS", shortLabel: "Alibaba Cloud OSS" },
];

/** The short label of a bucket connection's kind in lists; any other kind is listed as "S3". */
export function storageKindShortLabel(kind: string): string {
  return storageKinds.find((item) => item.id === kind)?.shortLabel ?? "S3";
}

/** The public Git hosts and their providers. */
export const gitHostProviders: Readonly<Record<string, GitProvider>> = {
  "github.com": "github",
  "gitlab.com": "gitlab",
  "bitbucket.org": "bitbucket",
  "dev.azure.com": "azuredevops",
  "ssh.dev.azure.com": "azuredevops",
  "gitea.com": "gitea",
  "codeberg.org": "gitea",
};

const codeCommitHost = /^git-codecommit\.([a-z0-9-]+)\.amazonaws\.com(:\d+)?$/;

/** The provider of a known Git host (lower case, possibly with a port), or undefined. */
export function providerOfHost(host: string): GitProvider | undefined {
  if (codeCommitHost.test(host)) return "codecommit";
  return Object.hasOwn(gitHostProviders, host) ? gitHostProviders[host] : undefined;
}

export interface SyncLayoutInfo {
  id: SyncLayout;
  label: string;
  hint: string;
}

/** Repository layouts, in the order offered. */
export const syncLayouts: readonly SyncLayoutInfo[] = [
  { id: "single", label: "One collection per repository", hint: "The collection is the repository root." },
  { id: "monorepo", label: "Folder per collection", hint: "Every collection gets its own folder under collections/." },
  { id: "custom", label: "Custom path", hint: "Any folder of the repository." },
];

/** A folder name made from a collection's name. */
export function collectionSlug(name: string): string {
  const slug = name
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60);
  return slug === "" ? "collection" : slug;
}

/** The base path of a collection named `name` in a repository of the given layout. */
export function basePathForLayout(layout: SyncLayout, name: string, custom = ""): string {
  if (layout === "single") return "";
  if (layout === "monorepo") return `collections/${collectionSlug(name)}`;
  return custom.trim().replace(/^\/+/, "").replace(/\/+$/, "");
}

export interface RepositoryAddress {
  provider: GitProvider;
  /** The owner's path; Azure DevOps: "organization/project"; CodeCommit: the region. */
  owner: string;
  name: string;
  /** "https://" and the host of a self-hosted server; "" for the public hosts. */
  server: string;
}

const webPageSegments = new Set(["-", "tree", "blob", "src", "branch"]);

function decodeSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** Reads a repository address; `provider` is "" to detect it from the host. Throws with a user-facing text. */
export function parseRepositoryAddress(address: string, provider: GitProvider | "" = ""): RepositoryAddress {
  const text = address.trim();
  if (text === "") throw new Error("Enter a repository address.");

  let host = "";
  let path = text;
  const scp = /^[A-Za-z0-9_.-]+@([A-Za-z0-9_.-]+):(.*)$/.exec(text);
  if (scp) {
    host = scp[1];
    path = scp[2];
  } else if (/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      throw new Error(`"${text}" is not a repository address.`);
    }
    host = url.host;
    path = url.pathname;
  }
  host = host.toLowerCase();

  const known = host ? providerOfHost(host) : undefined;
  const chosen = provider || known;
  if (!chosen) {
    throw new Error(
      host
        ? `Ombrelan does not know which provider ${host} is. Name it (GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or CodeCommit).`
        : "Name the provider, or paste the full repository address.",
    );
  }

  let segments = path
    .split("/")
    .map((segment) => decodeSegment(segment).trim())
    .filter((segment) => segment !== "");
  if (segments.length > 0) segments[segments.length - 1] = segments[segments.length - 1].replace(/\.git$/, "");
  segments = segments.filter((segment) => segment !== "");

  if (chosen === "azuredevops") {
    segments = segments.filter((segment) => segment !== "_git" && segment !== "v3");
    if (segments.length === 2) segments = [segments[0], segments[1], segments[1]];
    if (segments.length !== 3) {
      throw new Error(
        "An Azure DevOps address looks like https://dev.azure.com/organization/project/_git/repository.",
      );
    }
    return { provider: chosen, owner: `${segments[0]}/${segments[1]}`, name: segments[2], server: "" };
  }

  if (chosen === "codecommit") {
    const region = host.split(".")[1] ?? "";
    const name = segments.at(-1) ?? "";
    if (!host || region === "" || name === "") {
      throw new Error(
        "A CodeCommit address looks like https://git-codecommit.<region>.amazonaws.com/v1/repos/name.",
      );
    }
    return { provider: chosen, owner: region, name, server: "" };
  }

  const cut = segments.findIndex((segment, index) => index >= 2 && webPageSegments.has(segment));
  if (cut >= 0) segments = segments.slice(0, cut);
  if (segments.length < 2 || (chosen !== "gitlab" && segments.length !== 2)) {
    throw new Error(`"${text}" does not name a repository (owner/name).`);
  }
  return {
    provider: chosen,
    owner: segments.slice(0, -1).join("/"),
    name: segments[segments.length - 1],
    server: host && !known ? `https://${host}` : "",
  };
}
