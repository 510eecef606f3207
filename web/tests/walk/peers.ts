// The peers a walk through the app's screens talks to, started together on loopback: the fake cloud
// (seeded with an organization, a workspace, a session, collections and an empty GitHub repository to
// link them to), a grpc-js server with reflection and a local model server with canned answers (big
// ones for a few prompts). Prints one JSON line telling where they are, then serves until SIGINT or
// SIGTERM, or until its standard input closes with --stop-on-stdin-close.
import { readFileSync } from "node:fs";
import { FakeCloud } from "../fake-cloud/fakeCloud";
import { startFakeCloudServer } from "../fake-cloud/server";
import { startFakeModelServer } from "../peers/fakeModelServer";
import { GREETER_PROTO, startGrpcPeer } from "./grpcPeer";

const WALK = {
  token: "walk-session-token",
  userId: "walk-user",
  organizationId: "org-walk",
  workspaceId: "5c2f8d1e-3a4b-4c5d-8e6f-7a8b9c0d1e2f",
  workspaceName: "Walk team",
  collectionId: "c0ffee00-0000-4000-8000-000000000001",
  otherCollectionId: "c0ffee00-0000-4000-8000-000000000002",
  folderId: "f01de400-0000-4000-8000-000000000001",
  listRequestId: "7e570000-0000-4000-8000-000000000001",
  grpcRequestId: "7e570000-0000-4000-8000-000000000002",
  model: "walk-model",
  repository: { provider: "github", owner: "walk-team", name: "walk-api" },
};

/** A prompt holding this makes the local model fail with a long word in its message. */
const LONG_ERROR_PROMPT = "Fail with a long error";

/** A prompt holding this makes the local model draft a flow of 30 cards. */
const BIG_FLOW_PROMPT = "Check every order endpoint in each region";
/** A prompt holding this makes it draft a flow of 30 steps one after another, "Step 1" to "Step 30". */
const LINE_FLOW_PROMPT = "Take thirty steps one after another";
/** A prompt holding this makes it propose 40 suite changes: 12 steps and 28 checks. */
const BIG_SUITE_PROMPT = "Check every field of the users";
/** A prompt holding this makes it propose 108 more steps. */
const MANY_STEPS_PROMPT = "Run the list again and again";
/** A prompt holding this followed by a number n (up to 5,000) makes it propose n checks of the list, in order. */
const MANY_CHECKS_PROMPT = "Check this many fields of the list:";
/**
 * A prompt holding this followed by a number n (up to 5,000) makes it propose n steps: in turns the list
 * twice and the greeting once.
 */
const MANY_ADDS_PROMPT = "Add the requests this many times:";

/** 30 cards: a Start, then in each of four regions a chain of seven, and one End after them all. */
function bigFlowAnswer(): string {
  const regions = ["EU", "US", "APAC", "LATAM"];
  const chain = [
    ["http", "List orders"],
    ["assert", "Check orders"],
    ["http", "List invoices"],
    ["assert", "Check invoices"],
    ["http", "List refunds"],
    ["assert", "Check refunds"],
    ["slack", "Tell QA on Slack"],
  ];
  const nodes = [{ ref: "start", templateId: "manual", name: "Start" }];
  const links: { from: string; to: string; output: number }[] = [];
  for (const region of regions) {
    chain.forEach(([templateId, name], index) => {
      const ref = `${region}-${index}`;
      nodes.push({ ref, templateId, name: `${name} (${region})` });
      links.push({ from: index === 0 ? "start" : `${region}-${index - 1}`, to: ref, output: 0 });
    });
    links.push({ from: `${region}-${chain.length - 1}`, to: "end", output: 0 });
  }
  nodes.push({ ref: "end", templateId: "end", name: "End" });
  return JSON.stringify({ summary: "Checks orders, invoices and refunds in four regions and tells QA.", questions: [], nodes, links });
}

/** 40 changes: the two requests added 12 times in turns, then 28 checks of their answers in this suite. */
function bigSuiteAnswer(): string {
  const requests = [WALK.listRequestId, WALK.grpcRequestId];
  const roles = ["setup", "test", "test", "test", "cleanup"];
  const added = Array.from({ length: 12 }, (_, i) => ({
    kind: "add_request",
    requestId: requests[i % 2],
    role: roles[i % roles.length],
    reason: `Step ${i + 1} of the run.`,
  }));
  const checks = Array.from({ length: 28 }, (_, i) => ({
    kind: "add_check",
    requestId: requests[i % 2],
    check: { source: "json", path: `$.users[${i}].email`, operator: "exists" },
    target: "suite",
    reason: `User ${i + 1} has an address.`,
  }));
  return JSON.stringify({ summary: "Forty changes: twelve steps, and a check of every user.", changes: [...added, ...checks] });
}

