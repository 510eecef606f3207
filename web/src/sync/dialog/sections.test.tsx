import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { Code, ConnectError } from "@connectrpc/connect";
import type { SyncDialogLink } from "./link";
import { EnvironmentSyncSection, PullRequestSection, ScheduleSection, WebhookSection } from "./sections";
import { CachedLink, renderWithServices, testLink, testScope } from "../testing/dialogTestServices";

afterEach(cleanup);

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

test("webhook: turning it on shows the address and the secret once; a new secret replaces it", async () => {
  const calls: unknown[] = [];
  let secretNumber = 0;
  const client = {
    updateSyncLinkWebhook: async (request: { enabled: boolean; autoPull: boolean; rotateSecret: boolean }) => {
      calls.push(request);
      secretNumber += 1;
      return {
        link: testLink({ webhookEnabled: request.enabled, autoPull: request.autoPull, webhookUrl: "https://hooks/1" }),
        secret: request.enabled && (request.rotateSecret || secretNumber === 1) ? `s${secretNumber}` : "",
      };
    },
  };
  const ui = <CachedLink initial={testLink()} view={(link) => <WebhookSection busy={false} link={link} scope={testScope} />} />;
  renderWithServices(ui, { client });
  expect(screen.getByText("No webhook: changes in the repository show when you open this dialog.")).toBeTruthy();
  click("Set up a webhook…");
  click("Turn the webhook on");
  await screen.findByDisplayValue("s1");
  expect(screen.getByDisplayValue("https://hooks/1")).toBeTruthy();
  expect(screen.getByText(/Copy the secret now: .*Just the push event/)).toBeTruthy();
  expect(calls[0]).toEqual({ collectionId: "c1", enabled: true, autoPull: false, rotateSecret: false });

  // Turning automatic pull on keeps the secret on screen.
  fireEvent.click(screen.getByLabelText("Pull new commits automatically"));
  await screen.findByText("Webhook on: new commits are pulled automatically.");
  expect(screen.getByDisplayValue("s1")).toBeTruthy();
  cleanup();

  // Opened again later, the secret is gone for good; a new one can be made.
  renderWithServices(
    <CachedLink
      initial={testLink({ webhookEnabled: true, webhookUrl: "https://hooks/1" })}
      view={(link) => <WebhookSection busy={false} link={link} scope={testScope} />}
    />,
    { client },
  );
  click("Webhook settings");
  expect(screen.getByText(/The secret was shown when the webhook was turned on\./)).toBeTruthy();
  click("Create a new secret");
  await screen.findByDisplayValue("s3");
  expect(calls[2]).toEqual({ collectionId: "c1", enabled: true, autoPull: false, rotateSecret: true });
});

test("schedule: one change sends the link's other values, refreshes health, and failures show", async () => {
  const sent: unknown[] = [];
  let fail = false;
  const client = {
    updateSyncLinkSchedule: async (request: { minutes: number; autoPull: boolean; notifyEmail: boolean }) => {
      sent.push(request);
      if (fail) throw new ConnectError("denied", Code.PermissionDenied);
      return { link: testLink({ scheduleMinutes: request.minutes, autoPull: request.autoPull, scheduleNotifyEmail: request.notifyEmail }) };
    },
  };
  const initial = testLink({ scheduleMinutes: 120, autoPull: false, scheduleNotifyEmail: true });
  const { queryClient } = renderWithServices(
    <CachedLink initial={initial} view={(link) => <ScheduleSection busy={false} link={link} scope={testScope} />} />,
    { client },
  );
  queryClient.setQueryData(["collectionsync", "health", "org"], { stale: false });
  expect(screen.getByText("Scheduled check every 2 hours: the button shows when there are new commits.")).toBeTruthy();
  click("Schedule settings");
  expect((screen.getByLabelText("Check for new commits") as HTMLSelectElement).value).toBe("120");
  fireEvent.change(screen.getByLabelText("Check for new commits"), { target: { value: "60" } });
  await screen.findByText("Scheduled check every hour: the button shows when there are new commits.");
  expect(sent[0]).toEqual({ collectionId: "c1", minutes: 60, autoPull: false, notifyEmail: true });
  expect(queryClient.getQueryState(["collectionsync", "health", "org"])?.isInvalidated).toBe(true);

  fail = true;
  fireEvent.click(screen.getByLabelText("Pull new commits automatically"));
  await screen.findByText("denied");
  expect(sent[1]).toEqual({ collectionId: "c1", minutes: 60, autoPull: true, notifyEmail: true });
});

