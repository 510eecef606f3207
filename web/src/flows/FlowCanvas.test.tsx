import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FlowCanvas, fitScale, MIN_FIT_SCALE, MIN_NAME_PX, NODE_NAME_PX } from "./FlowCanvas";
import type { FlowRecord } from "../model/flowModel";

afterEach(cleanup);

/** `count` cards in a row, 210 px apart, from (80, 80). */
const row = (count: number): FlowRecord[] =>
  Array.from({ length: count }, (_, index) => ({ id: `n${index}`, name: `Step ${index + 1}`, templateId: "http", x: 80 + index * 210, y: 80 }));

describe("a previewed flow's fit", () => {
  it("scales down only while names stay readable", () => {
    expect(MIN_FIT_SCALE * NODE_NAME_PX).toBeGreaterThanOrEqual(MIN_NAME_PX);
    const view = { width: 600, height: 400 };
    // The row reaches to 80 + (n - 1) × 210 + 168 + 40 px.
    expect.soft(fitScale(row(2), view)).toBe(1);
    expect.soft(fitScale(row(3), view)).toBeCloseTo(599 / 708);
    expect.soft(fitScale(row(6), view)).toBe(MIN_FIT_SCALE);
    expect.soft(fitScale(row(30), view)).toBe(MIN_FIT_SCALE);
    expect.soft(fitScale([], view)).toBe(1);
    expect.soft(fitScale(row(30), { width: 0, height: 0 })).toBe(1);
  });

  it("shows a flow that fits whole in the view, and lets a larger one scroll to its last card", () => {
    const holder = (nodes: FlowRecord[]) => {
      render(<FlowCanvas nodes={nodes} connections={[]} selectedId="" onSelect={() => {}} onMove={() => {}} onDelete={() => {}} onConnect={() => {}} view={{ width: 600, height: 400 }} fit />);
      const fit = document.querySelector<HTMLElement>(".flow-canvas-fit")!;
      const result = { width: parseFloat(fit.style.width), height: parseFloat(fit.style.height), transform: document.querySelector<HTMLElement>(".flow-canvas")!.style.transform };
      cleanup();
      return result;
    };
    const small = holder(row(3));
    expect(small.width).toBeLessThanOrEqual(599);
    expect(small.height).toBeLessThanOrEqual(399);
    const large = holder(row(30));
    expect(large.transform).toBe(`scale(${MIN_FIT_SCALE})`);
    // The last card's right edge, scaled, lies inside the holder the view scrolls over.
    expect(large.width).toBeGreaterThanOrEqual((80 + 29 * 210 + 168) * MIN_FIT_SCALE);
  });
});
