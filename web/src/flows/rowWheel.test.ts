import { describe, expect, it } from "vitest";
import { sidewaysWheel, wheelScrollsRow } from "./rowWheel";

// A row of flows 300 px wide over 1,000 px of flows, scrolled to `left`.
const row = (left: number, more: Partial<Parameters<typeof sidewaysWheel>[1]> = {}) => ({
  scrollLeft: left,
  scrollWidth: 1000,
  clientWidth: 300,
  scrollsVertically: false,
  ...more,
});
const turn = (deltaY: number, more: Partial<Parameters<typeof sidewaysWheel>[0]> = {}) => ({ deltaX: 0, deltaY, deltaMode: 0, ctrlKey: false, ...more });

describe("the wheel over the row of flows", () => {
  it.each([
    ["down, at the start", turn(53), row(0), 53],
    ["up, in the middle", turn(-53), row(350), -53],
    ["down, in lines", turn(3, { deltaMode: 1 }), row(0), 120],
    ["up, in pages", turn(-1, { deltaMode: 2 }), row(700), -300],
    ["up, at the start", turn(-53), row(0), null],
    ["down, at the end", turn(53), row(700), null],
    ["sideways (the page scrolls it)", turn(0, { deltaX: 53 }), row(0), null],
    ["diagonal, from a touchpad", turn(20, { deltaX: 5 }), row(100), null],
    ["with Ctrl (a zoom)", turn(53, { ctrlKey: true }), row(0), null],
    ["over a column that scrolls up and down", turn(53), row(0, { scrollsVertically: true }), null],
    ["over a row with nothing to scroll", turn(53), row(0, { scrollWidth: 300 }), null],
  ])("%s", (_, wheel, list, moved) => {
    expect(sidewaysWheel(wheel, list)).toBe(moved);
  });

  it("scrolls the list it watches, and only while it watches", () => {
    const list = document.createElement("ul");
    Object.defineProperties(list, { scrollWidth: { value: 1000 }, clientWidth: { value: 300 } });
    document.body.append(list);
    const stop = wheelScrollsRow(list);
    const wheel = () => {
      const event = new WheelEvent("wheel", { deltaY: 53, cancelable: true });
      list.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect([wheel(), list.scrollLeft]).toEqual([true, 53]);
    stop();
    expect([wheel(), list.scrollLeft]).toEqual([false, 53]);
    list.remove();
  });
});
