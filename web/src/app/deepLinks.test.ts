import { describe, expect, it } from "vitest";
import { deepLinkPath, firstDeepLinkPath } from "./deepLinks";

describe("deepLinkPath", () => {
  it.each([
    ["ombrelan://workspaces/abc", "/workspaces/abc"],
    ["ombrelan:workspaces/abc", "/workspaces/abc"],
    ["ombrelan:///workspaces/abc/collections", "/workspaces/abc/collections"],
    ["ombrelan://workspaces/abc/collections/c1?tab=auth", "/workspaces/abc/collections/c1?tab=auth"],
    ["ombrelan://workspaces/abc/environments/e1", "/workspaces/abc/environments/e1"],
    ["ombrelan://workspaces/abc/folders/f1", "/workspaces/abc/folders/f1"],
    ["ombrelan://workspaces/abc/requests/r1#body", "/workspaces/abc/requests/r1"],
    ["ombrelan://workspaces/abc/runs/9", "/workspaces/abc/runs/9"],
    ["ombrelan://requests/r1", "/requests/r1"],
    // consumed by the sign-in and Drive flows
    ["ombrelan://auth/callback?code=x&state=y", null],
    ["ombrelan://import/google-drive?state=s&fileId=f", null],
    // not a page of the app
    ["ombrelan://settings", null],
    ["ombrelan://workspaces", null],
    ["ombrelan://workspaces/", null],
    ["ombrelan://workspaces/abc/environments", null],
    ["ombrelan://workspaces/abc/secrets/1", null],
    ["ombrelan://workspaces/abc/requests/r1/extra", null],
    ["ombrelan://workspaces//collections", null],
    ["ombrelan://requests/r1/collections", null],
    ["ombrelan://workspaces/../../etc", null],
    ["https://workspaces/abc", null],
    ["OMBRELAN://workspaces/abc", null],
    // refused characters
    ["ombrelan://workspaces/a\u0001b", null],
    ["ombrelan://workspaces/a\u007fb", null],
    ["ombrelan://workspaces/abc?tab=x\ny", null],
    ["ombrelan://workspaces/a\\b", null],
  ])("%j gives %j", (link, path) => {
    expect(deepLinkPath(link)).toBe(path);
  });

  it("takes the first link that names a page", () => {
    expect(
      firstDeepLinkPath(["ombrelan://auth/callback?code=1", "ombrelan://nowhere", "ombrelan://requests/a", "ombrelan://requests/b"]),
    ).toBe("/requests/a");
    expect(firstDeepLinkPath([])).toBeNull();
  });
});
