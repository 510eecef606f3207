import { describe, expect, it } from "vitest";
import { createNode, getOutputLabels, getOutputTone } from "./catalogue";
import { outputPortIndex } from "../model/flowModel";

describe("node helpers", () => {
  it("createNode makes a node of a catalogue template at a whole position, and nothing for an unknown one", () => {
    const node = createNode("slack", { x: 10.6, y: 20.2 })!;
    expect(node.id).toMatch(/^node:slack:[0-9a-f-]{36}$/);
    expect(node).toMatchObject({ name: "Slack message", templateId: "slack", x: 11, y: 20, kind: "Notification", tone: "coral", icon: "message" });
    expect(createNode("mystery", { x: 0, y: 0 })).toBeUndefined();
  });

  it.each<[Parameters<typeof getOutputLabels>[0], string[]]>([
    [{ templateId: "http", outputLabels: ["200", "Other"] }, ["200", "Other"]],
    [{ templateId: "condition", category: "logic" }, ["True", "False"]],
    [{ templateId: "loop", category: "loops" }, ["Continue"]],
    [{ templateId: "assert", category: "tests" }, ["Passed", "Failed"]],
    [{ templateId: "end", category: "end" }, ["Complete"]],
    [{ templateId: "http", category: "request" }, ["Success"]],
    // A node without a category of its own takes its template's.
    [{ templateId: "condition" }, ["True", "False"]],
    [{ templateId: "mystery" }, ["Success"]],
  ])("output labels of %j", (node, labels) => {
    expect(getOutputLabels(node)).toEqual(labels);
  });

  it("getOutputTone: coral only for a later port of a node with labels of its own", () => {
    expect(getOutputTone({ outputLabels: ["A", "B"] }, "output-1")).toBe("coral");
    expect(getOutputTone({ outputLabels: ["A", "B"] }, "output-0")).toBe("teal");
    expect(getOutputTone({}, "output-1")).toBe("teal");
  });

  it.each<[string, number | undefined, number]>([
    ["output-2", undefined, 2],
    ["output-1x", undefined, 0],
    ["output-", undefined, 0],
    ["output-3", 2, 1],
    ["right", undefined, 1],
    ["input", undefined, 0],
  ])("outputPortIndex(%s, %s) is %s", (port, count, index) => {
    expect(outputPortIndex(port, count)).toBe(index);
  });
});
