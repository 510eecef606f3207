import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { RepoSettingsSection } from "./RepoSettingsSection";
import type { SyncDialogRepoConfig } from "./dialogServices";
import { renderWithServices, testLink, testScope } from "../testing/dialogTestServices";

afterEach(cleanup);

const valid: SyncDialogRepoConfig = {
  state: "valid",
  problemLines: [],
  collections: [
    { name: "Shop", path: "shop", id: "c1" },
    { name: "Billing", path: "billing", id: "c2" },
  ],
  secretsPolicy: "refuse",
  allowedVariables: ["BASE_URL"],
  reviewSummary: true,
};

test("a valid file: state line, write and show", async () => {
  const calls: unknown[] = [];
  const texts: string[] = [];
  const client = {
    writeSyncRepoConfig: async (request: { dryRun: boolean }) => {
      calls.push(request);
      return { written: !request.dryRun, config: { content: "format: ombrelan.sync/1\n" }, link: undefined };
    },
  };
  const link = testLink({ basePath: "shop", manageConfig: true });
  renderWithServices(<RepoSettingsSection busy={false} config={valid} link={link} onWritten={(text) => texts.push(text)} scope={testScope} />, {
    client,
  });
  expect(
    screen.getByText(
      '.ombrelan/sync.yaml lists 2 collections, this one as "Shop". Secrets policy: pushes with a typed credential are refused; only 1 listed environment variable may be pushed with a value.',
    ),
  ).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Update sync.yaml" }));
  await waitFor(() => expect(texts).toEqual([".ombrelan/sync.yaml was committed to main."]));
  fireEvent.click(screen.getByRole("button", { name: "Show the file" }));
  expect((await screen.findByLabelText("sync.yaml as it would be written")).textContent).toBe("format: ombrelan.sync/1\n");
  expect(calls).toEqual([
    { collectionId: "c1", keepUpdated: true, dryRun: false },
    { collectionId: "c1", keepUpdated: true, dryRun: true },
  ]);
});

test("pushing via pull requests: the file can only be shown", () => {
  const link = testLink({ basePath: "other", pushViaPullRequest: true });
  renderWithServices(<RepoSettingsSection busy={false} config={valid} link={link} onWritten={() => {}} scope={testScope} />);
  expect(screen.getByText(/this collection is not in it yet/)).toBeTruthy();
  expect((screen.getByLabelText(/Keep this collection's entry/) as HTMLInputElement).disabled).toBe(true);
  expect(screen.queryByRole("button", { name: /sync\.yaml/ })).toBeNull();
  expect(screen.getByRole("button", { name: "Show the file" })).toBeTruthy();
  expect(screen.getByText(/does not commit the file to main/)).toBeTruthy();
});

test("an invalid file offers nothing to write", () => {
  const config = { ...valid, state: "invalid", collections: [] };
  renderWithServices(<RepoSettingsSection busy={false} config={config} link={testLink()} onWritten={() => {}} scope={testScope} />);
  expect(screen.getByText(/Ombrelan never overwrites a file with errors/)).toBeTruthy();
  expect(screen.queryByRole("button")).toBeNull();
  expect(screen.queryByRole("checkbox")).toBeNull();
});
