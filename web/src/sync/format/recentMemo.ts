// A bounded cache of what the last uses of some work needed.

const memoFloor = 20_000;

/**
 * A cache that keeps what the last uses needed: when the newer half is full it becomes the older half, and
 * what was not used since is dropped. Each half holds at least `memoFloor` entries, and as many as the
 * largest work it was fitted to: a plan touches every file of a collection about once on each side, so
 * halves of twice the collection's size keep all of one plan for the next. A half smaller than what one
 * plan touches would lose every entry before its next use.
 */
export class RecentMemo<V> {
  private newer = new Map<string, V>();
  private older = new Map<string, V>();
  private limit = memoFloor;

  /** Makes each half hold at least `count` entries (it never shrinks again). */
  fit(count: number): void {
    if (count > this.limit) this.limit = count;
  }

  get(key: string): V | undefined {
    const value = this.newer.get(key);
    if (value !== undefined) return value;
    const kept = this.older.get(key);
    if (kept !== undefined) this.set(key, kept);
    return kept;
  }

  set(key: string, value: V): void {
    if (this.newer.size >= this.limit) {
      this.older = this.newer;
      this.newer = new Map();
    }
    this.newer.set(key, value);
  }
}
