import { afterEach, expect, test } from "vitest";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import { act } from "react";
import { Root } from "./Root";

let root: ReactRoot | undefined;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = "";
});

test("the root component renders into the page's root element", () => {
  document.body.innerHTML = '<div id="root"></div>';
  const container = document.getElementById("root")!;
  root = createRoot(container);
  act(() => root!.render(<Root />));
  expect(container.querySelector(".app-frame")).not.toBeNull();
  expect(container.textContent).toContain("Ombrelan");
});