/** 108 changes, each adding the list once more. */
function manyStepsAnswer(): string {
  const changes = Array.from({ length: 108 }, (_, i) => ({
    kind: "add_request",
    requestId: WALK.listRequestId,
    reason: `Run ${i + 1} of 108.`,
  }));
  return JSON.stringify({ summary: "The list, 108 more times.", changes });
}

/** 30 steps in a line: a flow as wide as 30 columns of the canvas and one row high. */
function lineFlowAnswer(): string {
  const nodes = Array.from({ length: 30 }, (_, i) => ({ ref: `s${i + 1}`, templateId: "http", name: `Step ${i + 1}` }));
  const links = nodes.slice(1).map((node, i) => ({ from: nodes[i].ref, to: node.ref, output: 0 }));
  return JSON.stringify({ summary: "Thirty steps, one after another.", questions: [], nodes, links });
}

/**
 * `count` checks of the list's answer in this suite, "$.f<tag>_<i>" exists for i = 1 .. count; with a tag
 * beginning "saved", the first is saved on the request instead; with a tag beginning "mixed", every
 * third one (i = 3, 6, 9 …).
 */
function manyChecksAnswer(count: number, tag: string): string {
  const onRequest = (i: number) => (tag.startsWith("saved") ? i === 0 : tag.startsWith("mixed") && (i + 1) % 3 === 0);
  const changes = Array.from({ length: count }, (_, i) => ({
    kind: "add_check",
    requestId: WALK.listRequestId,
    check: { source: "json", path: `$.f${tag}_${i + 1}`, operator: "exists" },
    target: onRequest(i) ? "request" : "suite",
    reason: `Field ${i + 1} of ${count}.`,
  }));
  return JSON.stringify({ summary: `${count} checks of the list.`, changes });
}

/** `count` steps: for i = 1 .. count, the greeting when i is a multiple of 3, else the list. */
function manyAddsAnswer(count: number): string {
  const changes = Array.from({ length: count }, (_, i) => ({
    kind: "add_request",
    requestId: (i + 1) % 3 === 0 ? WALK.grpcRequestId : WALK.listRequestId,
    reason: `Step ${i + 1} of ${count}.`,
  }));
  return JSON.stringify({ summary: `${count} steps.`, changes });
}

/** The local model's answer to `prompt`: one JSON object serving the flow plan, the flow draft and the suite draft. */
function cannedModelAnswer(prompt: string): string {
  if (prompt.includes(BIG_FLOW_PROMPT)) return bigFlowAnswer();
  if (prompt.includes(LINE_FLOW_PROMPT)) return lineFlowAnswer();
  if (prompt.includes(BIG_SUITE_PROMPT)) return bigSuiteAnswer();
  if (prompt.includes(MANY_STEPS_PROMPT)) return manyStepsAnswer();
  const many = new RegExp(`${MANY_CHECKS_PROMPT} (\\d+) ?(\\w*)`).exec(prompt);
  if (many) return manyChecksAnswer(Math.min(Number(many[1]), 5000), many[2]);
  const adds = new RegExp(`${MANY_ADDS_PROMPT} (\\d+)`).exec(prompt);
  if (adds) return manyAddsAnswer(Math.min(Number(adds[1]), 5000));
  return JSON.stringify({
    summary: "Lists the users and tells QA.",
    questions: [],
    nodes: [
      { ref: "start", templateId: "manual", name: "Start" },
      { ref: "list", templateId: "http", name: "List users", config: { url: "https://api.example.test/users" } },
      { ref: "tell", templateId: "slack", name: "Tell QA on Slack", config: { channel: "#qa" } },
    ],
    links: [
      { from: "start", to: "list", output: 0 },
      { from: "list", to: "tell", output: 0 },
    ],
    changes: [
      {
        kind: "add_check",
        requestId: WALK.listRequestId,
        check: { source: "status", operator: "equals", expected: "200" },
        target: "request",
        reason: "The list must answer 200.",
      },
      {
        kind: "add_check",
        requestId: WALK.listRequestId,
        check: { source: "header", path: "Content-Type", operator: "contains", expected: "json" },
        target: "request",
        reason: "The list is JSON.",
      },
      {
        kind: "add_check",
        requestId: WALK.listRequestId,
        check: { source: "json", path: "$.users", operator: "exists" },
        target: "suite",
        reason: "The answer lists users.",
      },
      {
        kind: "add_check",
        requestId: WALK.listRequestId,
        check: { source: "json", path: "$.total", operator: "exists" },
        target: "request",
        reason: "The answer counts the users.",
      },
      { kind: "add_request", requestId: WALK.listRequestId, role: "setup", reason: "Warm the cache first." },
      { kind: "add_request", requestId: WALK.listRequestId, role: "cleanup", reason: "And list them again at the end." },
    ],
  });
}

