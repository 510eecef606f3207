import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { LinkLocalFolderDialog } from "./LinkLocalFolderDialog";
import { cleanFolderBasePath } from "../folder/folderLinks";
import { LinkBucketDialog } from "./LinkBucketDialog";
import { LinkRepositoryDialog } from "./LinkRepositoryDialog";
import type { ProviderConnectionStatus, RepositoryEntry } from "./dialogServices";
import { renderWithServices, testLink } from "../testing/dialogTestServices";

afterEach(cleanup);

const props = { collectionId: "c1", collectionName: "Café Orders", onClose: () => {}, workspaceId: "ws" };
const github: ProviderConnectionStatus = {
  provider: "github",
  available: true,
  serverUrl: "https://github.com",
  connection: { login: "ann", kind: "token", serverUrl: "https://github.com", connectedAt: "t1" },
};
const repo = (fullName: string, fields: Partial<RepositoryEntry> = {}): RepositoryEntry => ({
  owner: fullName.split("/")[0],
  name: fullName.split("/")[1],
  fullName,
  private: true,
  defaultBranch: "main",
  canPush: true,
  ...fields,
});

test("chooser: tabs marked when connected; the token form of a provider not connected", async () => {
  const tokens: unknown[] = [];
  const client = {
    listConnections: async () => ({ providers: [{ provider: "gitlab", available: false, serverUrl: "" }, github] }),
    listRepositories: async () => ({ repositories: [], manageUrl: "" }),
    connectToken: async (request: unknown) => {
      tokens.push(request);
      return {};
    },
  };
  renderWithServices(<LinkRepositoryDialog {...props} />, { client });
  const tab = await screen.findByRole("tab", { name: "GitHub ✓" });
  expect(tab.getAttribute("aria-selected")).toBe("true");
  expect(screen.getAllByRole("tab").map((item) => item.textContent).slice(-2)).toEqual(["Bucket", "Folder"]);
  await screen.findByText("No repositories you can push to.");

  fireEvent.click(screen.getByRole("tab", { name: "GitLab" }));
  expect(screen.getByText("Connect GitLab with an access token:")).toBeTruthy();
  expect(screen.queryByRole("button", { name: "Connect GitLab" })).toBeNull();
  const connect = screen.getByRole("button", { name: "Connect with token" }) as HTMLButtonElement;
  expect(connect.disabled).toBe(true);
  const token = screen.getByLabelText("Access token") as HTMLInputElement;
  expect(token.type).toBe("password");
  fireEvent.change(token, { target: { value: "  glpat-1  " } });
  fireEvent.change(screen.getByLabelText("Host"), { target: { value: " gitlab.example.com " } });
  fireEvent.click(connect);
  await waitFor(() => expect(token.value).toBe(""));
  expect(tokens).toEqual([{ provider: "gitlab", token: "glpat-1", serverUrl: "gitlab.example.com", username: "" }]);
});

