import { describe, expect, it } from "vitest";
import { autoLayoutFlow, freeSlotBeside, outputPortIndex, type FlowConnection, type FlowNode, type Point } from "../model/flowModel";
import { applyFlowDraft, flowToModelInput } from "./flowDraft";

const node = (id: string, fields: Partial<FlowNode> = {}): FlowNode => ({
  id,
  name: id.toUpperCase(),
  templateId: "http",
  x: 0,
  y: 0,
  ...fields,
});
const labels = (n: FlowNode) => n.outputLabels ?? ["Success"];

// A tiny catalogue: "http" and "slack" exist, anything else is unknown.
let serial = 0;
const helpers = {
  createNode: (templateId: string, position: Point): FlowNode | undefined =>
    templateId === "http" || templateId === "slack"
      ? { id: `node:${templateId}:${++serial}`, name: `${templateId} template`, templateId, ...position }
      : undefined,
  getOutputLabels: labels,
  getOutputTone: (n: FlowNode, port: string) => (n.outputLabels && outputPortIndex(port) > 0 ? "coral" : "teal"),
};

describe("the flow as the model reads it", () => {
  it("drops editor members and foreign links, and limits port numbers to the node's outputs", () => {
    const nodes = [
      node("a", { configJson: '{"url":"https://x","__note":"mine"}', outputLabels: ["True", "False"] }),
      node("b", { configJson: "[1,2]" }),
      node("c", { configJson: "not json" }),
    ];
    const connections: FlowConnection[] = [
      { id: "e1", from: "a", fromPort: "output-3", to: "b", label: "no" },
      { id: "e2", from: "b", to: "c", label: "" },
      { id: "e3", from: "c", fromPort: "right", to: "gone" },
    ];
    expect(flowToModelInput("Orders", nodes, connections, labels)).toBe(
      '{"name":"Orders","summary":"","nodes":[' +
        '{"config":{"url":"https://x"},"existingId":"a","name":"A","ref":"a","templateId":"http"},' +
        '{"config":{},"existingId":"b","name":"B","ref":"b","templateId":"http"},' +
        '{"config":{},"existingId":"c","name":"C","ref":"c","templateId":"http"}],' +
        '"links":[{"from":"a","label":"no","output":1,"to":"b"},{"from":"b","output":0,"to":"c"}]}',
    );
  });
});

describe("layout helpers", () => {
  it("ranks by the longest path, orders outputs by port and gives cycles a column each", () => {
    const items = ["a", "b", "c", "d", "x", "y"].map((id, y) => ({ id, x: 0, y }));
    const edges = [
      { from: "a", fromPort: "output-1", to: "c" },
      { from: "a", fromPort: "output-0", to: "b" },
      { from: "b", to: "d" },
      { from: "c", to: "d" },
      { from: "x", to: "y" },
      { from: "y", to: "x" },
      { from: "a", to: "a" },
      { from: "a", to: "missing" },
    ];
    expect(Object.fromEntries(autoLayoutFlow(items, edges))).toEqual({
      a: { x: 80, y: 155 },
      b: { x: 290, y: 80 },
      c: { x: 290, y: 230 },
      d: { x: 500, y: 155 },
      x: { x: 710, y: 155 },
      y: { x: 920, y: 155 },
    });
  });

  it("finds the first free row one column to the right", () => {
    const others = [
      { x: 290, y: 80 },
      { x: 290, y: 230 },
      { x: 300, y: 400 },
    ];
    expect(freeSlotBeside({ x: 80, y: 80 }, others)).toEqual({ x: 290, y: 530 });
    expect(freeSlotBeside({ x: 80, y: 80 }, [{ x: 396, y: 80 }])).toEqual({ x: 290, y: 80 });
  });
});

