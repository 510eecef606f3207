// The plain data the YAML library reads from a sync file's text, made without it for the common cases,
// which it is far slower at (a first plan of a folder edited by hand reads every file of the collection).
// The cases: a block mapping at the top, block mappings and sequences, comments and blank lines, one-line
// plain, single- and double-quoted texts, empty flow collections ("{}", "[]"), and literal block texts as
// values of keys that begin their line. Anything else (tabs, control characters, anchors, tags, flow
// collections, folded texts, multi-line plain or quoted texts, explicit keys, document markers, directives,
// a text that does not end with a line break, collections nested deeper than `maxNesting`) is left to the
// library: `plainDocumentValue` then gives undefined, and so it does for every text the library would refuse.

import { Document, isScalar, type ScalarTag } from "yaml";

import { setMember } from "./values";
import type { SyncMapping } from "./types";

// The schema and options `parse` reads with by default.
const defaults = new Document();
const scalarTags = defaults.schema.tags as ScalarTag[];
const readOptions = defaults.options;

// Characters only a double-quoted text can hold, or that the library reads in ways of its own (C0 controls
// but line feed, DEL, C1 controls, U+2028, U+2029, byte order marks, U+FFFE, U+FFFF, lone surrogates), and
// tabs, which YAML takes as white space in some places and refuses in others.
const leftToLibrary = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]|\p{Surrogate}/u;
const documentMarker = /^(?:%|---|\.\.\.)/m;
// Characters a plain text may not begin with (an indicator). A "-" may, before a character other than space.
const indicators = new Set([..."-?:,[]{}#&*!|>'\"%@`"]);
// After a quoted text or an empty flow collection: nothing, or a comment after white space.
const restOfLine = /^(?: +#.*| *)$/;
const literalHeader = /^\|([1-9]?)([-+]?)$|^\|([-+])([1-9])$/;
// A key longer than this is left to the library, which takes at most 1024 characters for an implicit key.
const maxKeyLength = 1000;
/**
 * Collections nested deeper than this are left to the library. The library reads nesting by recursion and
 * refuses a text once it runs out of stack (about 900 mappings deep in a test worker, the exact bound hangs
 * on the stack left): texts that deep get the library's own answer, and everything read here lies far
 * below that bound. Sync files are a few levels deep.
 */
export const maxNesting = 100;

// Thrown where the text leaves the cases read here; the library reads it instead.
const leftOver: unique symbol = Symbol("left to the library");

/**
 * The plain data (own-member objects, lists, texts, numbers, booleans, null) the YAML library's `parse`
 * gives for a text holding a mapping, when the text is of the common cases above; else undefined.
 */
export function plainDocumentValue(text: string): SyncMapping | undefined {
  if (text.includes("\r")) {
    // A CR LF pair is a line break as a line feed is; a CR alone is left to the library.
    text = text.replace(/\r\n/g, "\n");
    if (text.includes("\r")) return undefined;
  }
  if (!text.endsWith("\n") || leftToLibrary.test(text) || documentMarker.test(text)) return undefined;
  try {
    return new BlockReader(text.slice(0, -1).split("\n")).document();
  } catch (error) {
    if (error === leftOver) return undefined;
    throw error;
  }
}

// Texts without the spaces at their start or end; YAML's white space here is the space alone (a tab is
// left to the library, and other Unicode spaces are characters of the text).
const withoutSpacesAtStart = (text: string) => text.replace(/^ +/, "");
const withoutSpacesAtEnd = (text: string) => text.replace(/ +$/, "");

function indentOf(line: string): number {
  let n = 0;
  while (line.charCodeAt(n) === 32) n++;
  return n;
}

// A line of spaces only, or a comment line.
function isBlankOrComment(line: string): boolean {
  const n = indentOf(line);
  return n === line.length || line[n] === "#";
}

function isDash(rest: string): boolean {
  return rest === "-" || rest.startsWith("- ");
}

// A plain text's value, as the library resolves it with its default schema (a key's with `atKey`).
function plainValue(text: string, atKey: boolean): unknown {
  for (const tag of scalarTags) {
    if ((tag.default === true || (atKey && tag.default === "key")) && tag.test?.test(text)) {
      let failed = false;
      const resolved = tag.resolve(text, () => void (failed = true), readOptions);
      // Some tags give a scalar node (a boolean keeps its source text there).
      const value: unknown = isScalar(resolved) ? resolved.value : resolved;
      if (failed || (typeof value === "object" && value !== null)) throw leftOver;
      return value;
    }
  }
  return text;
}

// A plain text as the library takes it: no indicator first, no ": " or final ":" (a key), a comment cut off.
function plainText(text: string): string {
  const first = text[0];
  if (indicators.has(first) && !(first === "-" && text.length > 1 && text[1] !== " ")) throw leftOver;
  const comment = text.indexOf(" #");
  const plain = withoutSpacesAtEnd(comment < 0 ? text : text.slice(0, comment));
  if (plain.includes(": ") || plain.endsWith(":")) throw leftOver;
  return plain;
}

// The end of a quoted text beginning `text` (the index of its closing quote), or -1 when it goes on.
function quoteEnd(text: string): number {
  const quote = text[0];
  for (let i = 1; i < text.length; i++) {
    const char = text[i];
    if (quote === '"' && char === "\\") i++;
    else if (char === quote) {
      if (quote === "'" && text[i + 1] === "'") i++;
      else return i;
    }
  }
  return -1;
}

// A one-line quoted text, as the library reads it. Double quotes are read by the JSON reader, whose
// texts (escapes included) are double-quoted YAML texts of the same value; anything else is left over.
function quotedValue(quoted: string): string {
  if (quoted[0] === "'") return quoted.slice(1, -1).replace(/''/g, "'");
  try {
    return JSON.parse(quoted) as string;
  } catch {
    throw leftOver;
  }
}

// The key an entry begins with, and the rest of its line after the ":" (undefined: the text is no entry).
function entryKey(text: string): { key: unknown; rest: string } | undefined {
  if (text[0] === '"' || text[0] === "'") {
    const end = quoteEnd(text);
    if (end < 0) throw leftOver;
    const after = text.slice(end + 1);
    if (!after.startsWith(":") || (after.length > 1 && after[1] !== " ")) return undefined;
    if (end + 1 > maxKeyLength) throw leftOver;
    return { key: quotedValue(text.slice(0, end + 1)), rest: after.slice(1) };
  }
  let colon = text.indexOf(":");
  while (colon >= 0 && colon + 1 < text.length && text[colon + 1] !== " ") colon = text.indexOf(":", colon + 1);
  if (colon < 0) return undefined;
  const key = withoutSpacesAtEnd(text.slice(0, colon));
  if (key === "" || key.includes(" #") || key.length > maxKeyLength || key === "<<") throw leftOver;
  return { key: plainValue(plainText(key), true), rest: text.slice(colon + 1) };
}

class BlockReader {
  private at = 0;
  // The collections open around the one being read.
  private nesting = 0;

  constructor(private readonly lines: readonly string[]) {}

  document(): SyncMapping {
    const line = this.nextLine();
    if (line === undefined || indentOf(line) !== 0 || isDash(line)) throw leftOver;
    const mapping = this.mapping(0);
    if (this.nextLine() !== undefined) throw leftOver;
    return mapping;
  }

  // The next line that is neither blank nor a comment, without taking it.
  private nextLine(): string | undefined {
    while (this.at < this.lines.length && isBlankOrComment(this.lines[this.at])) this.at++;
    return this.lines[this.at];
  }

  // After a value on one line, the next line with more than a comment may not be indented more than the
  // value's key or dash: the library would take it for more of the value, or refuse it.
  private endOfValue(indent: number): void {
    const line = this.nextLine();
    if (line !== undefined && indentOf(line) > indent) throw leftOver;
  }

  /**
   * A block mapping whose keys stand at column `indent`; `first`, the text of its first entry when that
   * follows a sequence's "- " on its line.
   */
  private mapping(indent: number, first?: string): SyncMapping {
    this.enter();
    const mapping: SyncMapping = {};
    const keys: unknown[] = [];
    for (let text = first; ; text = undefined) {
      const beginsLine = text === undefined;
      if (text === undefined) {
        const line = this.nextLine();
        if (line === undefined) break;
        const n = indentOf(line);
        if (n < indent || (n === indent && isDash(line.slice(n)))) break;
        if (n > indent) throw leftOver;
        text = line.slice(n);
        this.at++;
      }
      const entry = entryKey(text);
      if (entry === undefined) throw leftOver;
      const { key, rest } = entry;
      // The library refuses a key given twice, told by its value.
      if (keys.includes(key)) throw leftOver;
      keys.push(key);
      const value = withoutSpacesAtStart(rest);
      let read: unknown;
      if (value === "" || value[0] === "#") {
        // A value on the lines below, or none; the first key after a "- " is left over.
        if (!beginsLine) throw leftOver;
        read = this.below(indent, true);
      } else if (value[0] === "|") {
        if (!beginsLine) throw leftOver;
        read = this.literal(withoutSpacesAtEnd(value), indent);
      } else {
        read = this.inlineValue(value);
        this.endOfValue(indent);
      }
      setMember(mapping, key === null ? "" : String(key), read);
    }
    this.nesting--;
    return mapping;
  }

  // One collection more inside those open; past `maxNesting` the text is the library's.
  private enter(): void {
    if (++this.nesting > maxNesting) throw leftOver;
  }

  // The collection on the lines below a key or a lone "-" at column `indent`, or null when none follows.
  private below(indent: number, sequenceAtIndent: boolean): unknown {
    const line = this.nextLine();
    if (line === undefined) return null;
    const n = indentOf(line);
    const dash = isDash(line.slice(n));
    if (n > indent) return dash ? this.sequence(n) : this.mapping(n);
    // A key's sequence may stand at the key's own column.
    if (n === indent && dash && sequenceAtIndent) return this.sequence(n);
    return null;
  }

  // A block sequence whose "-" stand at column `indent`.
  private sequence(indent: number): unknown[] {
    this.enter();
    const items: unknown[] = [];
    for (;;) {
      const line = this.nextLine();
      if (line === undefined) break;
      const n = indentOf(line);
      if (n < indent) break;
      if (n > indent) throw leftOver;
      const rest = line.slice(n);
      if (!isDash(rest)) break;
      this.at++;
      const content = withoutSpacesAtStart(rest.slice(1));
      const column = indent + rest.length - content.length;
      if (content === "" || content[0] === "#") items.push(this.below(indent, false));
      else if (isDash(content) || content[0] === "|") throw leftOver;
      else if (entryKey(content) !== undefined) items.push(this.mapping(column, content));
      else {
        items.push(this.inlineValue(content));
        this.endOfValue(indent);
      }
    }
    this.nesting--;
    return items;
  }

  // A value on the rest of its line: a quoted or plain text, or an empty flow collection.
  private inlineValue(text: string): unknown {
    const first = text[0];
    if (first === '"' || first === "'") {
      const end = quoteEnd(text);
      if (end < 0 || !restOfLine.test(text.slice(end + 1))) throw leftOver;
      return quotedValue(text.slice(0, end + 1));
    }
    if (first === "{" || first === "[") {
      if (text[1] !== (first === "{" ? "}" : "]") || !restOfLine.test(text.slice(2))) throw leftOver;
      return first === "{" ? {} : [];
    }
    return plainValue(plainText(text), false);
  }

  /**
   * A literal block text, the value of a key at column `indent` that begins its line, as the library's
   * lexer finds its lines and its reader makes its text of them.
   */
  private literal(header: string, indent: number): string {
    const match = literalHeader.exec(header);
    if (!match) throw leftOver;
    const indicator = Number(match[1] || match[4] || 0);
    const chomp = match[2] || match[3] || "";
    const { lines } = this;
    // The first line with more than spaces; the block is empty (left over) unless it is indented more.
    let first = this.at;
    while (first < lines.length && indentOf(lines[first]) === lines[first].length) first++;
    if (first === lines.length) throw leftOver;
    const found = indentOf(lines[first]);
    const blockIndent = indicator === 0 ? found : indent + indicator;
    if (found < indent + 1 || found < blockIndent) throw leftOver;
    // Its lines: blank ones and those indented at least as much as the block.
    let end = this.at;
    while (end < lines.length && (indentOf(lines[end]) === lines[end].length || indentOf(lines[end]) >= blockIndent)) end++;
    // Without "+", blank lines at the end no longer than the first line's indent are not the block's.
    if (chomp !== "+") {
      while (end > first && indentOf(lines[end - 1]) === lines[end - 1].length && lines[end - 1].length <= found) end--;
    }
    const source = lines.slice(this.at, end);
    this.at = end;
    return blockText(source, indent, indicator, chomp);
  }
}

/**
 * The text of a literal block from its lines (`source`, without line breaks), the column of its key's
 * mapping, its indentation indicator and chomping: the library's reading of block texts, for literal ones.
 */
function blockText(source: readonly string[], indent: number, indicator: number, chomp: string): string {
  // Each line as its indent and content, and the empty line after the last line break.
  const lines: [string, string][] = source.map((line) => {
    const n = indentOf(line);
    return [line.slice(0, n), line.slice(n)];
  });
  lines.push(["", ""]);
  let chompStart = lines.length;
  for (let i = lines.length - 1; i >= 0; --i) {
    if (lines[i][1] === "") chompStart = i;
    else break;
  }
  if (chompStart === 0) throw leftOver;
  let trimIndent = indent + indicator;
  let contentStart = 0;
  for (let i = 0; i < chompStart; ++i) {
    const [spaces, content] = lines[i];
    if (content === "") {
      if (indicator === 0 && spaces.length > trimIndent) trimIndent = spaces.length;
    } else {
      // More-indented leading empty lines need an indentation indicator.
      if (spaces.length < trimIndent) throw leftOver;
      if (indicator === 0) trimIndent = spaces.length;
      contentStart = i;
      break;
    }
  }
  for (let i = lines.length - 1; i >= chompStart; --i) {
    if (lines[i][0].length > trimIndent) chompStart = i + 1;
  }
  let value = "";
  let separator = "";
  for (let i = 0; i < contentStart; ++i) value += `${lines[i][0].slice(trimIndent)}\n`;
  for (let i = contentStart; i < chompStart; ++i) {
    const [spaces, content] = lines[i];
    if (content !== "" && spaces.length < trimIndent) throw leftOver;
    value += separator + spaces.slice(trimIndent) + content;
    separator = "\n";
  }
  if (chomp === "+") {
    for (let i = chompStart; i < lines.length; ++i) value += `\n${lines[i][0].slice(trimIndent)}`;
    if (!value.endsWith("\n")) value += "\n";
  } else if (chomp === "") {
    value += "\n";
  }
  return value;
}
