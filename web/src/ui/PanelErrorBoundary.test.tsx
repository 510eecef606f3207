import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { PanelErrorBoundary } from "./PanelErrorBoundary";

afterEach(cleanup);

test("a fault in one panel shows an error there; the rest of the window stays, and the panel can try again", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  let broken = true;
  function Panel() {
    if (broken) throw new TypeError("Cannot read properties of undefined (reading 'find')");
    return <p>Panel works</p>;
  }
  render(
    <>
      <p>Rail</p>
      <PanelErrorBoundary name="The sync dialog">
        <Panel />
      </PanelErrorBoundary>
    </>,
  );
  expect(screen.getByText("Rail")).toBeTruthy();
  expect(screen.getByRole("alert").textContent).toContain(
    "The sync dialog stopped because of an error: Cannot read properties of undefined (reading 'find')",
  );
  broken = false;
  fireEvent.click(screen.getByRole("button", { name: "Try again" }));
  expect(screen.getByText("Panel works")).toBeTruthy();
  vi.restoreAllMocks();
});
