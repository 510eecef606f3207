import { afterEach, describe, expect, it } from "vitest";
import { navigateTo, workspacePath } from "./navigation";

describe("navigateTo", () => {
  afterEach(() => window.history.replaceState(null, "", "/"));

  it("pushes or replaces a history entry and announces it with popstate", () => {
    const seen: string[] = [];
    const onPop = () => seen.push(window.location.pathname + window.location.search);
    window.addEventListener("popstate", onPop);
    const before = window.history.length;

    navigateTo("/workspaces/w1/collections?tab=a");
    navigateTo("/requests/r1", { replace: true });

    window.removeEventListener("popstate", onPop);
    expect(seen).toEqual(["/workspaces/w1/collections?tab=a", "/requests/r1"]);
    expect(window.history.length).toBe(before + 1);
  });
});

describe("workspacePath", () => {
  const cases: [Parameters<typeof workspacePath>, string][] = [
    [["w1"], "/workspaces/w1/collections"],
    [["w1", undefined, "sync"], "/workspaces/w1/collections?tab=sync"],
    [["w1", { kind: "collection", id: "c1" }], "/workspaces/w1/collections/c1"],
    [["w1", { kind: "request", id: "r1" }, "body"], "/workspaces/w1/requests/r1?tab=body"],
    [["w1", { kind: "environment", id: "e 1" }], "/workspaces/w1/environments/e%201"],
    [["w1", { kind: "folder", id: "f" }], "/workspaces/w1/folders/f"],
    [["w1", { kind: "run", id: "9" }], "/workspaces/w1/runs/9"],
  ];
  it.each(cases)("%j gives %s", (args, path) => {
    expect(workspacePath(...args)).toBe(path);
  });
});
