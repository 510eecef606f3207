import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { type DeepLinkSource, useDeepLinkNavigation } from "./useDeepLinkNavigation";

function fakeSource(current: Promise<string[] | null>) {
  let handler: ((links: string[]) => void) | undefined;
  const unlisten = vi.fn();
  const source: DeepLinkSource = {
    getCurrent: () => current,
    onOpenUrl: async (h) => {
      handler = h;
      return unlisten;
    },
  };
  return { source, unlisten, emit: (links: string[]) => handler?.(links) };
}

function Probe(props: Parameters<typeof useDeepLinkNavigation>[0]) {
  useDeepLinkNavigation(props);
  return null;
}

describe("useDeepLinkNavigation", () => {
  it("opens the start link, then each new link, and stops listening on unmount", async () => {
    const { source, unlisten, emit } = fakeSource(Promise.resolve(["ombrelan://workspaces/abc"]));
    const navigate = vi.fn();
    const view = render(<Probe source={source} isDesktop={() => true} navigate={navigate} />);
    await act(async () => {});
    expect(navigate).toHaveBeenLastCalledWith("/workspaces/abc");

    act(() => emit(["ombrelan://auth/callback?code=1", "ombrelan://requests/r9"]));
    expect(navigate).toHaveBeenLastCalledWith("/requests/r9");
    act(() => emit(["ombrelan://import/google-drive?fileId=1", "ombrelan://nowhere"]));
    expect(navigate).toHaveBeenCalledTimes(2);

    view.unmount();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("ignores a failing or empty service and does nothing outside the desktop shell", async () => {
    const failing = fakeSource(Promise.reject(new Error("no service")));
    const navigate = vi.fn();
    render(<Probe source={failing.source} isDesktop={() => true} navigate={navigate} />);
    await act(async () => {});
    act(() => failing.emit(["ombrelan://workspaces/w"]));
    expect(navigate).toHaveBeenCalledExactlyOnceWith("/workspaces/w");

    const web = fakeSource(Promise.resolve(["ombrelan://workspaces/w"]));
    const onOpenUrl = vi.spyOn(web.source, "onOpenUrl");
    const webNavigate = vi.fn();
    render(<Probe source={web.source} isDesktop={() => false} navigate={webNavigate} />);
    await act(async () => {});
    expect(onOpenUrl).not.toHaveBeenCalled();
    expect(webNavigate).not.toHaveBeenCalled();
  });

  it("stops a subscription that arrives after unmount", async () => {
    let resolve!: (u: () => void) => void;
    const unlisten = vi.fn();
    const source: DeepLinkSource = {
      getCurrent: async () => null,
      onOpenUrl: () => new Promise((r) => (resolve = r)),
    };
    const view = render(<Probe source={source} isDesktop={() => true} />);
    view.unmount();
    await act(async () => resolve(unlisten));
    expect(unlisten).toHaveBeenCalledOnce();
  });
});