const fake = new FakeCloud({ token: WALK.token });
const grpcPeer = await startGrpcPeer();
fake.seed({
  collections: [
    { id: WALK.collectionId, organizationId: WALK.organizationId, workspaceId: WALK.workspaceId, name: "Walk API", description: "Users and greetings" },
    { id: WALK.otherCollectionId, organizationId: WALK.organizationId, workspaceId: WALK.workspaceId, name: "Billing" },
  ],
  folders: [{ id: WALK.folderId, organizationId: WALK.organizationId, collectionId: WALK.collectionId, name: "Users", sortOrder: 1 }],
  // Any token connects the fake cloud to GitHub; the repository then lists with its branch "main".
  repositories: [{ ...WALK.repository, files: { "README.md": "# Walk API\n" } }],
  requests: [
    {
      id: WALK.listRequestId,
      organizationId: WALK.organizationId,
      collectionId: WALK.collectionId,
      folderId: WALK.folderId,
      name: "List users",
      method: "GET",
      url: "https://api.example.test/users",
      protocol: 1,
      sortOrder: 1,
      version: 1n,
    },
    {
      id: WALK.grpcRequestId,
      organizationId: WALK.organizationId,
      collectionId: WALK.collectionId,
      name: "Say hello",
      url: `grpc://${grpcPeer.target}`,
      body: '{"name": "walker"}',
      protocol: 3,
      sortOrder: 2,
      // Saved with its method, as a request the user has sent before.
      settingsJson: JSON.stringify({
        grpc: { plaintext: true, useReflection: true, serviceName: "walk.greet.Greeter", methodName: "SayHello" },
      }),
      version: 1n,
    },
  ],
});
const cloud = await startFakeCloudServer(fake, 0);
const model = await startFakeModelServer([WALK.model]);
model.replyWith((request) => {
  if (request.method === "POST" && request.url === "/v1/chat/completions") {
    if (request.body.includes(LONG_ERROR_PROMPT)) {
      return { status: 500, body: JSON.stringify({ error: { message: `model_${"x".repeat(200)} is not loaded` } }) };
    }
    return {
      status: 200,
      body: JSON.stringify({
        id: "chatcmpl-walk",
        object: "chat.completion",
        model: WALK.model,
        choices: [{ index: 0, message: { role: "assistant", content: cannedModelAnswer(request.body) }, finish_reason: "stop" }],
      }),
    };
  }
  return { status: 200, body: JSON.stringify({ object: "list", data: [{ id: WALK.model, object: "model" }] }) };
});

process.stdout.write(
  `${JSON.stringify({
    ...WALK,
    cloudUrl: cloud.url,
    grpcTarget: grpcPeer.target,
    greeterProto: readFileSync(GREETER_PROTO, "utf8"),
    modelBaseUrl: model.baseUrl,
    longErrorPrompt: LONG_ERROR_PROMPT,
    bigFlowPrompt: BIG_FLOW_PROMPT,
    lineFlowPrompt: LINE_FLOW_PROMPT,
    bigSuitePrompt: BIG_SUITE_PROMPT,
    manyStepsPrompt: MANY_STEPS_PROMPT,
    manyChecksPrompt: MANY_CHECKS_PROMPT,
    manyAddsPrompt: MANY_ADDS_PROMPT,
  })}\n`,
);

let stopping = false;
const stop = () => {
  if (stopping) return;
  stopping = true;
  Promise.allSettled([cloud.close(), model.close(), grpcPeer.close()]).finally(() => process.exit(0));
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
if (process.argv.includes("--stop-on-stdin-close")) {
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
}
