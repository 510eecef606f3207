import { afterEach, beforeEach, expect, test } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { FlowDraftClient } from "../ai/draftClients";
import { FlowEditor, NO_SERVER_WORKSPACE_TEXT } from "./FlowEditor";
import { useFlowStore } from "./flowStore";

const ORG = "org-1";
const WS = "0f8fad5b-d9cb-469f-a165-70867728950e";

const draftJson = JSON.stringify({
  nodes: [
    { ref: "a", templateId: "http", name: "Fetch" },
    { ref: "b", templateId: "slack", name: "Tell" },
    { ref: "c", templateId: "mystery", name: "Dropped" },
  ],
  links: [
    { from: "a", to: "b", output: 0 },
    { from: "b", to: "c", output: 0 },
  ],
});

const client = {
  plan: async () => ({ provider: "cloud", summary: "", questions: [] }),
  build: async () => ({ provider: "cloud", draftJson, warnings: [] }),
} as unknown as FlowDraftClient;

const initial = useFlowStore.getState();
beforeEach(() => {
  localStorage.clear();
  useFlowStore.setState(initial, true);
});
afterEach(cleanup);

const nodeCards = () => [...document.querySelectorAll<HTMLElement>(".flow-node")];

async function draftFlow() {
  fireEvent.change(screen.getByRole("textbox", { name: /Describe the/ }), { target: { value: "Fetch and tell" } });
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Draft the flow" })));
  await screen.findByRole("button", { name: "Keep" });
}

test("the side panel's first tab builds with AI; a draft previews read-only and Keep makes it the flow", async () => {
  render(<FlowEditor organizationId={ORG} workspaceId={WS} client={client} />);
  expect(screen.getAllByRole("tab").map((tab) => tab.textContent?.trim())).toEqual(["Build with AI", "Inspector", "Run", "Console"]);
  expect(screen.getAllByRole("tab")[0].querySelector("svg")).not.toBeNull();
  await draftFlow();
  expect(nodeCards().map((card) => [card.textContent?.includes("Fetch") ? "Fetch" : "Tell", card.dataset.draft])).toEqual([
    ["Fetch", "added"],
    ["Tell", "added"],
  ]);
  expect([...document.querySelectorAll(".flow-link")].map((link) => link.getAttribute("data-draft"))).toEqual(["added"]);
  expect(screen.getByRole("button", { name: "Delete Fetch" })).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "Connect Fetch: Success" })).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "Add node" })).toHaveProperty("disabled", true);

  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Keep" })));
  expect(nodeCards().map((card) => card.dataset.draft)).toEqual([undefined, undefined]);
  expect(useFlowStore.getState().flows[0].nodes.map((node) => node.name)).toEqual(["Fetch", "Tell"]);
  expect(useFlowStore.getState().flows[0].connections).toHaveLength(1);
  expect(screen.getByRole("button", { name: "Delete Fetch" })).toHaveProperty("disabled", false);
  // Back at the description, now describing a change of the flow.
  expect(screen.getByRole("textbox", { name: "Describe the change" })).toHaveProperty("value", "Fetch and tell");
});

test("opening another flow drops the draft; Discard drops it too", async () => {
  render(<FlowEditor organizationId={ORG} workspaceId={WS} client={client} />);
  await draftFlow();
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "New flow" })));
  expect(nodeCards()).toHaveLength(0);
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Untitled flow" })));
  expect(nodeCards()).toHaveLength(0);
  expect(useFlowStore.getState().flows.map((flow) => flow.nodes.length)).toEqual([0, 0]);

  await draftFlow();
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Discard" })));
  expect(nodeCards()).toHaveLength(0);
  expect(screen.getByRole("button", { name: "Add node" })).toHaveProperty("disabled", false);
});

test("a draft survives a look at another tab: its cards can be inspected, and it can still be kept with its description", async () => {
  const withReview = {
    plan: async () => ({ provider: "local", summary: "Fetch, then tell.", questions: [] }),
    build: async () => ({ provider: "cloud", draftJson, warnings: ["Mind the rate limit."] }),
  } as unknown as FlowDraftClient;
  render(<FlowEditor organizationId={ORG} workspaceId={WS} client={withReview} />);
  await draftFlow();
  fireEvent.click(nodeCards()[1]);
  fireEvent.click(screen.getByRole("tab", { name: "Inspector" }));
  expect(document.querySelector(".flow-inspector")?.textContent).toMatch(/^NameTell/);

  fireEvent.click(screen.getByRole("tab", { name: /Build with AI/ }));
  expect(screen.queryByRole("textbox", { name: /Describe the/ })).toBeNull();
  expect(screen.getByText("Fetch, then tell.")).toBeTruthy();
  expect(screen.getByText("Mind the rate limit.")).toBeTruthy();
  expect(screen.getByText("Drafted by the cloud model.")).toBeTruthy();
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Keep" })));
  expect(useFlowStore.getState().flows[0].nodes.map((node) => node.name)).toEqual(["Fetch", "Tell"]);
  // The description the draft was made from is still there, to be refined.
  expect(screen.getByRole("textbox", { name: "Describe the change" })).toHaveProperty("value", "Fetch and tell");
});

