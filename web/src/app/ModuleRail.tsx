import type { ModuleEntry, ModuleId } from "./modules";
import type { SyncHealthBadge } from "../ui/frameSyncSlot";

export interface ModuleRailProps {
  modules: readonly ModuleEntry[];
  active: ModuleId;
  /** Badge of the Collections entry, when there is one. */
  collectionsBadge: SyncHealthBadge | null;
  onSelect: (id: ModuleId) => void;
}

export function RailBadge({ badge }: { badge: SyncHealthBadge }) {
  return <span className="rail-item-badge" data-level={badge.level} role="status" title={badge.title} aria-label={badge.title} />;
}

/** The column of module entries at the side of the main layout. */
export function ModuleRail({ modules, active, collectionsBadge, onSelect }: ModuleRailProps) {
  return (
    <nav className="module-rail" aria-label="Modules">
      {modules.map((entry) => (
        <button
          key={entry.id}
          type="button"
          className={`rail-item${entry.id === active ? " rail-item-active" : ""}`}
          aria-current={entry.id === active ? "page" : undefined}
          onClick={() => onSelect(entry.id)}
        >
          <span className="rail-item-label" data-label={entry.label}>
            {entry.label}
          </span>
          {entry.id === "collections" && collectionsBadge ? <RailBadge badge={collectionsBadge} /> : null}
        </button>
      ))}
    </nav>
  );
}
