import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { memoryFolder } from "../testing/testFolder";
import { LocalFolderOptions } from "./LocalFolderOptions";
import { renderWithServices, testLink } from "../testing/dialogTestServices";

afterEach(cleanup);

test("automatic writing is one setting of the link; the collection's entry is written once", async () => {
  const sent: unknown[] = [];
  const client = {
    updateLocalSyncLink: async (request: { autoPush: boolean }) => {
      sent.push(request);
      return { link: testLink({ provider: "local", localAutoPush: request.autoPush }) };
    },
  };
  const io = memoryFolder();
  const texts: string[] = [];
  const link = testLink({ provider: "local", repoName: "/home/ann/api", basePath: "shop" });
  const { queryClient } = renderWithServices(
    <LocalFolderOptions busy={false} collectionName="Shop" io={io} link={link} onChanged={(text) => texts.push(text)} />,
    { client },
  );
  fireEvent.click(screen.getByRole("checkbox"));
  await waitFor(() => expect(queryClient.getQueryData(["collectionsync", "link", "c1"])).toMatchObject({ localAutoPush: true }));
  expect(sent).toEqual([{ collectionId: "c1", autoPush: true }]);

  const write = screen.getByRole("button", { name: "Write this collection to sync.yaml" });
  fireEvent.click(write);
  await waitFor(() => expect(texts).toEqual([".ombrelan/sync.yaml now lists this collection."]));
  expect(io.files.get(".ombrelan/sync.yaml")).toContain("path: shop");
  await waitFor(() => expect((write as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(write);
  await waitFor(() => expect(texts[1]).toBe(".ombrelan/sync.yaml already lists this collection."));
});
