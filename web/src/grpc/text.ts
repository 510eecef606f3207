// Display texts the request editor uses for GraphQL schemas and WebSocket or stream messages.

const SDL_DEFINITION = /(?:^|\n)\s*(?:type|input|interface|enum|union|scalar)\s+[A-Za-z_]\w*/g;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function listLength(value: unknown): number {
  return Array.isArray(value) ? value.length : 0;
}

/** A one-line description of a saved GraphQL schema (introspection JSON or SDL). */
export function schemaSummary(schema: string): string {
  const text = schema.trim();
  if (text === "") return "No schema saved";
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (isRecord(parsed) && isRecord(parsed.data) && isRecord(parsed.data.__schema)) {
    const types = listLength(parsed.data.__schema.types);
    const directives = listLength(parsed.data.__schema.directives);
    if (types > 0 || directives > 0) return `${types} types · ${directives} directives`;
  }
  const definitions = text.match(SDL_DEFINITION)?.length ?? 0;
  return definitions > 0 ? `${definitions} SDL definitions` : "Saved GraphQL schema";
}

function tagOf(value: unknown): string {
  return Object.prototype.toString.call(value);
}

/** The text of a received message: bytes are read as UTF-8, a blob is shown by its size. */
export function messageText(message: unknown): string {
  if (typeof message === "string") return message;
  // Tested by tag as well, so buffers made in another realm (a worker, a frame) count too.
  if (ArrayBuffer.isView(message) || message instanceof ArrayBuffer || tagOf(message) === "[object ArrayBuffer]") {
    return new TextDecoder().decode(message as ArrayBuffer | ArrayBufferView);
  }
  if (typeof Blob !== "undefined" && message instanceof Blob) return `[binary blob: ${message.size} B]`;
  return String(message);
}
