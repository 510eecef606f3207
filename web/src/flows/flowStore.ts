// The flows of this page. There is no flow service here, so flows live in memory for as long as the
// window is open.

import { create } from "zustand";
import { v4 as uuidv4 } from "uuid";
import type { FlowConnection, FlowRecord } from "../model/flowModel";

export interface Flow {
  id: string;
  name: string;
  nodes: FlowRecord[];
  connections: FlowConnection[];
}

interface FlowState {
  flows: Flow[];
  openId: string;
  open: (id: string) => void;
  add: () => void;
  update: (id: string, change: Partial<Omit<Flow, "id">>) => void;
}

const newFlow = (count: number): Flow => ({
  id: uuidv4(),
  name: count === 0 ? "Untitled flow" : `Untitled flow ${count + 1}`,
  nodes: [],
  connections: [],
});

const first = newFlow(0);

export const useFlowStore = create<FlowState>((set) => ({
  flows: [first],
  openId: first.id,
  open: (id) => set({ openId: id }),
  add: () =>
    set((state) => {
      const flow = newFlow(state.flows.length);
      return { flows: [...state.flows, flow], openId: flow.id };
    }),
  update: (id, change) => set((state) => ({ flows: state.flows.map((flow) => (flow.id === id ? { ...flow, ...change } : flow)) })),
}));
