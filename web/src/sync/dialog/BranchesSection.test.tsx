import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { writeSyncFiles } from "../format/files";
import { request, snapshot } from "../testing/testSnapshots";
import { BranchesSection } from "./BranchesSection";
import type { SyncBranchEntry } from "./dialogServices";
import { renderWithServices, testLink, testScope } from "../testing/dialogTestServices";

afterEach(cleanup);

const branchList: SyncBranchEntry[] = [
  { name: "main", default: true, current: true },
  { name: "dev", default: false, current: false },
];

function setUp(unsynced: number, outcome: "switched" | "conflicts" = "switched") {
  const queries: string[] = [];
  const switched: unknown[] = [];
  const texts: string[] = [];
  const client = {
    listSyncLinkBranches: async ({ query }: { query: string }) => {
      queries.push(query);
      return { branches: branchList, total: 2, defaultBranch: "main", currentBranch: "main", canCreate: true };
    },
    switchSyncLinkBranch: async (request: { branch: string; discard: boolean }) => {
      switched.push(request);
      return { link: testLink({ branch: request.branch }) };
    },
  };
  const engine = {
    bringToBranch: async (_target: unknown, discard: boolean) => ({
      outcome,
      incoming: discard ? 3 : 0,
    }),
  };
  renderWithServices(
    <BranchesSection busy={false} link={testLink()} onSwitched={(text) => texts.push(text)} scope={testScope} unsynced={unsynced} />,
    { client, engine },
  );
  fireEvent.click(screen.getByRole("button", { name: "Branches…" }));
  return { queries, switched, texts };
}

test("the search asks the server once the typing has stopped for 250 ms", async () => {
  const { queries } = setUp(0);
  await screen.findByText("dev");
  expect(screen.getByText("Branch main").parentElement!.textContent).toBe("Branch main · default branch");
  const field = screen.getByLabelText("Search branches");
  fireEvent.change(field, { target: { value: "f" } });
  fireEvent.change(field, { target: { value: "fe " } });
  await waitFor(() => expect(queries).toEqual(["", "fe"]));
  await new Promise((resolve) => setTimeout(resolve, 300));
  expect(queries).toEqual(["", "fe"]);
});

test.each([
  ["Keep my edits", false, "Switched to dev. The collection already matched that branch. 2 unsynced edits came along and can be pushed."],
  ["Discard them", true, "Switched to dev. The collection now has the state of that branch (3 changes). 2 unsynced edits discarded."],
])("switching with 2 unsynced edits asks first: %s", async (choice, discard, text) => {
  const { switched, texts } = setUp(2);
  fireEvent.click(await screen.findByRole("button", { name: "Switch" }));
  expect(screen.getByRole("alert").textContent).toMatch(/^This collection has 2 unsynced edits that were not pushed to main\./);
  fireEvent.click(screen.getByRole("button", { name: choice }));
  await waitFor(() => expect(texts).toEqual([text]));
  expect(switched).toEqual([{ collectionId: "c1", branch: "dev", unsyncedChanges: 2, discard }]);
});

test("a switch whose kept edits conflict ends with the conflicts text", async () => {
  const { texts } = setUp(1, "conflicts");
  fireEvent.click(await screen.findByRole("button", { name: "Switch" }));
  fireEvent.click(screen.getByRole("button", { name: "Keep my edits" }));
  await waitFor(() => expect(texts[0]).toMatch(/^Switched to dev\. Your 1 unsynced edit and the branch changed the same things/));
});

test("a new branch name is checked against the list, trimmed", async () => {
  setUp(0);
  fireEvent.click(await screen.findByRole("button", { name: "New branch from main…" }));
  const name = screen.getByLabelText("New branch name");
  fireEvent.change(name, { target: { value: "dev " } });
  expect(screen.getByText("A branch with this name already exists.")).toBeTruthy();
  expect((screen.getByRole("button", { name: "Create branch" }) as HTMLButtonElement).disabled).toBe(true);
  fireEvent.change(name, { target: { value: "feature/x" } });
  expect(screen.getByText("The branch starts at the latest commit of main.")).toBeTruthy();
});

test("compare shows the count, the changes and the fields set differently", async () => {
  const files = (url: string, extra: boolean) => ({
    files: Object.entries(
      writeSyncFiles(snapshot({ requests: [request("r1", { url }), ...(extra ? [request("r2", { name: "Extra" })] : [])] })).files,
    ).map(([path, content]) => ({ path, content })),
  });
  const client = {
    listSyncLinkBranches: async () => ({ branches: branchList, total: 5, defaultBranch: "main", currentBranch: "main", canCreate: false }),
    compareSyncBranches: async () => ({ compareUrl: "" }),
  };
  const engine = {
    readBranchHead: async (_target: unknown, branch: string) => (branch === "main" ? files("/a", false) : files("/b", true)),
  };
  renderWithServices(<BranchesSection busy={false} link={testLink()} onSwitched={() => {}} scope={testScope} unsynced={0} />, {
    client,
    engine,
  });
  fireEvent.click(screen.getByRole("button", { name: "Branches…" }));
  expect(await screen.findByText("Showing 2 of 5 branches. Search to narrow the list.")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Compare" }));
  await screen.findByText("What dev changes compared with main: 1 added, 1 changed.");
  expect(screen.getByText("added request Extra")).toBeTruthy();
  expect(screen.getByText("/a")).toBeTruthy();
  expect(screen.getByText("/b")).toBeTruthy();
});
