import { describe, expect, it } from "vitest";
import { basePathForLayout, collectionSlug, parseRepositoryAddress, providerLabel, storageKindShortLabel } from "./providers";

describe("parseRepositoryAddress", () => {
  it.each([
    ["git@github.com:acme/api.git", "", { provider: "github", owner: "acme", name: "api", server: "" }],
    ["https://github.com/acme/api", "", { provider: "github", owner: "acme", name: "api", server: "" }],
    ["https://github.com/acme/api/blob/main/src/x.yaml", "", { provider: "github", owner: "acme", name: "api", server: "" }],
    ["https://gitlab.com/group/sub/api/-/tree/main", "", { provider: "gitlab", owner: "group/sub", name: "api", server: "" }],
    ["https://GitLab.Example.com:8443/group/api.git", "gitlab", { provider: "gitlab", owner: "group", name: "api", server: "https://gitlab.example.com:8443" }],
    ["acme/api", "bitbucket", { provider: "bitbucket", owner: "acme", name: "api", server: "" }],
    ["https://bitbucket.org/acme/api/src/main/", "", { provider: "bitbucket", owner: "acme", name: "api", server: "" }],
    ["https://dev.azure.com/org/Proj/_git/repo", "", { provider: "azuredevops", owner: "org/Proj", name: "repo", server: "" }],
    ["https://dev.azure.com/org/Proj", "", { provider: "azuredevops", owner: "org/Proj", name: "Proj", server: "" }],
    ["git@ssh.dev.azure.com:v3/org/Proj/repo", "", { provider: "azuredevops", owner: "org/Proj", name: "repo", server: "" }],
    ["https://git-codecommit.eu-central-1.amazonaws.com/v1/repos/api", "", { provider: "codecommit", owner: "eu-central-1", name: "api", server: "" }],
    ["https://codeberg.org/acme/api", "", { provider: "gitea", owner: "acme", name: "api", server: "" }],
  ])("reads %j", (address, provider, expected) => {
    expect(parseRepositoryAddress(address, provider as never)).toEqual(expected);
  });

  it.each([
    ["  ", "", "Enter a repository address."],
    ["http://[bad/x", "", '"http://[bad/x" is not a repository address.'],
    ["https://git.example.com/a/b", "", "Ombrelan does not know which provider git.example.com is. Name it (GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or CodeCommit)."],
    ["acme/api", "", "Name the provider, or paste the full repository address."],
    ["https://github.com/acme", "", '"https://github.com/acme" does not name a repository (owner/name).'],
    ["https://github.com/group/sub/api", "", '"https://github.com/group/sub/api" does not name a repository (owner/name).'],
    ["https://dev.azure.com/org", "", /organization\/project\/_git\/repository\.$/],
    ["acme/api", "codecommit", /\/v1\/repos\/name\.$/],
  ])("refuses %j", (address, provider, message) => {
    expect(() => parseRepositoryAddress(address, provider as never)).toThrow(message);
  });
});

describe("layouts and labels", () => {
  it("derives base paths and slugs", () => {
    expect(basePathForLayout("single", "Billing API")).toBe("");
    expect(basePathForLayout("monorepo", "Crème Brûlée API!")).toBe("collections/creme-brulee-api");
    expect(basePathForLayout("custom", "x", "  /apis/billing/ ")).toBe("apis/billing");
    expect(collectionSlug("Привет")).toBe("collection");
    expect(collectionSlug("a".repeat(70))).toHaveLength(60);
  });

  it("names providers and storage kinds", () => {
    expect(providerLabel("gitea")).toBe("Gitea / Forgejo");
    expect(providerLabel("fossil")).toBe("fossil");
    expect(storageKindShortLabel("gcs")).toBe("Google Cloud Storage");
    expect(storageKindShortLabel("minio")).toBe("S3");
  });
});