test("repository form: pushable repositories only, default branch, the file's layout, and the link", async () => {
  const linked: unknown[] = [];
  const client = {
    listConnections: async () => ({ providers: [github] }),
    listRepositories: async () => ({
      repositories: [repo("acme/read-only", { canPush: false }), repo("acme/api", { private: false, defaultBranch: "dev" }), repo("acme/web")],
      manageUrl: "",
    }),
    listBranches: async () => ({ branches: ["main", "dev"] }),
    readRepoSyncConfig: async () => ({
      config: {
        state: "invalid",
        problems: [{ path: "collections[0]", message: "path is missing" }],
        collections: [],
        allowedVariables: [],
      } as never,
    }),
  };
  const linking = {
    linkRepository: async (choice: unknown) => {
      linked.push(choice);
      return testLink();
    },
  };
  const { queryClient } = renderWithServices(<LinkRepositoryDialog {...props} />, { client, linking });
  const select = (await screen.findByLabelText("Repository")) as HTMLSelectElement;
  expect([...select.options].map((option) => option.textContent)).toEqual(["acme/api (public)", "acme/web"]);
  expect(screen.getByText(/This repository is public/)).toBeTruthy();
  await waitFor(() => expect((screen.getByLabelText("Branch") as HTMLSelectElement).value).toBe("dev"));
  expect((screen.getByLabelText("Folder in the repository") as HTMLInputElement).value).toBe("cafe-orders");
  await screen.findByText(/The repository's \.ombrelan\/sync\.yaml has errors/);
  expect(screen.getByText("collections[0]: path is missing")).toBeTruthy();

  fireEvent.change(screen.getByLabelText("Find repository"), { target: { value: " WEB " } });
  expect([...select.options].map((option) => option.textContent)).toEqual(["acme/web"]);
  fireEvent.change(screen.getByLabelText("Layout"), { target: { value: "monorepo" } });
  expect((screen.getByLabelText("Folder in the repository") as HTMLInputElement).value).toBe("/collections/cafe-orders");
  await waitFor(() => expect((screen.getByLabelText("Branch") as HTMLSelectElement).value).toBe("main"));
  await screen.findByText("collections[0]: path is missing");
  fireEvent.click(screen.getByRole("button", { name: "Link collection" }));
  await waitFor(() => expect(queryClient.getQueryData(["collectionsync", "link", "c1"])).toBeTruthy());
  expect(linked).toEqual([
    {
      collectionId: "c1",
      provider: "github",
      repoOwner: "acme",
      repoName: "web",
      branch: "main",
      basePath: "collections/cafe-orders",
      writeConfig: false,
      configState: "invalid",
    },
  ]);
});

test("folder: only on the desktop; a full path is looked at; the base path is cleaned", async () => {
  renderWithServices(<LinkLocalFolderDialog {...props} />, { linking: { desktop: () => false } });
  expect(screen.getByText(/A browser cannot read your files/)).toBeTruthy();
  cleanup();

  const linked: unknown[] = [];
  const linking = {
    desktop: () => true,
    lookAtFolder: async () => ({
      config: { state: "valid", collections: [{ name: "A", path: "a", id: "" }], secretsPolicy: "refuse" },
      suggested: "collections/cafe-orders",
    }),
    linkFolder: async (folder: string, choice: unknown) => {
      linked.push([folder, choice]);
      return testLink({ provider: "local" });
    },
  };
  renderWithServices(<LinkLocalFolderDialog {...props} />, { linking });
  const folder = screen.getByLabelText("Folder on this computer");
  fireEvent.change(folder, { target: { value: "work/api" } });
  expect(screen.getByText(/Type the folder's full path/)).toBeTruthy();
  expect((screen.getByRole("button", { name: "Link folder" }) as HTMLButtonElement).disabled).toBe(true);
  fireEvent.change(folder, { target: { value: "/home/ann/api" } });
  await screen.findByText(
    "This folder has sync settings (.ombrelan/sync.yaml) listing 1 collection; writing a typed credential is refused.",
  );
  const inside = screen.getByLabelText("Folder inside it") as HTMLInputElement;
  expect(inside.value).toBe("collections/cafe-orders");
  fireEvent.change(inside, { target: { value: " \\team\\orders/ " } });
  fireEvent.click(screen.getByRole("button", { name: "Link folder" }));
  await waitFor(() => expect(linked).toHaveLength(1));
  expect(linked[0]).toEqual([
    "/home/ann/api",
    { collectionId: "c1", collectionName: "Café Orders", basePath: "team/orders", autoPush: false },
  ]);
  expect(cleanFolderBasePath("/")).toBe("");
});

test("bucket: the add form when none exists; the new connection is chosen for the link", async () => {
  let connections: { id: string; name: string; kind: string; bucket: string; prefix: string }[] = [];
  const created: unknown[] = [];
  const linked: unknown[] = [];
  const client = {
    listBucketConnections: async () => ({ connections }),
    createBucketConnection: async (request: { name: string; bucket: string; prefix: string }) => {
      created.push(request);
      const connection = { id: "b2", name: request.name, kind: "gcs", bucket: request.bucket, prefix: request.prefix };
      connections = [{ id: "b1", name: "Old", kind: "s3", bucket: "old", prefix: "" }, connection];
      return { connection };
    },
  };
  const linking = {
    linkBucket: async (choice: unknown) => {
      linked.push(choice);
      return testLink({ provider: "s3" });
    },
  };
  renderWithServices(<LinkBucketDialog {...props} />, { client, linking });
  await screen.findByText(/^No bucket is connected to this workspace yet\. A workspace admin adds one: Use an access key/);
  fireEvent.change(screen.getByLabelText("Storage"), { target: { value: "gcs" } });
  expect(screen.queryByLabelText("Region")).toBeNull();
  fireEvent.change(screen.getByLabelText("Name"), { target: { value: " Team " } });
  fireEvent.change(screen.getByLabelText("Bucket"), { target: { value: "team-bucket" } });
  fireEvent.change(screen.getByLabelText("Folder for Ombrelan (optional)"), { target: { value: "ombrelan" } });
  fireEvent.change(screen.getByLabelText("HMAC access ID"), { target: { value: "GOOG1" } });
  fireEvent.change(screen.getByLabelText("HMAC secret"), { target: { value: "s3cret" } });
  fireEvent.click(screen.getByRole("button", { name: "Connect bucket" }));
  const choice = (await screen.findByLabelText("Storage connection")) as HTMLSelectElement;
  await waitFor(() => expect(choice.value).toBe("b2"));
  expect(choice.selectedOptions[0].textContent).toBe("Team (Google Cloud Storage · team-bucket/ombrelan)");
  expect(created).toEqual([
    {
      workspaceId: "ws",
      kind: "gcs",
      name: "Team",
      bucket: "team-bucket",
      region: "",
      endpoint: "",
      prefix: "ombrelan",
      accessKeyId: "GOOG1",
      secretAccessKey: "s3cret",
    },
  ]);
  fireEvent.click(screen.getByRole("button", { name: "Link collection" }));
  await waitFor(() => expect(linked).toEqual([{ collectionId: "c1", bucketConnectionId: "b2", basePath: "cafe-orders" }]));
});