describe("merging a draft into the flow", () => {
  it("adds to the flow when the draft names no existing node, placing new nodes by the layout", () => {
    const flow = [node("old", { x: 500, y: 500 })];
    const old: FlowConnection[] = [{ id: "keep", from: "old", to: "old" }];
    const preview = applyFlowDraft(
      {
        summary: "s",
        nodes: [
          { ref: "1", templateId: "http", name: "", config: { url: "u" } },
          { ref: "2", templateId: "slack", name: "Tell QA" },
          { ref: "3", templateId: "mystery", name: "?" },
        ],
        links: [
          { from: "1", to: "2", output: 0 },
          { from: "2", to: "3", output: 0 },
        ],
      },
      flow,
      old,
      helpers,
    );
    const [first, second] = preview.kept.nodes.slice(1);
    expect(preview.kept.nodes[0]).toBe(flow[0]);
    expect([first.name, first.configJson, first.x, first.y]).toEqual(["http template", '{"url":"u"}', 80, 80]);
    expect([second.name, second.configJson, second.x, second.y]).toEqual(["Tell QA", "{}", 290, 80]);
    expect(preview.kept.connections).toHaveLength(2);
    const edge = preview.kept.connections[1];
    expect(edge.id).toMatch(
      new RegExp(`^edge:${first.id}:output-0:${second.id}:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$`),
    );
    expect(edge).toMatchObject({ from: first.id, fromPort: "output-0", to: second.id, toPort: "input", tone: "teal" });
    expect(edge).not.toHaveProperty("label");
    expect(preview.nodes).toEqual(preview.kept.nodes);
    expect(preview.linkStates.get(edge.id)).toBe("added");
    expect(preview.counts).toEqual({ added: 2, changed: 0, removed: 0 });
  });

  it("changes nothing for a draft whose only node is unknown", () => {
    const flow = [node("a")];
    const preview = applyFlowDraft({ nodes: [{ ref: "1", templateId: "mystery" }] }, flow, [], helpers);
    expect(preview.kept).toEqual({ nodes: flow, connections: [] });
    expect(preview.counts).toEqual({ added: 0, changed: 0, removed: 0 });
    expect(applyFlowDraft(null, flow, [], helpers).kept.nodes).toEqual(flow);
  });

  it("replaces the flow when it names existing nodes: unchanged, changed, added, removed and reused links", () => {
    const flow = [
      node("a", { configJson: '{"url":"u","body":""}', x: 80, y: 80 }),
      node("b", { configJson: '{"url":"v","__pos":"mine"}', x: 290, y: 80, outputLabels: ["Passed", "Failed"] }),
      node("c", { x: 500, y: 80 }),
    ];
    const connections: FlowConnection[] = [
      { id: "ab", from: "a", to: "b", label: "then", tone: "teal" },
      { id: "bc", from: "b", fromPort: "output-1", to: "c" },
    ];
    const preview = applyFlowDraft(
      {
        nodes: [
          // Same name, template and settings: a missing member equals an empty text.
          { ref: "r1", existingId: "a", templateId: "http", name: "A", config: { url: "u" } },
          // Another template is not taken; the editor's own members stay.
          { ref: "r2", existingId: "b", templateId: "slack", name: "Check", config: { url: "w" } },
          { ref: "r3", templateId: "slack", name: "Alert", config: {} },
        ],
        links: [
          { from: "r1", to: "r2", output: 0, label: "other" },
          { from: "r2", to: "r3", output: 1 },
        ],
      },
      flow,
      connections,
      helpers,
    );
    const [a, b, added] = preview.kept.nodes;
    expect(a).toBe(flow[0]);
    expect(b).toMatchObject({ id: "b", name: "Check", templateId: "http", x: 290, y: 80 });
    expect(JSON.parse(b.configJson!)).toEqual({ url: "w", __pos: "mine" });
    // Beside its source b, one row down because c still stands in the first free column.
    expect(added).toMatchObject({ name: "Alert", x: 500, y: 230 });
    expect(preview.kept.connections[0]).toBe(connections[0]);
    expect(preview.kept.connections[1]).toMatchObject({ from: "b", fromPort: "output-1", to: added.id, tone: "coral" });
    expect(preview.nodes.map((n) => n.id)).toEqual(["a", "b", added.id, "c"]);
    expect(preview.connections.map((c) => c.id).slice(-1)).toEqual(["bc"]);
    expect(Object.fromEntries(preview.nodeStates)).toEqual({ b: "changed", [added.id]: "added", c: "removed" });
    expect(preview.linkStates.get("ab")).toBeUndefined();
    expect(preview.linkStates.get("bc")).toBe("removed");
    expect(preview.counts).toEqual({ added: 1, changed: 1, removed: 1 });
  });

  it("keeps an existing node's own name when the draft leaves the name out", () => {
    const flow = [node("a", { configJson: '{"url":"u"}' }), node("b", { configJson: '{"url":"v"}' })];
    const preview = applyFlowDraft(
      {
        nodes: [
          { ref: "1", existingId: "a", templateId: "http", config: { url: "u" } },
          { ref: "2", existingId: "b", templateId: "http", name: "", config: { url: "w" } },
        ],
      },
      flow,
      [],
      helpers,
    );
    expect(preview.kept.nodes.map((n) => [n.name, n.configJson])).toEqual([
      ["A", '{"url":"u"}'],
      ["B", '{"url":"w"}'],
    ]);
    expect(Object.fromEntries(preview.nodeStates)).toEqual({ b: "changed" });
  });

  it("counts a node as changed only when keeping the draft gives it other values", () => {
    const stored = '{"url":"u","method":"GET","body":"","__pos":"mine"}';
    const cases: { draft: Record<string, unknown>; changed: boolean }[] = [
      // The draft's settings are laid over the stored ones: members it leaves out stay as they are.
      { draft: { name: "A", config: { url: "u" } }, changed: false },
      { draft: { config: { method: "GET" } }, changed: false },
      // The node keeps its template whatever the draft names.
      { draft: { templateId: "slack", name: "A", config: {} }, changed: false },
      { draft: { templateId: "", config: { url: "u", body: null, headers: "" } }, changed: false },
      { draft: { config: { method: "POST" } }, changed: true },
      { draft: { config: { body: "{}" } }, changed: true },
      { draft: { name: "Log in", config: {} }, changed: true },
    ];
    for (const { draft, changed } of cases) {
      const flow = [node("a", { configJson: stored })];
      const preview = applyFlowDraft({ nodes: [{ ref: "1", existingId: "a", templateId: "http", ...draft }] }, flow, [], helpers);
      expect(preview.counts.changed, JSON.stringify(draft)).toBe(changed ? 1 : 0);
      if (!changed) expect(preview.kept.nodes[0], JSON.stringify(draft)).toBe(flow[0]);
    }
  });
});
