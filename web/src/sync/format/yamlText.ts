// YAML text that every reader takes back as written: this YAML library (YAML 1.2), and readers of YAML 1.1
// such as PyYAML and ruamel.yaml. Characters YAML allows only escaped (DEL, C1 controls, U+FFFE, U+FFFF, a
// byte order mark inside a text) and those YAML 1.1 reads as line breaks (NEL, U+2028, U+2029) are written
// as escapes in double quotes; so are texts a YAML 1.1 reader would take for another value ("yes", "1_000",
// "-_1", "12:30", "2001-12-14", "<<", "="), and one-line texts holding a tab, which YAML 1.1 readers refuse
// in a plain text. Numbers are written in a form every reader takes for the same number ("1.0e-7", "-0.0").

import { Document, Scalar, Schema, visit, type ScalarTag, type ToStringOptions } from "yaml";

// Characters written only as escapes. The library escapes C0 controls and lone surrogates itself in
// double quotes; these it would leave as they are.
const rawForbidden = /[\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]/g;
// Characters that only a double-quoted text can hold: C0 controls other than tab and line feed, the ones
// above, and lone surrogates.
const needsEscapes = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u2028\u2029\ufeff\ufffe\uffff]|\p{Surrogate}/u;
// A multi-line text of blanks only, which a literal block would give back as other blanks.
const blanksOnly = /^[\t\n ]*\n[\t\n ]*$/;
// A one-line text holding a tab: YAML 1.1 readers end a plain text at a tab and then refuse the line.
const oneLineTab = /^[^\n]*\t[^\n]*$/;

