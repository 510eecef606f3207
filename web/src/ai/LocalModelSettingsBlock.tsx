// The block at the top of the AI panels: which model drafts, and for a local model its server and id.

import { createContext, useCallback, useContext, useEffect, useId, useRef, useState } from "react";
import { Button } from "../ui/Button";
import "./ai.css";
import { ChipIcon, CloudIcon, RefreshIcon, SparklesIcon } from "./icons";
import { listLocalModels, runLocalModel } from "./localModel";
import {
  localModelPreset,
  localModelPresets,
  readLocalModelSettings,
  saveLocalModelSettings,
  type LocalModelMode,
  type LocalModelSettings,
} from "./localModelSettings";
import { PanelErrorBoundary } from "../ui/PanelErrorBoundary";

/** The local-model client the panels use; tests provide their own. */
export interface LocalModelClient {
  listLocalModels: (baseUrl: string) => Promise<string[]>;
  runLocalModel: typeof runLocalModel;
  readSettings: () => LocalModelSettings;
  saveSettings: (settings: LocalModelSettings) => void;
}

export const defaultLocalModelClient: LocalModelClient = {
  listLocalModels: (baseUrl) => listLocalModels(baseUrl),
  runLocalModel: (settings, prompt) => runLocalModel(settings, prompt),
  readSettings: () => readLocalModelSettings(),
  saveSettings: (settings) => saveLocalModelSettings(settings),
};

export const LocalModelClientContext = createContext<LocalModelClient>(defaultLocalModelClient);

export function useLocalModelClient(): LocalModelClient {
  return useContext(LocalModelClientContext);
}

/**
 * A panel's own copy of the settings: read once when the panel opens; every change is merged into it
 * and saved at once.
 */
export function useLocalModelSettings(): [LocalModelSettings, (change: Partial<LocalModelSettings>) => void] {
  const client = useLocalModelClient();
  const [settings, setSettings] = useState(client.readSettings);
  const current = useRef(settings);
  const update = useCallback(
    (change: Partial<LocalModelSettings>) => {
      const next = { ...current.current, ...change };
      current.current = next;
      setSettings(next);
      client.saveSettings(next);
    },
    [client],
  );
  return [settings, update];
}

/** Shown when listing the models at `address` failed. */
export const noServerHint = (address: string) => `No local model server answered at ${address}.`;

const modeButtons: { mode: LocalModelMode; label: string; Icon: () => React.JSX.Element; hint: string }[] = [
  {
    mode: "cloud",
    label: "Cloud",
    Icon: CloudIcon,
    hint: "Uses the model your Ombrelan server is set up with (Claude or ChatGPT).",
  },
  {
    mode: "local",
    label: "Local",
    Icon: ChipIcon,
    hint: "Runs on a model on this computer (Ollama or LM Studio). The server only writes the prompt and checks the answer.",
  },
  { mode: "hybrid", label: "Hybrid", Icon: SparklesIcon, hint: "" },
];

export interface LocalModelSettingsBlockProps {
  settings: LocalModelSettings;
  onChange: (change: Partial<LocalModelSettings>) => void;
  /** Whether the panel drafts on the local model in the current mode (then the local part shows). */
  usesLocalModel: boolean;
  /** The hint under the mode buttons when the mode is "hybrid" (it differs between the panels). */
  hybridHint: string;
  /** A request of the panel is running: the settings may not change meanwhile. */
  busy: boolean;
}

function LocalModelSettingsBlockBody({ settings, onChange, usesLocalModel, hybridHint, busy }: LocalModelSettingsBlockProps) {
  const client = useLocalModelClient();
  const ids = useId();
  const [models, setModels] = useState<string[]>([]);
  // The address the last reload tried, when no server answered there.
  const [failedAt, setFailedAt] = useState<string | null>(null);
  const latest = useRef({ settings, onChange });
  latest.current = { settings, onChange };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Only the answer of the latest reload counts: an earlier one (for an address typed before, or a
  // preset passed on the way) may arrive later and must not replace it.
  const reloads = useRef(0);
  const reload = useCallback(
    (baseUrl: string) => {
      setFailedAt(null);
      const ticket = ++reloads.current;
      const current = () => mounted.current && ticket === reloads.current;
      client.listLocalModels(baseUrl).then(
        (ids) => {
          if (!current()) return;
          setModels(ids);
          if (ids.length > 0 && !ids.includes(latest.current.settings.model)) latest.current.onChange({ model: ids[0] });
        },
        () => {
          if (!current()) return;
          setModels([]);
          setFailedAt(baseUrl);
        },
      );
    },
    [client],
  );

  useEffect(() => {
    if (usesLocalModel) reload(settings.baseUrl);
  }, [usesLocalModel, settings.baseUrl, reload]);

  const current = modeButtons.find((button) => button.mode === settings.mode) ?? modeButtons[0];
  return (
    <div className="flow-ai-settings">
      <div className="flow-ai-modes" role="radiogroup" aria-label="Model">
        {modeButtons.map(({ mode, label, Icon }) => (
          <button
            key={mode}
            type="button"
            role="radio"
            aria-checked={settings.mode === mode}
            className={`flow-ai-mode${settings.mode === mode ? " flow-ai-mode-checked" : ""}`}
            disabled={busy}
            onClick={() => onChange({ mode })}
          >
            <Icon />
            {label}
          </button>
        ))}
      </div>
      <p className="flow-ai-hint">{current.mode === "hybrid" ? hybridHint : current.hint}</p>
      {usesLocalModel && (
        // Each setting on one row, its label before it.
        <div className="flow-ai-local">
          <label htmlFor={`${ids}-runtime`}>Runtime</label>
          <select
            id={`${ids}-runtime`}
            value={settings.runtime}
            disabled={busy}
            onChange={(event) => {
              const preset = localModelPreset(event.target.value);
              onChange({ runtime: preset.id, baseUrl: preset.baseUrl });
            }}
          >
            {localModelPresets.map((preset) => (
              <option key={preset.id} value={preset.id}>
                {preset.label}
              </option>
            ))}
          </select>
          {settings.runtime === "custom" && (
            <>
              <label htmlFor={`${ids}-address`}>Address</label>
              <input
                id={`${ids}-address`}
                type="text"
                value={settings.baseUrl}
                disabled={busy}
                onChange={(event) => onChange({ baseUrl: event.target.value })}
              />
            </>
          )}
          <label htmlFor={`${ids}-model`}>Model</label>
          <div className="flow-ai-model">
            {models.length > 0 ? (
              <select id={`${ids}-model`} value={settings.model} disabled={busy} onChange={(event) => onChange({ model: event.target.value })}>
                {models.map((id, index) => (
                  <option key={`${index}:${id}`} value={id}>
                    {id}
                  </option>
                ))}
              </select>
            ) : (
              <input
                id={`${ids}-model`}
                type="text"
                value={settings.model}
                placeholder="llama3.1"
                disabled={busy}
                onChange={(event) => onChange({ model: event.target.value })}
              />
            )}
            <Button
              className="flow-ai-reload"
              aria-label="Reload local models"
              title="Reload local models"
              onClick={() => reload(settings.baseUrl)}
            >
              <RefreshIcon />
            </Button>
          </div>
          {failedAt !== null && <p className="flow-ai-failed">{noServerHint(failedAt)}</p>}
        </div>
      )}
    </div>
  );
}

export function LocalModelSettingsBlock(props: LocalModelSettingsBlockProps) {
  return (
    <PanelErrorBoundary name="The local model settings">
      <LocalModelSettingsBlockBody {...props} />
    </PanelErrorBoundary>
  );
}
