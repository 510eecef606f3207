import { afterEach, expect, test } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Button } from "./Button";
import { EscapeToClose } from "./EscapeToClose";
import { isServerWorkspaceId } from "./workspaceId";

afterEach(cleanup);

const pressEscape = () => fireEvent.keyDown(window, { key: "Escape" });

test("Escape closes the layer mounted last, one per key press; a disabled one is skipped", () => {
  const closed: string[] = [];
  const layers = (showTop: boolean, topEnabled = true) => (
    <>
      <EscapeToClose onClose={() => closed.push("dialog")} />
      <EscapeToClose onClose={() => closed.push("disabled")} enabled={false} />
      {showTop ? <EscapeToClose onClose={() => closed.push("menu")} enabled={topEnabled} /> : null}
    </>
  );
  const { rerender } = render(layers(true));
  fireEvent.keyDown(window, { key: "Enter" });
  pressEscape();
  expect(closed).toEqual(["menu"]);
  rerender(layers(false));
  pressEscape();
  expect(closed).toEqual(["menu", "dialog"]);
  rerender(layers(true, false));
  pressEscape();
  expect(closed).toEqual(["menu", "dialog", "dialog"]);
  cleanup();
  pressEscape();
  expect(closed).toHaveLength(3);
});

test("Button: variant class, type button unless given", () => {
  render(
    <>
      <Button>Cancel</Button>
      <Button variant="danger" type="submit" className="wide">Delete</Button>
    </>,
  );
  const cancel = screen.getByRole("button", { name: "Cancel" });
  expect([cancel.className, cancel.getAttribute("type")]).toEqual(["button button-secondary", "button"]);
  const del = screen.getByRole("button", { name: "Delete" });
  expect([del.className, del.getAttribute("type")]).toEqual(["button button-danger wide", "submit"]);
});

test.each([
  ["0f8fad5b-d9cb-469f-a165-70867728950e", true],
  ["0F8FAD5B-D9CB-169F-B165-70867728950E", true],
  ["0f8fad5b-d9cb-569f-9165-70867728950e", true],
  ["0f8fad5b-d9cb-669f-a165-70867728950e", false], // version 6
  ["0f8fad5b-d9cb-069f-a165-70867728950e", false], // version 0
  ["0f8fad5b-d9cb-469f-c165-70867728950e", false], // variant c
  ["0f8fad5b-d9cb-469f-a165-70867728950", false], // short
  ["workspace:0f8fad5b-d9cb-469f-a165-70867728950e", false],
  ["local", false],
  ["", false],
])("workspace id %s counts for the cloud: %s", (id, expected) => {
  expect(isServerWorkspaceId(id)).toBe(expected);
});
