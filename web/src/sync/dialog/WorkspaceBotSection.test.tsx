import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import type { BotConnectionEntry } from "./dialogServices";
import { CachedLink, renderWithServices, testLink, testScope } from "../testing/dialogTestServices";
import { WorkspaceBotSection } from "./WorkspaceBotSection";

afterEach(cleanup);

test("GitHub App: a read-only installation is marked and cannot be added", async () => {
  const client = {
    listBotConnections: async () => ({ connections: [], githubAppBotAvailable: true }),
    listGitHubAppInstallations: async () => ({
      installations: [{ id: 5n, accountLogin: "acme", accountType: "Organization", repositorySelection: "selected", contentsWrite: false }],
      installUrl: "",
    }),
  };
  renderWithServices(<WorkspaceBotSection busy={false} link={testLink()} scope={testScope} />, { client });
  expect(screen.getByText("Everyone pushes with their own account.")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Use a workspace bot…" }));
  const installation = (await screen.findByLabelText("Installation")) as HTMLSelectElement;
  expect(installation.selectedOptions[0].textContent).toBe("acme (organization), selected repositories (read only)");
  expect((screen.getByRole("button", { name: "Add the app as bot" }) as HTMLButtonElement).disabled).toBe(true);
  expect(screen.getByText(/Pushed-by/)).toBeTruthy();
});

test("a bot user token: added, chosen, then used for the collection", async () => {
  let bots: BotConnectionEntry[] = [];
  const calls: unknown[] = [];
  const client = {
    listBotConnections: async () => ({ connections: bots, githubAppBotAvailable: false }),
    createBotConnection: async (request: { token: string }) => {
      calls.push(request);
      const bot = { id: "b1", provider: "gitlab", serverUrl: "https://gitlab.com", accountLogin: "ci-bot", kind: "token", commitAuthor: "" };
      bots = [bot];
      return { connection: bot };
    },
    setSyncLinkBot: async (request: { botConnectionId: string }) => {
      calls.push(request);
      return { link: testLink({ provider: "gitlab", botConnectionId: request.botConnectionId, botAccountLogin: "ci-bot" }) };
    },
  };
  renderWithServices(
    <CachedLink initial={testLink({ provider: "gitlab" })} view={(link) => <WorkspaceBotSection busy={false} link={link} scope={testScope} />} />,
    { client },
  );
  fireEvent.click(screen.getByRole("button", { name: "Use a workspace bot…" }));
  await screen.findByText(/Paste a project or group access token/);
  fireEvent.change(screen.getByLabelText("Token"), { target: { value: " glpat " } });
  fireEvent.click(screen.getByRole("button", { name: "Add bot account" }));
  const choice = (await screen.findByLabelText("Bot account")) as HTMLSelectElement;
  expect(choice.selectedOptions[0].textContent).toBe("ci-bot on gitlab.com");
  fireEvent.click(screen.getByRole("button", { name: "Use for this collection" }));
  await screen.findByText("Workspace bot: ci-bot");
  expect(calls).toEqual([
    { workspaceId: "ws", provider: "gitlab", token: "glpat", serverUrl: "", username: "" },
    { collectionId: "c1", botConnectionId: "b1" },
  ]);
  await waitFor(() => expect(screen.queryByLabelText("Bot account")).toBeNull());
});
