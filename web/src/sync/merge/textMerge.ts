// Three-way merge of texts by lines.

/** Beyond this product of line counts the texts are not aligned (the table would pass ~16 MB). */
export const maxTextMergeCells = 4_000_000;

/** Lines that keep their line feed; a last line without one is a line too; "" has none. */
export function splitLines(text: string): string[] {
  const lines: string[] = [];
  let start = 0;
  while (start < text.length) {
    const end = text.indexOf("\n", start);
    const stop = end < 0 ? text.length : end + 1;
    lines.push(text.slice(start, stop));
    start = stop;
  }
  return lines;
}

// For each line of `base`, the index of its partner in `other` along a longest common subsequence, or -1.
function align(base: string[], other: string[]): Int32Array {
  const rows = base.length + 1;
  const columns = other.length + 1;
  // suffix[i * columns + j]: length of the longest common subsequence of base[i..] and other[j..].
  const suffix = new Uint32Array(rows * columns);
  for (let i = base.length - 1; i >= 0; i--) {
    for (let j = other.length - 1; j >= 0; j--) {
      suffix[i * columns + j] =
        base[i] === other[j]
          ? suffix[(i + 1) * columns + j + 1] + 1
          : Math.max(suffix[(i + 1) * columns + j], suffix[i * columns + j + 1]);
    }
  }
  const partners = new Int32Array(base.length).fill(-1);
  let i = 0;
  let j = 0;
  while (i < base.length && j < other.length) {
    if (base[i] === other[j]) {
      partners[i] = j;
      i++;
      j++;
    } else if (suffix[(i + 1) * columns + j] >= suffix[i * columns + j + 1]) {
      i++;
    } else {
      j++;
    }
  }
  return partners;
}

function sameLines(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((line, index) => line === b[index]);
}

// A chunk where at most one side differs from the base, or both made the same change; else undefined.
function resolveChunk(base: string[], ours: string[], theirs: string[]): string[] | undefined {
  if (sameLines(ours, base)) return theirs;
  if (sameLines(theirs, base) || sameLines(ours, theirs)) return ours;
  return undefined;
}

/** The merge of `ours` and `theirs`, both made from `base`, or undefined when their changes overlap. */
export function mergeText(base: string, ours: string, theirs: string): string | undefined {
  if (ours === theirs || ours === base) return theirs;
  if (theirs === base) return ours;
  const b = splitLines(base);
  const o = splitLines(ours);
  const t = splitLines(theirs);
  if (b.length * Math.max(o.length, t.length) > maxTextMergeCells) return undefined;
  const toOurs = align(b, o);
  const toTheirs = align(b, t);
  const result: string[] = [];
  let bi = 0;
  let oi = 0;
  let ti = 0;
  while (true) {
    let k = bi;
    while (k < b.length && !(toOurs[k] >= oi && toTheirs[k] >= ti)) k++;
    if (k === b.length) {
      const chunk = resolveChunk(b.slice(bi), o.slice(oi), t.slice(ti));
      if (!chunk) return undefined;
      for (const line of chunk) result.push(line);
      return result.join("");
    }
    if (k === bi && toOurs[k] === oi && toTheirs[k] === ti) {
      result.push(b[bi]);
      bi++;
      oi++;
      ti++;
      continue;
    }
    const chunk = resolveChunk(b.slice(bi, k), o.slice(oi, toOurs[k]), t.slice(ti, toTheirs[k]));
    if (!chunk) return undefined;
    for (const line of chunk) result.push(line);
    bi = k;
    oi = toOurs[k];
    ti = toTheirs[k];
  }
}
