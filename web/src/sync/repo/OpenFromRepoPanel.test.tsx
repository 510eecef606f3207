// The "Open from repo" panel with its reading and opening swapped for fakes.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { OpenFromRepoContext, OpenFromRepoPanel, type OpenFromRepoServices } from "./OpenFromRepoPanel";
import { emptyRepoSyncConfig } from "../format/repoConfig";
import { SyncOpenConfigError } from "./repoOpen";
import type { RepoOpenPlan } from "./repoOpenFlow";

function mount(services: Partial<OpenFromRepoServices>, onOpened = vi.fn()) {
  const all: OpenFromRepoServices = {
    contextFor: () => ({}) as never,
    read: vi.fn(),
    open: vi.fn(),
    ...services,
  };
  render(
    <QueryClientProvider client={new QueryClient()}>
      <OpenFromRepoContext.Provider value={all}>
        <OpenFromRepoPanel organizationId="o1" workspaceId="w1" onOpened={onOpened} />
      </OpenFromRepoContext.Provider>
    </QueryClientProvider>,
  );
  fireEvent.click(screen.getByRole("button", { name: "Open from repo" }));
  return all;
}

const fillAndRead = (address: string, branch = "") => {
  fireEvent.change(screen.getByLabelText("Repository address"), { target: { value: address } });
  fireEvent.change(screen.getByLabelText("Branch"), { target: { value: branch } });
  fireEvent.click(screen.getByRole("button", { name: "Read sync.yaml" }));
};

afterEach(cleanup);

describe("Open from repo panel", () => {
  it("shows why a repository cannot be opened, with the file's problems", async () => {
    const read = vi.fn(async () => {
      throw new SyncOpenConfigError(".ombrelan/sync.yaml of acme/api has errors.", ["version: must be 1"]);
    });
    mount({ read });
    expect((screen.getByRole("button", { name: "Read sync.yaml" }) as HTMLButtonElement).disabled).toBe(true);
    fillAndRead("https://github.com/acme/api", "  ");
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(".ombrelan/sync.yaml of acme/api has errors.version: must be 1");
    expect(read).toHaveBeenCalledWith(expect.anything(), { repo: { provider: "github", owner: "acme", name: "api", server: "" } });

    fillAndRead("not an address at all");
    expect((await screen.findByRole("alert")).textContent).not.toBe("");
  });

  it("previews the entries, links those not linked yet and lists the outcomes", async () => {
    const config = { ...emptyRepoSyncConfig("valid"), secretsPolicy: "refuse" as const };
    const plan: RepoOpenPlan = {
      repo: { provider: "github", owner: "acme", name: "api", server: "" },
      branch: "dev",
      config,
      items: [
        { entry: { name: "Shop", path: "shop", id: "", environments: false }, action: "link", collectionId: "c1" },
        { entry: { name: "Root", path: "", id: "", environments: false }, action: "linked", collectionId: "c2" },
      ],
    };
    const open = vi.fn(async () => [
      { name: "Shop", path: "shop", collectionId: "c1", outcome: "pulled" as const, created: false, changes: 2, conflicts: 0, notes: ["Note."], error: "" },
      { name: "Root", path: "", collectionId: "c2", outcome: "skipped" as const, created: false, changes: 0, conflicts: 0, notes: [], error: "" },
    ]);
    const onOpened = vi.fn();
    mount({ read: async () => plan, open }, onOpened);
    fillAndRead("git@github.com:acme/api.git", " dev ");
    expect(await screen.findByText("acme/api, branch dev: 1 to link, 1 already linked")).toBeTruthy();
    expect(screen.getByText(/pushes with a typed credential are refused\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Link 1 collection" }));
    const results = await screen.findByRole("status");
    expect([...results.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Shop: linked to /shop and pulled (2 changes) Note.",
      "Root: already linked, left as it is",
    ]);
    expect(onOpened).toHaveBeenCalled();
    expect(screen.queryByText(/branch dev:/)).toBeNull();
  });
});
