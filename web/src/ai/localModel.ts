// Running one model prompt on, and listing the models of, a model server on this computer. Inside the
// desktop shell the host's commands do the network work; in the hosted web app the page asks the
// server itself. The route is chosen at every call.

import { invoke as shellInvoke, isDesktopApp } from "../shell/bridge";
import type { Invoke } from "../shell/types";
import type { LocalModelSettings } from "./localModelSettings";

/** A prompt the cloud server asks the client to run on the local model. */
export interface LocalModelPrompt {
  system: string;
  prompt: string;
  jsonSchema: string;
}

export const NOT_LOCAL_TEXT = "Local models must run on this computer (localhost or 127.0.0.1).";
export const NO_MODEL_TEXT = "Pick a local model first.";
export const UNREACHABLE_TEXT =
  "Could not reach the local model. Is it running, and does it allow this page (for Ollama, set OLLAMA_ORIGINS)?";
export const NO_MESSAGE_TEXT = "The local model's answer has no message.";
export const JSON_SCHEMA_LINE = "Answer with one JSON object that follows this JSON schema, and nothing else:";

/** How the client reaches the model server; tests swap any part. */
export interface LocalModelRoutes {
  desktop: () => boolean;
  invoke: Invoke;
  fetch: typeof fetch;
}

export const defaultLocalModelRoutes: LocalModelRoutes = {
  desktop: isDesktopApp,
  invoke: shellInvoke,
  fetch: (input, init) => globalThis.fetch(input, init),
};

// An IPv4 address in the parser's four-number form. A host name such as "127.0.0.1.example.com" is a
// domain that could resolve anywhere, so a "127." prefix alone is not enough.
const LOOPBACK_IPV4 = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

/** True when `text` is an http or https address of this computer: localhost, 127.0.0.0/8 or ::1. */
export function isLocalModelUrl(text: string): boolean {
  return localModelAddress(text) !== undefined;
}

/**
 * The address a request to the local model goes to: the trimmed text when it is an address of this
 * computer (`isLocalModelUrl`), else nothing. The page sends to exactly this text, never to the
 * untrimmed one: a fetch of text with a leading space it does not strip (a non-breaking space, say)
 * would resolve against the page's own address.
 */
export function localModelAddress(text: string): string | undefined {
  const trimmed = text.trim();
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return undefined;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
  let host = url.hostname;
  if (host.startsWith("[")) host = host.slice(1);
  if (host.endsWith("]")) host = host.slice(0, -1);
  return host === "localhost" || host === "::1" || LOOPBACK_IPV4.test(host) ? trimmed : undefined;
}

/** The user message sent to the local model: the prompt, then the schema its answer must follow. */
export function withJsonSchemaPrompt(prompt: LocalModelPrompt): string {
  return `${prompt.prompt}\n\n${JSON_SCHEMA_LINE}\n${prompt.jsonSchema}`;
}

function endpoint(baseUrl: string, path: string): string {
  return `${baseUrl.replace(/\/+$/, "")}/${path}`;
}

function errorOf(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

async function bodyJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return undefined;
  }
}

function member(value: unknown, key: string | number): unknown {
  return typeof value === "object" && value !== null ? (value as Record<string | number, unknown>)[key] : undefined;
}

/** Runs one model prompt on the local model and gives its answer's text, as the model wrote it. */
export async function runLocalModel(
  settings: LocalModelSettings,
  prompt: LocalModelPrompt,
  routes: LocalModelRoutes = defaultLocalModelRoutes,
): Promise<string> {
  const address = localModelAddress(settings.baseUrl);
  if (address === undefined) throw new Error(NOT_LOCAL_TEXT);
  if (settings.model.trim() === "") throw new Error(NO_MODEL_TEXT);
  const userText = withJsonSchemaPrompt(prompt);

  if (routes.desktop()) {
    const request = { baseUrl: settings.baseUrl, model: settings.model, system: prompt.system, prompt: userText, json: true };
    try {
      const answer = await routes.invoke<{ text: string }>("local_model_chat", { request });
      return answer.text;
    } catch (reason) {
      throw errorOf(reason);
    }
  }

  const body = {
    messages: [
      { content: prompt.system, role: "system" },
      { content: userText, role: "user" },
    ],
    model: settings.model,
    response_format: { type: "json_object" },
    stream: false,
    temperature: 0.2,
  };
  let response: Response;
  try {
    response = await routes.fetch(endpoint(address, "chat/completions"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      // A redirect could carry the prompt to a server that is not on this computer.
      redirect: "error",
    });
  } catch {
    throw new Error(UNREACHABLE_TEXT);
  }
  const answer = await bodyJson(response);
  if (!response.ok) {
    const message = member(member(answer, "error"), "message");
    throw new Error(`The local model answered ${response.status}: ${typeof message === "string" ? message : "request failed"}`);
  }
  const content = member(member(member(member(answer, "choices"), 0), "message"), "content");
  if (typeof content !== "string") throw new Error(NO_MESSAGE_TEXT);
  return content;
}

/** The ids of the local server's models, sorted. An address not on this computer gives [] and sends nothing. */
export async function listLocalModels(
  baseUrl: string,
  routes: LocalModelRoutes = defaultLocalModelRoutes,
): Promise<string[]> {
  const address = localModelAddress(baseUrl);
  if (address === undefined) return [];
  if (routes.desktop()) {
    try {
      return await routes.invoke<string[]>("local_model_list", { baseUrl });
    } catch (reason) {
      throw errorOf(reason);
    }
  }
  const response = await routes.fetch(endpoint(address, "models"), { redirect: "error" });
  const answer: unknown = await response.json();
  const data = member(answer, "data");
  if (data == null) return [];
  if (!Array.isArray(data)) throw new Error("The local model server's list of models is not a list.");
  const ids: string[] = [];
  for (const item of data) {
    if (item === null) throw new Error("The local model server's list of models holds an empty entry.");
    const id = member(item, "id");
    if (typeof id === "string") ids.push(id);
  }
  return ids.sort();
}
