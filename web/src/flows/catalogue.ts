// The node catalogue of the flow editor and the node helpers built on it.

import { v4 as uuidv4 } from "uuid";
import { outputPortIndex, type FlowRecord, type Point } from "../model/flowModel";

export interface NodeGroup {
  id: string;
  label: string;
  tone: string;
}

export interface NodeTemplate {
  id: string;
  label: string;
  group: string;
  category: string;
  typeLabel: string;
  description: string;
  icon: string;
  outputLabels?: string[];
  /** A flow holds at most one node of this template. */
  onePerFlow?: boolean;
}

export const nodeGroups: readonly NodeGroup[] = [
  { id: "triggers", label: "Trigger", tone: "violet" },
  { id: "requests", label: "Request", tone: "teal" },
  { id: "logic", label: "Logic", tone: "amber" },
  { id: "tests", label: "Test", tone: "green" },
  { id: "notify", label: "Notification", tone: "coral" },
  { id: "end", label: "End", tone: "slate" },
];

export const nodeTemplates: readonly NodeTemplate[] = [
  { id: "manual", label: "Start", group: "triggers", category: "trigger", typeLabel: "Manual start", description: "Starts when you run the flow.", icon: "play", onePerFlow: true },
  { id: "schedule", label: "Schedule", group: "triggers", category: "trigger", typeLabel: "Schedule", description: "Starts at set times.", icon: "clock" },
  { id: "http", label: "HTTP request", group: "requests", category: "request", typeLabel: "HTTP", description: "Sends an HTTP request.", icon: "globe" },
  { id: "request", label: "Saved request", group: "requests", category: "request", typeLabel: "Request", description: "Sends a request of a collection.", icon: "file" },
  { id: "condition", label: "Condition", group: "logic", category: "logic", typeLabel: "If", description: "Branches on a test of the last answer.", icon: "branch" },
  { id: "delay", label: "Wait", group: "logic", category: "delay", typeLabel: "Wait", description: "Waits before going on.", icon: "clock" },
  { id: "loop", label: "Repeat", group: "logic", category: "loops", typeLabel: "Loop", description: "Repeats the steps after it.", icon: "repeat" },
  { id: "assert", label: "Check", group: "tests", category: "tests", typeLabel: "Assertion", description: "Checks the last answer.", icon: "check" },
  { id: "slack", label: "Slack message", group: "notify", category: "notify", typeLabel: "Slack", description: "Posts a message to a Slack channel.", icon: "message" },
  { id: "email", label: "Email", group: "notify", category: "notify", typeLabel: "Email", description: "Sends an email.", icon: "mail" },
  { id: "end", label: "End", group: "end", category: "end", typeLabel: "End", description: "Ends the flow.", icon: "stop" },
];

const templatesById = new Map(nodeTemplates.map((template) => [template.id, template]));
const groupsById = new Map(nodeGroups.map((group) => [group.id, group]));

export function nodeTemplate(templateId: string): NodeTemplate | undefined {
  return templatesById.get(templateId);
}

/** A new node of a catalogue template at `position`; nothing for an unknown template. */
export function createNode(templateId: string, position: Point): FlowRecord | undefined {
  const template = templatesById.get(templateId);
  if (!template) return undefined;
  const group = groupsById.get(template.group);
  return {
    id: `node:${template.id}:${uuidv4()}`,
    name: template.label,
    templateId: template.id,
    x: Math.round(position.x),
    y: Math.round(position.y),
    outputLabels: template.outputLabels ? [...template.outputLabels] : undefined,
    category: template.category,
    kind: group?.label ?? "",
    tone: group?.tone ?? "",
    typeLabel: template.typeLabel,
    description: template.description,
    icon: template.icon,
  };
}

/** Whether a node starts its flow: nothing leads into it, so it has no input port. */
export function isTrigger(node: Pick<FlowRecord, "templateId" | "category">): boolean {
  return (node.category ?? templatesById.get(node.templateId)?.category) === "trigger";
}

/** Whether a node of the template may be added to a flow holding `nodes`. */
export function canAddTemplate(templateId: string, nodes: readonly Pick<FlowRecord, "templateId">[]): boolean {
  const template = templatesById.get(templateId);
  return template !== undefined && !(template.onePerFlow && nodes.some((node) => node.templateId === templateId));
}

const categoryOutputs: Record<string, string[]> = {
  logic: ["True", "False"],
  loops: ["Continue"],
  tests: ["Passed", "Failed"],
  end: ["Complete"],
};

/** The labels of a node's output ports: its own, else its template's, else those of its category. */
export function getOutputLabels(node: Pick<FlowRecord, "outputLabels" | "templateId" | "category">): string[] {
  if (node.outputLabels && node.outputLabels.length > 0) return node.outputLabels;
  const template = templatesById.get(node.templateId);
  if (template?.outputLabels && template.outputLabels.length > 0) return template.outputLabels;
  const category = node.category ?? template?.category ?? "";
  return categoryOutputs[category] ?? ["Success"];
}

/** The tone of a link from `port`: "coral" for a later port of a node with labels of its own. */
export function getOutputTone(node: Pick<FlowRecord, "outputLabels">, port: string): string {
  return node.outputLabels && node.outputLabels.length > 0 && outputPortIndex(port) > 0 ? "coral" : "teal";
}
