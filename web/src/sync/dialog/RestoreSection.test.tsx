import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { Code, ConnectError } from "@connectrpc/connect";
import { RestoreSection } from "./RestoreSection";
import type { RemoteVersion, SyncDialogPlan } from "./dialogServices";
import { renderWithServices, testLink, testScope } from "../testing/dialogTestServices";

afterEach(cleanup);

const commits: RemoteVersion[] = [
  { revision: "aaaaaaa111", author: "Ann", message: "Latest", time: "" },
  { revision: "bbbbbbb222", author: "", message: "", time: "" },
  { revision: "ccccccc333", author: "Bo", message: "Same as now", time: "" },
];

const view = (fields: Partial<SyncDialogPlan>) => fields as SyncDialogPlan;

test("versions, a preview that matches already, and a restore", async () => {
  const restored: string[] = [];
  const texts: string[] = [];
  const client = { listRemoteCommits: async () => ({ commits }) };
  const engine = {
    restorePlan: async (_target: unknown, revision: string) => ({
      plan: revision,
      view:
        revision === "ccccccc333"
          ? view({ incoming: [], upserts: 0, deletes: 0 })
          : view({ incoming: [{ entity: "request", id: "r1", name: "Get", change: "deleted" }], upserts: 1, deletes: 0 }),
    }),
    restore: async (_target: unknown, plan: unknown) => {
      restored.push(plan as string);
    },
  };
  renderWithServices(
    <RestoreSection busy={false} link={testLink()} onRestored={(text) => texts.push(text)} place="repository" scope={testScope} />,
    { client, engine },
  );
  fireEvent.click(screen.getByRole("button", { name: "Restore a version…" }));
  const items = within(await screen.findByRole("list", { name: "Versions" })).getAllByRole("listitem");
  expect(within(items[0]).queryByRole("button")).toBeNull();
  expect(items[0].textContent).toContain("Current");
  expect(items[1].textContent).toContain("(no message) Unknown author · bbbbbbb");

  fireEvent.click(within(items[2]).getByRole("button", { name: "Preview" }));
  await screen.findByText("The collection and the repository already match this version.");
  expect((screen.getByRole("button", { name: "Restore this version" }) as HTMLButtonElement).disabled).toBe(true);

  fireEvent.click(screen.getByRole("button", { name: "Back to the list" }));
  fireEvent.click(within(screen.getAllByRole("listitem")[1]).getByRole("button", { name: "Preview" }));
  await screen.findByText(/The result is pushed as a new commit \(1 file\)/);
  fireEvent.click(screen.getByRole("button", { name: "Restore this version" }));
  await waitFor(() => expect(texts).toEqual(["Restored. The collection and the repository are at version bbbbbbb again."]));
  expect(restored).toEqual(["bbbbbbb222"]);
});

test("the section is hidden where the server refuses the version list", async () => {
  const client = { listRemoteCommits: () => Promise.reject(new ConnectError("no", Code.PermissionDenied)) };
  renderWithServices(<RestoreSection busy={false} link={testLink()} onRestored={() => {}} place="repository" scope={testScope} />, {
    client,
  });
  fireEvent.click(screen.getByRole("button", { name: "Restore a version…" }));
  await waitFor(() => expect(screen.queryByText(/Go back to how the collection was/)).toBeNull());
});