test("without a server workspace drafting is disabled with its reason", () => {
  render(<FlowEditor organizationId={ORG} workspaceId="local-1" client={client} />);
  expect(screen.getByText(NO_SERVER_WORKSPACE_TEXT)).toBeTruthy();
  expect(screen.getByRole("button", { name: "Draft the flow" })).toHaveProperty("disabled", true);
});

test("a flow takes one Start, which nothing can lead into; later nodes can be connected to", async () => {
  render(<FlowEditor organizationId={ORG} workspaceId={WS} client={client} />);
  const nodeType = () => screen.getByRole("combobox", { name: "Node type" }) as HTMLSelectElement;
  const addNode = () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Add node" })));
  expect(nodeType().value).toBe("manual");
  await addNode();
  // The Start is taken: its entry is disabled and the choice moves on to the next node type.
  expect(screen.getByRole("option", { name: "Start" })).toHaveProperty("disabled", true);
  expect(nodeType().value).toBe("schedule");
  await addNode();
  fireEvent.change(nodeType(), { target: { value: "http" } });
  await addNode();
  expect(useFlowStore.getState().flows[0].nodes.map((node) => node.templateId)).toEqual(["manual", "schedule", "http"]);
  expect(screen.queryByRole("button", { name: "Connect to Start" })).toBeNull();
  expect(screen.queryByRole("button", { name: "Connect to Schedule" })).toBeNull();

  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect Start: Success" })));
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect to HTTP request" })));
  expect(useFlowStore.getState().flows[0].connections.map((c) => [c.fromPort, c.toPort])).toEqual([["output-0", "input"]]);
});

test("the Inspector shows the selected node's type, what it does and its settings as indented JSON", async () => {
  const flow = useFlowStore.getState().flows[0];
  const node = (templateId: string, name: string, configJson?: string) => ({
    id: `node:${templateId}`,
    name,
    templateId,
    configJson,
    x: 80,
    y: 80,
    typeLabel: templateId === "http" ? "HTTP" : "Manual start",
  });
  useFlowStore.getState().update(flow.id, { nodes: [node("manual", "Kick-off", "{}"), { ...node("http", "Fetch", '{"url":"https://api.test/"}'), x: 300 }] });
  render(<FlowEditor organizationId={ORG} workspaceId={WS} client={client} />);
  await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Inspector" })));
  expect(screen.getByText("Select a node to see it here.")).toBeTruthy();

  const inspector = () => document.querySelector("dl.flow-inspector")!;
  await act(async () => fireEvent.click(screen.getByText("Fetch")));
  expect(inspector().querySelector("pre")?.textContent).toBe('{\n  "url": "https://api.test/"\n}');
  expect(inspector().textContent).toContain("Sends an HTTP request.");
  await act(async () => fireEvent.click(screen.getByText("Kick-off")));
  expect(inspector().querySelector("pre")).toBeNull();
  expect(inspector().textContent).toBe("NameKick-offTypeManual startDoesStarts when you run the flow.SettingsNone");
});

test("the flow list: New flow stands outside the list that scrolls, and every name is whole in its title", async () => {
  const long = "Nightly check of every order, invoice and refund endpoint in all three regions";
  useFlowStore.getState().update(useFlowStore.getState().flows[0].id, { name: long });
  render(<FlowEditor organizationId={ORG} workspaceId={WS} client={client} />);
  for (let i = 0; i < 8; i++) await act(async () => fireEvent.click(screen.getByRole("button", { name: "New flow" })));
  const list = screen.getByRole("navigation", { name: "Flows" }).querySelector("ul")!;
  expect(list.contains(screen.getByRole("button", { name: "New flow" }))).toBe(false);
  const items = [...list.querySelectorAll("button")];
  expect(items.map((item) => item.title)).toEqual([long, ...Array.from({ length: 8 }, (_, i) => `Untitled flow ${i + 2}`)]);
  expect(items.at(-1)?.getAttribute("aria-current")).toBe("page");
});
