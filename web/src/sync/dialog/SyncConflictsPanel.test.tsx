import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { SyncConflict, SyncResolution } from "../format/types";
import { ChangeList, SyncConflictsPanel } from "./SyncConflictsPanel";

afterEach(cleanup);

const timeout: SyncConflict = {
  key: "request:r1:settings.timeout",
  entity: "request",
  id: "r1",
  name: "Get user",
  type: "field",
  field: "settings.timeout",
  ours: 10,
  theirs: 20,
};
const url: SyncConflict = { ...timeout, key: "request:r1:url", field: "url", ours: "/a", theirs: "/b" };
const removed: SyncConflict = {
  key: "folder:f1:*",
  entity: "folder",
  id: "f1",
  name: "",
  type: "delete-modify",
  field: "",
  theirs: { name: "x" },
  deletedBy: "ours",
};

function renderPanel(conflicts: SyncConflict[], applied: Record<string, SyncResolution>[]) {
  return render(<SyncConflictsPanel busy={false} conflicts={conflicts} onApply={(map) => applied.push(map)} place="folder" />);
}

const apply = () => screen.getByRole("button", { name: "Apply choices" }) as HTMLButtonElement;

test("counts, deletion wording and the bulk choices", () => {
  const applied: Record<string, SyncResolution>[] = [];
  renderPanel([timeout, url, removed], applied);
  expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("3 conflicts in 2 objects");
  expect(screen.getByText("folder (no name)")).toBeTruthy();
  expect(screen.getByText("deleted here, changed in the folder")).toBeTruthy();
  expect(screen.getByText("Deleted here")).toBeTruthy();
  expect(screen.getByText("Keep the folder version")).toBeTruthy();
  expect(screen.getByText("0 of 3 chosen")).toBeTruthy();
  expect(apply().disabled).toBe(true);

  fireEvent.click(screen.getByRole("button", { name: "Take all from the folder" }));
  fireEvent.click(screen.getByRole("button", { name: "Keep mine" }));
  expect(screen.getByText("3 of 3 chosen")).toBeTruthy();
  fireEvent.click(apply());
  expect(applied).toEqual([{ [timeout.key]: "ours", [url.key]: "ours", [removed.key]: "theirs" }]);
});

test("merged values: JSON of the sides' kind for numbers, any text for texts", () => {
  const applied: Record<string, SyncResolution>[] = [];
  renderPanel([timeout, url], applied);
  const number = screen.getByLabelText("Merged value of settings.timeout of Get user") as HTMLTextAreaElement;
  expect(number.value).toBe("10");
  fireEvent.change(number, { target: { value: "thirty" } });
  expect(screen.getByText(/^This field is not text: type valid JSON/)).toBeTruthy();
  fireEvent.change(number, { target: { value: "30" } });
  fireEvent.change(screen.getByLabelText("Merged value of url of Get user"), { target: { value: "not json {" } });
  expect(apply().disabled).toBe(false);
  fireEvent.click(apply());
  expect(applied).toEqual([{ [timeout.key]: { value: 30 }, [url.key]: { value: "not json {" } }]);

  fireEvent.click(within(number.parentElement!).getByRole("button", { name: "Start from the folder's" }));
  expect(number.value).toBe("20");
});

test("a new set of conflicts clears the choices", () => {
  const applied: Record<string, SyncResolution>[] = [];
  const { rerender } = renderPanel([timeout], applied);
  fireEvent.click(screen.getByRole("button", { name: "Keep all mine" }));
  expect(apply().disabled).toBe(false);
  rerender(<SyncConflictsPanel busy={false} conflicts={[url]} onApply={() => {}} place="folder" />);
  expect(screen.getByText("0 of 1 chosen")).toBeTruthy();
  expect(apply().disabled).toBe(true);
});

test("ChangeList shows eight changes and how many more", () => {
  const changes = Array.from({ length: 10 }, (_, index) => ({
    entity: "request" as const,
    id: `r${index}`,
    name: `R${index}`,
    change: "added" as const,
  }));
  render(<ChangeList changes={changes} />);
  const items = screen.getAllByRole("listitem");
  expect(items).toHaveLength(9);
  expect(items[0].textContent).toBe("added request R0");
  expect(items[0].getAttribute("data-change")).toBe("added");
  expect(items[8].textContent).toBe("and 2 more");
});
