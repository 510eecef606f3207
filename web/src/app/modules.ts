import { lazy, type ComponentType } from "react";
import HomeWorkspace from "./pages/HomeWorkspace";

export type ModuleId = "home" | "collections" | "tests" | "flows" | "settings";

/** One entry of the module rail. */
export interface ModuleEntry {
  id: ModuleId;
  label: string;
  /** Permission needed to see the module. */
  permission: string;
  view: ComponentType;
}

export const moduleRegistry: readonly ModuleEntry[] = [
  // Home is the first page most starts show, and a small one: it comes with the first frame.
  { id: "home", label: "Home", permission: "module:home:view", view: HomeWorkspace },
  {
    id: "collections",
    label: "Collections",
    permission: "module:collections:view",
    view: lazy(() => import("./pages/CollectionsWorkspace")),
  },
  { id: "tests", label: "Tests", permission: "module:tests:view", view: lazy(() => import("./pages/TestsHome")) },
  { id: "flows", label: "Flows", permission: "module:flows:view", view: lazy(() => import("./pages/FlowsWorkspace")) },
  {
    id: "settings",
    label: "Settings",
    permission: "module:settings:view",
    view: lazy(() => import("./pages/SettingsWorkspace")),
  },
];

/**
 * The module a path shows: its first segment when that names a module; workspace paths
 * ("/workspaces/<id>/...") open Collections; anything else falls back to Home.
 */
export function moduleFromPath(path: string): ModuleId {
  const first = path.split(/[?#]/)[0].split("/").filter(Boolean)[0] ?? "";
  if (first === "workspaces") return "collections";
  return moduleRegistry.find((m) => m.id === first)?.id ?? "home";
}
