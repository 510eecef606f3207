import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import openerScript from "./openerLinks.page.js?raw";

// The shell injects this script into its pages; here it runs in jsdom with a recorder for openUrl.
const opened: string[] = [];
let preventedByScript = false;

beforeAll(() => {
  const install = new Function(`return (${openerScript}\n)`)() as (openUrl: (url: string) => void) => void;
  install((url) => opened.push(url));
  // Runs after the script's listener: note its decision, then stop jsdom from navigating.
  window.addEventListener("click", (event) => {
    preventedByScript = event.defaultPrevented;
    event.preventDefault();
  });
});

beforeEach(() => {
  opened.length = 0;
  document.body.innerHTML = "";
});

type Case = {
  name: string;
  href?: string;
  target?: string;
  event?: MouseEventInit;
  preventedBefore?: boolean;
  inner?: boolean;
  opens: boolean;
};

const cases: Case[] = [
  { name: "target _blank https", href: "https://example.com/a", target: "_blank", opens: true },
  { name: "target _blank http", href: "http://127.0.0.1:9/x", target: "_blank", opens: true },
  { name: "target _blank mailto", href: "mailto:a@example.com", target: "_blank", opens: true },
  { name: "target _blank tel", href: "tel:+123", target: "_blank", opens: true },
  { name: "ctrl held", href: "https://example.com/", event: { ctrlKey: true }, opens: true },
  { name: "shift held", href: "https://example.com/", event: { shiftKey: true }, opens: true },
  { name: "click on a child of the link", href: "https://example.com/", target: "_blank", inner: true, opens: true },
  { name: "plain click stays in the page", href: "https://example.com/", opens: false },
  { name: "alt held", href: "https://example.com/", target: "_blank", event: { altKey: true }, opens: false },
  { name: "meta held", href: "https://example.com/", target: "_blank", event: { metaKey: true }, opens: false },
  { name: "middle button", href: "https://example.com/", target: "_blank", event: { button: 1 }, opens: false },
  { name: "already handled", href: "https://example.com/", target: "_blank", preventedBefore: true, opens: false },
  { name: "file scheme", href: "file:///etc/passwd", target: "_blank", opens: false },
  { name: "javascript scheme", href: "javascript:void(0)", target: "_blank", opens: false },
  { name: "custom scheme", href: "ombrelan://workspaces/a", target: "_blank", opens: false },
  { name: "link without address", target: "_blank", opens: false },
];

describe("opener link clicks", () => {
  it.each(cases)("$name", ({ href, target, event, preventedBefore, inner, opens }) => {
    const link = document.createElement("a");
    if (href !== undefined) link.setAttribute("href", href);
    if (target) link.target = target;
    const span = document.createElement("span");
    link.append(span);
    document.body.append(link);
    if (preventedBefore) link.addEventListener("click", (e) => e.preventDefault());

    const click = new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, ...event });
    (inner ? span : link).dispatchEvent(click);

    expect(opened).toEqual(opens ? [link.href] : []);
    expect(preventedByScript).toBe(opens || Boolean(preventedBefore));
  });
});
