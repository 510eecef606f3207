// The local-model settings of this browser profile: one record for the whole web UI, kept in local
// storage and shared by the flow and suite AI panels.

/** Which model drafts: the cloud server's, the local one for every step, or the local one for planning. */
export type LocalModelMode = "cloud" | "local" | "hybrid";
export type LocalModelRuntime = "ollama" | "lmstudio" | "custom";

export interface LocalModelSettings {
  baseUrl: string;
  mode: LocalModelMode;
  model: string;
  runtime: LocalModelRuntime;
}

export interface LocalModelPreset {
  id: LocalModelRuntime;
  label: string;
  baseUrl: string;
}

/** The known model servers, in the order of the runtime list. */
export const localModelPresets: readonly LocalModelPreset[] = [
  { id: "ollama", label: "Ollama", baseUrl: "http://127.0.0.1:11434/v1" },
  { id: "lmstudio", label: "LM Studio", baseUrl: "http://127.0.0.1:1234/v1" },
  { id: "custom", label: "Other (OpenAI-compatible)", baseUrl: "http://127.0.0.1:8080/v1" },
];

export const LOCAL_MODEL_SETTINGS_KEY = "ombrelan.flows.aiModel.v1";

export const defaultLocalModelSettings: LocalModelSettings = {
  baseUrl: localModelPresets[0].baseUrl,
  mode: "cloud",
  model: "",
  runtime: "ollama",
};

/** The preset of `id`; an unknown id counts as the first preset. */
export function localModelPreset(id: string): LocalModelPreset {
  return localModelPresets.find((preset) => preset.id === id) ?? localModelPresets[0];
}

/** The minimal storage these functions use; `localStorage` by default. */
export type SettingsStorage = Pick<Storage, "getItem" | "setItem">;

function defaultStorage(): SettingsStorage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined; // storage refused to this page
  }
}

/** The stored settings, member by member; anything missing, unreadable or of the wrong kind is the default. */
export function readLocalModelSettings(storage: SettingsStorage | undefined = defaultStorage()): LocalModelSettings {
  try {
    const text = storage?.getItem(LOCAL_MODEL_SETTINGS_KEY);
    if (text == null) return { ...defaultLocalModelSettings };
    const stored: unknown = JSON.parse(text);
    const record = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
    return {
      baseUrl:
        typeof record.baseUrl === "string" && record.baseUrl !== "" ? record.baseUrl : defaultLocalModelSettings.baseUrl,
      mode: record.mode === "local" || record.mode === "hybrid" ? record.mode : "cloud",
      model: typeof record.model === "string" ? record.model : "",
      runtime: record.runtime === "lmstudio" || record.runtime === "custom" ? record.runtime : "ollama",
    };
  } catch {
    return { ...defaultLocalModelSettings };
  }
}

/** Stores the whole record; a storage that refuses the write is ignored. */
export function saveLocalModelSettings(
  settings: LocalModelSettings,
  storage: SettingsStorage | undefined = defaultStorage(),
): void {
  const { baseUrl, mode, model, runtime } = settings;
  try {
    storage?.setItem(LOCAL_MODEL_SETTINGS_KEY, JSON.stringify({ baseUrl, mode, model, runtime }));
  } catch {
    // Full or refused storage: the settings still hold for this page.
  }
}
