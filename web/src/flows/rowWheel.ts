// The wheel over a view that scrolls only sideways: a turn up or down scrolls it left or right, as over
// any list that only scrolls one way. The flow list when it is a row (in narrower windows), and the
// canvas when its flow is wider than the view but not taller (a long drafted flow, fitted).

export interface WheelTurn {
  deltaX: number;
  deltaY: number;
  /** 0: pixels, 1: lines, 2: pages (`WheelEvent.deltaMode`). */
  deltaMode: number;
  ctrlKey: boolean;
}

export interface RowScroll {
  scrollLeft: number;
  scrollWidth: number;
  clientWidth: number;
  /** The view scrolls up and down itself (a column, a tall flow): the wheel is its own. */
  scrollsVertically: boolean;
}

/** Pixels a line of the wheel stands for, where the wheel counts lines. */
const LINE_PX = 40;

/**
 * How far a turn of the wheel moves the row sideways, or null when the page handles the turn as it
 * comes: a sideways turn (or a diagonal one from a touchpad), a zoom (Ctrl), a view that scrolls up and
 * down, a row with nothing to scroll, or a row already at its end in the turn's direction.
 */
export function sidewaysWheel(turn: WheelTurn, row: RowScroll): number | null {
  if (turn.ctrlKey || turn.deltaX !== 0 || turn.deltaY === 0 || row.scrollsVertically) return null;
  const room = row.scrollWidth - row.clientWidth;
  if (room <= 0) return null;
  const by = turn.deltaY * (turn.deltaMode === 1 ? LINE_PX : turn.deltaMode === 2 ? row.clientWidth : 1);
  if ((by < 0 && row.scrollLeft <= 0) || (by > 0 && row.scrollLeft >= room - 0.5)) return null;
  return by;
}

/** Lets the wheel scroll `list` sideways while it scrolls only that way; gives the call that stops it. */
export function wheelScrollsRow(list: HTMLElement): () => void {
  const onWheel = (event: WheelEvent) => {
    const overflowY = getComputedStyle(list).overflowY;
    const by = sidewaysWheel(event, {
      scrollLeft: list.scrollLeft,
      scrollWidth: list.scrollWidth,
      clientWidth: list.clientWidth,
      scrollsVertically: (overflowY === "auto" || overflowY === "scroll") && list.scrollHeight > list.clientHeight + 1,
    });
    if (by === null) return;
    event.preventDefault();
    list.scrollLeft += by;
  };
  // Not passive: the turn must not also reach the page.
  list.addEventListener("wheel", onWheel, { passive: false });
  return () => list.removeEventListener("wheel", onWheel);
}
