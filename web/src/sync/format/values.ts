// Values of snapshots: equality, mappings and the code-unit order the sync format sorts by.

import type { SyncMapping } from "./types";

export function isSyncMapping(value: unknown): value is SyncMapping {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Sets an own member, so that a key such as "__proto__" stays an ordinary member. */
export function setMember(target: SyncMapping, key: string, value: unknown): void {
  if (key === "__proto__") Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
  else target[key] = value;
}

/** The member's value when the mapping has it as its own, else undefined. */
export function getMember(source: SyncMapping, key: string): unknown {
  return Object.hasOwn(source, key) ? source[key] : undefined;
}

/** The keys of the members that hold a value. */
export function presentKeys(mapping: SyncMapping): string[] {
  return Object.keys(mapping).filter((key) => mapping[key] !== undefined);
}

/** Compares texts by their UTF-16 code units. */
export function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** A number the app's records cannot hold: they are JSON, which has no NaN or infinity and writes them as null. */
export function isUnheldNumber(value: unknown): value is number {
  return typeof value === "number" && !Number.isFinite(value);
}

/**
 * The same primitive value as the app's records hold it, the one rule by which the sync compares values. The
 * records are JSON: a zero has no sign there (JSON writes -0 as 0), and NaN and the infinities are null, so
 * null, NaN, Infinity and -Infinity are one value. Where the app's copy and a file are alike only so, the merge
 * keeps the file's own value (it takes theirs), and the file is written as it was.
 */
export function samePrimitive(a: unknown, b: unknown): boolean {
  return a === b || ((a === null || isUnheldNumber(a)) && (b === null || isUnheldNumber(b)));
}

/** True when plain data holds a number the app's records cannot hold, anywhere in it. */
export function holdsUnheldNumber(value: unknown): boolean {
  if (typeof value !== "object" || value === null) return isUnheldNumber(value);
  if (Array.isArray(value)) return value.some(holdsUnheldNumber);
  for (const key in value) if (Object.hasOwn(value, key) && holdsUnheldNumber((value as SyncMapping)[key])) return true;
  return false;
}

/**
 * Structural equality: the same primitive (`samePrimitive`); lists of equal elements in order; mappings with
 * the same members in any order, a member without a value counting as absent. A list never equals a mapping.
 */
export function syncValuesEqual(a: unknown, b: unknown): boolean {
  if (samePrimitive(a, b)) return true;
  const aList = Array.isArray(a);
  const bList = Array.isArray(b);
  if (aList || bList) {
    if (!aList || !bList || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!syncValuesEqual(a[i], b[i])) return false;
    return true;
  }
  if (!isSyncMapping(a) || !isSyncMapping(b)) return false;
  // Every member of `a` with a value has an equal one in `b`, and `b` has no more members with a value.
  // Own members are walked with for-in, which makes no list of keys: a plan compares every item.
  let members = 0;
  for (const key in a) {
    if (!Object.hasOwn(a, key)) continue;
    const value = a[key];
    if (value === undefined) continue;
    members++;
    if (!syncValuesEqual(value, getMember(b, key))) return false;
  }
  for (const key in b) if (Object.hasOwn(b, key) && b[key] !== undefined) members--;
  return members === 0;
}

/**
 * A deep copy of plain data (mappings, lists, primitives). `keepFrozen` keeps frozen parts as they are
 * (they never change): a copy kept to compare later data with then shares them, and a comparison with data
 * holding the same parts ends on them at once.
 */
export function copySyncValue<T>(value: T, { keepFrozen = false } = {}): T {
  if (keepFrozen && Object.isFrozen(value)) return value;
  if (Array.isArray(value)) return value.map((item: unknown) => copySyncValue(item, { keepFrozen })) as T;
  if (!isSyncMapping(value)) return value;
  const copy: SyncMapping = {};
  for (const key of Object.keys(value)) setMember(copy, key, copySyncValue(value[key], { keepFrozen }));
  return copy as T;
}

/**
 * Plain data with every negative zero in it as 0: the data itself when it holds none, else a copy of what
 * holds one (mappings and lists without one are shared).
 */
export function unsignedZeros<T>(value: T): T {
  if (typeof value === "number") return (value === 0 ? 0 : value) as T;
  if (Array.isArray(value)) {
    let copy: unknown[] | undefined;
    value.forEach((item: unknown, i) => {
      const unsigned = unsignedZeros(item);
      if (unsigned === item && !Object.is(item, -0)) return;
      copy ??= [...value];
      copy[i] = unsigned;
    });
    return (copy ?? value) as T;
  }
  if (!isSyncMapping(value)) return value;
  let copy: SyncMapping | undefined;
  for (const key of Object.keys(value)) {
    const item = value[key];
    const unsigned = unsignedZeros(item);
    if (unsigned === item && !Object.is(item, -0)) continue;
    if (copy === undefined) {
      copy = {};
      for (const other of Object.keys(value)) setMember(copy, other, value[other]);
    }
    setMember(copy, key, unsigned);
  }
  return (copy ?? value) as T;
}

/** Freezes plain data and everything in it, so that a change to data shared between readers fails where it is made. */
export function deepFreeze(value: unknown): void {
  if (typeof value !== "object" || value === null || Object.isFrozen(value)) return;
  Object.freeze(value);
  for (const key of Object.keys(value)) deepFreeze((value as SyncMapping)[key]);
}