// The tests by which YAML 1.2 and YAML 1.1 readers take a plain text for another value: this library's,
// for YAML 1.2 and 1.1, and those of PyYAML (YAML 1.1) and ruamel.yaml (1.2 and 1.1), which read more texts
// as numbers and dates ("-_1", "._", "1_e5", "2001-12-14 1:00:00."), some of them only to refuse the file.
const otherValueTests: RegExp[] = (() => {
  const schema = new Schema({ compat: "yaml-1.1" });
  const tests: RegExp[] = [];
  for (const tag of [...schema.tags, ...(schema.compat ?? [])]) {
    if ("test" in tag && tag.test && tag.default && tag.tag !== "tag:yaml.org,2002:str") tests.push(tag.test);
  }
  tests.push(
    // Booleans (ruamel.yaml's YAML 1.1 ones include "y" and "n").
    /^(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$/,
    // Integers, ruamel.yaml's for YAML 1.2, then YAML 1.1's.
    /^[-+]?(?:0b[0-1_]+|0o?[0-7_]+|[0-9_]+|0x[0-9a-fA-F_]+)$/,
    /^[-+]?(?:0b[0-1_]+|0?[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|[1-9][0-9_]*(?::[0-5]?[0-9])+)$/,
    // Floats, ruamel.yaml's for YAML 1.2 and 1.1 (PyYAML's are among them).
    /^(?:[-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+|[-+]?\.[0-9_]+(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$/,
    // Null, merge key and YAML 1.1's "value" key, which PyYAML and ruamel.yaml resolve and then cannot build.
    /^(?:~|null|Null|NULL|<<|=|)$/,
    // Dates and times.
    /^(?:[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)$/,
  );
  return tests;
})();

/** True when a YAML reader of 1.2 or 1.1 would take the plain text for something other than this text. */
export function readsAsOtherValue(text: string): boolean {
  // Every such text starts with one of these, and holds only characters of numbers, dates and the words.
  if (!/^(?:[-+.0-9~<=EeNnYyTtFfOo][-+.:_~<= \t0-9A-FINLORSTUXYZa-filnorstuxyz]*)?$/.test(text)) return false;
  for (const test of otherValueTests) if (test.test(text)) return true;
  return false;
}

/** True when the text is written double-quoted whatever its place. */
function mustBeDoubleQuoted(text: string): boolean {
  return needsEscapes.test(text) || blanksOnly.test(text) || oneLineTab.test(text) || readsAsOtherValue(text);
}

function escaped(char: string): string {
  const code = char.charCodeAt(0);
  return code < 0x100 ? `\\x${code.toString(16).padStart(2, "0")}` : `\\u${code.toString(16).padStart(4, "0")}`;
}

/**
 * A number as every reader takes it back: YAML 1.1 reads an exponent as a float only after a fraction
 * ("1.0e-7", "1.0e+21"), and an integer -0 as 0, so negative zero is written "-0.0".
 */
export function numberText(value: number): string {
  if (Number.isNaN(value)) return ".nan";
  if (!Number.isFinite(value)) return value < 0 ? "-.inf" : ".inf";
  if (Object.is(value, -0)) return "-0.0";
  const text = JSON.stringify(value);
  const exponent = text.indexOf("e");
  return exponent < 0 || text.includes(".") ? text : `${text.slice(0, exponent)}.0${text.slice(exponent)}`;
}

// The library's tags that `portableYamlText` gives the scalars, chosen by this format.
const portable = "portable";
type Stringify = NonNullable<ScalarTag["stringify"]>;

// Numbers as `numberText` writes them; the test matches nothing, as the tag never reads.
const portableNumber: ScalarTag = {
  tag: "tag:yaml.org,2002:float",
  format: portable,
  default: true,
  identify: (value) => typeof value === "number",
  test: /^(?!)/,
  resolve: (text) => Number(text),
  stringify: (node) => numberText(node.value as number),
};

// Texts as the library writes them, with the characters above escaped. Escaping here rather than in the
// whole text lets the library see the length the text takes: a key over 1024 characters must be written
// as an explicit key ("? ..."), which every reader takes for one.
function portableText(library: Stringify): ScalarTag {
  return {
    tag: "tag:yaml.org,2002:str",
    format: portable,
    default: true,
    identify: (value) => typeof value === "string",
    resolve: (text) => text,
    stringify: (node, ...context) => library(node, ...context).replace(rawForbidden, escaped),
  };
}

/**
 * The text of a document with every text scalar that needs it double-quoted and escaped, and numbers in the
 * form every reader reads alike (see above). The document's scalars may be given a new quoting style.
 */
export function portableYamlText(doc: Document, options: ToStringOptions): string {
  const tags = doc.schema.tags;
  if (!tags.includes(portableNumber)) {
    const text = tags.find((tag) => tag.tag === "tag:yaml.org,2002:str" && !tag.format && "stringify" in tag);
    if (!text?.stringify) throw new Error("the YAML schema has no text tag");
    doc.schema.tags = [...tags, portableNumber, portableText(text.stringify as Stringify)];
  }
  visit(doc, {
    Scalar(_key, node) {
      if (typeof node.value === "string") {
        node.format = portable;
        if (mustBeDoubleQuoted(node.value)) node.type = Scalar.QUOTE_DOUBLE;
      } else if (typeof node.value === "number") {
        node.format = portable;
      }
    },
  });
  // Texts holding such a character are double-quoted and escaped now; one left stands in a comment.
  return doc.toString(options).replace(rawForbidden, escaped);
}

// The writer's options for the sync files; `documentText` writes the same text by itself where it can.
const fileOptions: ToStringOptions = { indent: 2, lineWidth: 0, minContentWidth: 0, blockQuote: "literal" };

/**
 * The YAML text of a sync file's mapping (mappings as Maps, lists, texts, numbers, booleans and null):
 * block style, two spaces of indent, no folding, multi-line texts as literal blocks.
 */
export function documentText(value: Map<string, unknown>): string {
  return plainDocumentText(value) ?? libraryDocumentText(value);
}

/** `documentText` as the YAML library writes it. */
export function libraryDocumentText(value: Map<string, unknown>): string {
  return portableYamlText(new Document(value), fileOptions);
}

// The same text as the library writes, made without it for the common cases, which it is far slower at
// (a sync plan writes every file of the collection). Undefined for anything less common: texts with
// escapes, blanks at the end of a multi-line text, keys over a line, texts that could pass for a document
// marker, and values of other types.
export function plainDocumentText(value: Map<string, unknown>): string | undefined {
  const text = nodeText(value, "");
  return text === undefined ? undefined : `${text}\n`;
}

const indentStep = "  ";

// A node as the library writes it at `indent`, the indent of the collection or pair that holds it.
function nodeText(value: unknown, indent: string): string | undefined {
  if (value instanceof Map) {
    if (value.size === 0) return "{}";
    let text = "";
    for (const [key, item] of value) {
      const pair = pairText(key, item, indent);
      if (pair === undefined) return undefined;
      text += text === "" ? pair : `\n${indent}${pair}`;
    }
    return text;
  }
  if (Array.isArray(value)) {
    if (value.length === 0) return "[]";
    let text = "";
    for (const item of value) {
      const itemText = nodeText(item, indent + indentStep);
      if (itemText === undefined) return undefined;
      text += text === "" ? `- ${itemText}` : `\n${indent}- ${itemText}`;
    }
    return text;
  }
  return scalarText(value, indent, false);
}

function pairText(key: unknown, value: unknown, indent: string): string | undefined {
  const inner = indent + indentStep;
  const keyText = typeof key === "string" ? scalarText(key, inner, true) : undefined;
  if (keyText === undefined || keyText.length > 1024) return undefined;
  const valueText = nodeText(value, inner);
  if (valueText === undefined) return undefined;
  const nested = (value instanceof Map && value.size > 0) || (Array.isArray(value) && value.length > 0);
  return nested ? `${keyText}:\n${inner}${valueText}` : `${keyText}: ${valueText}`;
}

// What keeps a text from being written plain (the library's rule): an indicator first, "- " or "? " first,
// ": " or " #" inside, blanks around a line break, or a blank or colon last.
const plainRefused = /^[\n\t ,[\]{}#&*!|>'"%@`]|^[?-]$|^[?-][ \t]|[\n:][ \t]|[ \t]\n|[\n\t ]#|[\n\t :]$/;
const documentMarker = /^(%|---|\.\.\.)/m;

function scalarText(value: unknown, indent: string, implicitKey: boolean): string | undefined {
  if (value === null) return "null";
  if (typeof value === "boolean") return value ? "true" : "false";
  if (typeof value === "number") return numberText(value);
  if (typeof value !== "string" || needsEscapes.test(value) || documentMarker.test(value)) return undefined;
  if (value.includes("\n")) return implicitKey || blanksOnly.test(value) ? undefined : literalBlock(value, indent);
  if (readsAsOtherValue(value) || value.includes("\t")) return JSON.stringify(value);
  if (!plainRefused.test(value)) return value;
  // Quoted: single quotes for a text with double quotes and no single ones, else double quotes.
  return value.includes('"') && !value.includes("'") ? `'${value}'` : JSON.stringify(value);
}

// A multi-line text as a literal block at `indent`: the chomping indicator keeps its line breaks at the
// end, and an indentation indicator its blanks at the start.
function literalBlock(value: string, indent: string): string | undefined {
  if (/\n[\t ]+$/.test(value)) return undefined;
  let endStart = value.length;
  while (endStart > 0 && "\n\t ".includes(value[endStart - 1])) endStart--;
  let end = value.slice(endStart);
  const endBreak = end.indexOf("\n");
  const chomp = endBreak === -1 ? "-" : value === end || endBreak !== end.length - 1 ? "+" : "";
  let body = value;
  if (end !== "") {
    body = body.slice(0, -end.length);
    if (end.endsWith("\n")) end = end.slice(0, -1);
    end = end.replace(/(^|(?<!\n))\n+(?!\n|$)/g, `$&${indent}`);
  }
  let startWithSpace = false;
  let startEnd = 0;
  let lastBreak = -1;
  for (; startEnd < body.length; startEnd++) {
    const char = body[startEnd];
    if (char === " ") startWithSpace = true;
    else if (char === "\n") lastBreak = startEnd;
    else break;
  }
  let start = body.slice(0, lastBreak + 1);
  if (start !== "") {
    body = body.slice(start.length);
    start = start.replace(/\n+/g, `$&${indent}`);
  }
  const header = (startWithSpace ? "2" : "") + chomp;
  return `|${header}\n${indent}${start}${body.replace(/\n+/g, `$&${indent}`)}${end}`;
}