test("schedule: a failing check reads as an error", () => {
  const link = testLink({ scheduleMinutes: 60, scheduleLastError: "401", scheduleFailing: true, scheduleFailures: 3 });
  renderWithServices(<ScheduleSection busy={false} link={link} scope={testScope} />);
  const state = screen.getByText("Scheduled check (every hour) failed 3 times in a row.");
  expect(state.className).toBe("sync-error");
});

test("environments: notes for groups taken out, save only a changed choice", async () => {
  const saved: unknown[] = [];
  const collectionApi = {
    listEnvironmentGroups: async () => ({ groups: [{ id: "g1", name: "Dev" }, { id: "g2", name: "Prod" }] }),
  } as never;
  const client = {
    updateSyncLinkEnvironments: async (request: { environmentGroupIds: string[] }) => {
      saved.push(request);
      return { link: testLink({ includeEnvironments: true, environmentGroupIds: request.environmentGroupIds }) };
    },
  };
  const initial = testLink({ includeEnvironments: true, environmentGroupIds: ["g1", "g2"] });
  renderWithServices(
    <CachedLink initial={initial} view={(link) => <EnvironmentSyncSection busy={false} link={link} place="repository" scope={testScope} />} />,
    { collectionApi, client },
  );
  await screen.findByText("Environments synced: Dev, Prod");
  click("Change");
  expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
  fireEvent.click(screen.getByLabelText("Prod"));
  expect(screen.getByText(/The files of a group you take out are deleted from the repository/)).toBeTruthy();
  fireEvent.click(screen.getByLabelText("Dev"));
  expect(screen.getByText(/Turning this off leaves the environment files in the repository/)).toBeTruthy();
  fireEvent.click(screen.getByLabelText("Dev"));
  click("Save");
  await screen.findByText("Environments synced: Dev");
  expect(saved).toEqual([{ collectionId: "c1", environmentGroupIds: ["g1"] }]);
  expect(screen.queryByRole("button", { name: "Save" })).toBeNull();
  cleanup();

  const withDeleted = testLink({ includeEnvironments: true, environmentGroupIds: ["g1", "gone"] });
  renderWithServices(<EnvironmentSyncSection busy={false} link={withDeleted} place="bucket" scope={testScope} />, { collectionApi });
  await screen.findByText("Environments synced: Dev, a deleted group");
});

test("pull request: a waiting branch is checked once by itself; merged and forgotten outcomes", async () => {
  const requests: boolean[] = [];
  const outcomes: string[] = [];
  let answer = { outcome: "open", link: undefined as SyncDialogLink | undefined };
  const client = {
    refreshSyncPullRequest: async ({ dismiss }: { dismiss: boolean }) => {
      requests.push(dismiss);
      return answer;
    },
  };
  const link = testLink({
    pullRequestSupport: "pull-request",
    pushViaPullRequest: true,
    pullRequestBranch: "ombrelan/sync-1",
    pullRequestNumber: 7n,
    pullRequestTitle: "Sync",
    pullRequestUrl: "https://pr/7",
  });
  const opened: string[] = [];
  const { rerender } = renderWithServices(
    <PullRequestSection busy={false} link={link} onOutcome={(text) => outcomes.push(text)} scope={testScope} />,
    { client, opened },
  );
  await waitFor(() => expect(requests).toEqual([false]));
  const line = screen.getByText(/Waiting to be merged:/);
  expect(line.textContent).toBe("Waiting to be merged: pull request #7 · Sync");
  expect(within(line).getByText("pull request #7").tagName).toBe("STRONG");
  click("Open");
  expect(opened).toEqual(["https://pr/7"]);
  rerender(<PullRequestSection busy={false} link={{ ...link }} onOutcome={(text) => outcomes.push(text)} scope={testScope} />);

  answer = { outcome: "merged", link: testLink({ pullRequestSupport: "pull-request" }) };
  click("Check state");
  await waitFor(() => expect(outcomes).toEqual(["Pull request #7 was merged. The linked branch now has the changes."]));
  answer = { outcome: "closed", link: undefined };
  click("Forget");
  await waitFor(() => expect(outcomes).toHaveLength(2));
  expect(outcomes[1]).toBe("");
  expect(requests).toEqual([false, false, true]);
});

test("pull request: hidden without provider support; the branch mode explains itself", () => {
  renderWithServices(<PullRequestSection busy={false} link={testLink()} onOutcome={() => {}} scope={testScope} />);
  expect(screen.queryByLabelText("Push via pull request")).toBeNull();
  cleanup();
  renderWithServices(
    <PullRequestSection busy={false} link={testLink({ provider: "codecommit", pullRequestSupport: "branch" })} onOutcome={() => {}} scope={testScope} />,
  );
  expect(screen.getByText(/Ombrelan opens no AWS CodeCommit pull request/)).toBeTruthy();
});
