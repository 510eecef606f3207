import { describe, expect, it } from "vitest";
import {
  LOCAL_MODEL_SETTINGS_KEY,
  defaultLocalModelSettings,
  readLocalModelSettings,
  saveLocalModelSettings,
  type SettingsStorage,
} from "./localModelSettings";

function memoryStorage(initial?: string): SettingsStorage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  if (initial !== undefined) items.set(LOCAL_MODEL_SETTINGS_KEY, initial);
  return { items, getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value) };
}

const refusing: SettingsStorage = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
};

describe("local-model settings", () => {
  it("default to the cloud model and the Ollama address", () => {
    expect(readLocalModelSettings(memoryStorage())).toEqual({
      baseUrl: "http://127.0.0.1:11434/v1",
      mode: "cloud",
      model: "",
      runtime: "ollama",
    });
    expect(readLocalModelSettings(refusing)).toEqual(defaultLocalModelSettings);
    expect(readLocalModelSettings(undefined)).toEqual(defaultLocalModelSettings);
  });

  it.each([
    ["not json", defaultLocalModelSettings],
    ["null", defaultLocalModelSettings],
    [`{"mode":"remote","runtime":"server","baseUrl":"http://localhost:9/v1","model":"m"}`,
      { baseUrl: "http://localhost:9/v1", mode: "cloud", model: "m", runtime: "ollama" }],
    [`{"mode":"hybrid","runtime":"custom","baseUrl":"","model":7}`,
      { baseUrl: "http://127.0.0.1:11434/v1", mode: "hybrid", model: "", runtime: "custom" }],
    [`{"mode":"local","runtime":"lmstudio","baseUrl":5,"model":"qwen"}`,
      { baseUrl: "http://127.0.0.1:11434/v1", mode: "local", model: "qwen", runtime: "lmstudio" }],
  ])("read %s member by member", (stored, expected) => {
    expect(readLocalModelSettings(memoryStorage(stored))).toEqual(expected);
  });

  it("are stored as the record's JSON text, members in order, and a refused write is ignored", () => {
    const storage = memoryStorage();
    const settings = { runtime: "custom", model: "m", mode: "local", baseUrl: "http://[::1]:8080/v1", extra: 1 } as const;
    saveLocalModelSettings(settings, storage);
    expect(storage.items.get(LOCAL_MODEL_SETTINGS_KEY)).toBe(
      `{"baseUrl":"http://[::1]:8080/v1","mode":"local","model":"m","runtime":"custom"}`,
    );
    expect(readLocalModelSettings(storage)).toEqual({ baseUrl: "http://[::1]:8080/v1", mode: "local", model: "m", runtime: "custom" });
    expect(() => saveLocalModelSettings(settings, refusing)).not.toThrow();
  });
});
