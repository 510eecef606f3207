import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { listLocalModels } from "./localModel";
import {
  LocalModelClientContext,
  LocalModelSettingsBlock,
  useLocalModelSettings,
  type LocalModelClient,
} from "./LocalModelSettingsBlock";
import { defaultLocalModelSettings, type LocalModelSettings } from "./localModelSettings";

afterEach(cleanup);

const HYBRID_HINT = "Your local model asks the questions; the cloud model builds the draft.";

// A panel as the flow panel shows the block: the local part in modes "local" and "hybrid".
function Panel({ busy = false }: { busy?: boolean }) {
  const [settings, update] = useLocalModelSettings();
  return (
    <LocalModelSettingsBlock
      settings={settings}
      onChange={update}
      usesLocalModel={settings.mode !== "cloud"}
      hybridHint={HYBRID_HINT}
      busy={busy}
    />
  );
}

function setup(stored: Partial<LocalModelSettings>, list: (baseUrl: string) => Promise<string[]>, busy = false) {
  const saved: LocalModelSettings[] = [];
  const listed: string[] = [];
  const client: LocalModelClient = {
    listLocalModels: (baseUrl) => {
      listed.push(baseUrl);
      return list(baseUrl);
    },
    runLocalModel: () => Promise.reject(new Error("not used")),
    readSettings: () => ({ ...defaultLocalModelSettings, ...stored }),
    saveSettings: (s) => void saved.push(s),
  };
  render(
    <LocalModelClientContext.Provider value={client}>
      <Panel busy={busy} />
    </LocalModelClientContext.Provider>,
  );
  return { saved, listed, last: () => saved.at(-1) };
}

const settle = () => act(async () => {});
// The model control: a list when there are models, else a text field (the mode group is also labelled "Model").
const modelControl = () =>
  screen.getAllByLabelText("Model").find((el) => el.tagName === "SELECT" || el.tagName === "INPUT") as HTMLSelectElement &
    HTMLInputElement;

describe("the local-model settings block", () => {
  it("switches modes with their hints and shows the local part only when the panel uses the local model", async () => {
    const { saved, listed } = setup({}, () => Promise.resolve([]));
    const radio = (name: string) => screen.getByRole("radio", { name });
    expect(radio("Cloud").getAttribute("aria-checked")).toBe("true");
    expect(document.querySelector(".flow-ai-hint")?.textContent).toBe(
      "Uses the model your Ombrelan server is set up with (Claude or ChatGPT).",
    );
    expect(document.querySelector(".flow-ai-local")).toBeNull();
    expect(listed).toEqual([]);

    fireEvent.click(radio("Hybrid"));
    await settle();
    expect(radio("Hybrid").getAttribute("aria-checked")).toBe("true");
    expect(document.querySelector(".flow-ai-hint")?.textContent).toBe(HYBRID_HINT);
    expect(document.querySelector(".flow-ai-local")).not.toBeNull();
    expect(listed).toEqual(["http://127.0.0.1:11434/v1"]);
    expect(saved.at(-1)).toEqual({ ...defaultLocalModelSettings, mode: "hybrid" });
  });

  it("sets the address from the runtime, and the custom runtime's address field reloads as it is typed", async () => {
    const { last, listed } = setup({ mode: "local", baseUrl: "http://127.0.0.1:9999/v1" }, () => Promise.resolve([]));
    expect(screen.queryByLabelText("Address")).toBeNull();
    fireEvent.change(screen.getByLabelText("Runtime"), { target: { value: "lmstudio" } });
    await settle();
    expect(last()).toMatchObject({ runtime: "lmstudio", baseUrl: "http://127.0.0.1:1234/v1" });
    fireEvent.change(screen.getByLabelText("Runtime"), { target: { value: "custom" } });
    await settle();
    expect(last()).toMatchObject({ runtime: "custom", baseUrl: "http://127.0.0.1:8080/v1" });
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: "http://localhost:5" } });
    await settle();
    expect(last()).toMatchObject({ baseUrl: "http://localhost:5" });
    expect(listed).toEqual([
      "http://127.0.0.1:9999/v1",
      "http://127.0.0.1:1234/v1",
      "http://127.0.0.1:8080/v1",
      "http://localhost:5",
    ]);
  });

  it.each([
    ["c", "a"],
    ["b", "b"],
  ])("a reloaded list [a, b] with the model %s leaves the model %s", async (model, after) => {
    setup({ mode: "local", model }, () => Promise.resolve(["a", "b"]));
    await settle();
    const picker = modelControl();
    expect(picker.tagName).toBe("SELECT");
    expect(picker.value).toBe(after);
    expect([...picker.options].map((o) => o.value)).toEqual(["a", "b"]);
  });

  it("shows the failure hint and the model text field when no server answers, until a reload succeeds", async () => {
    let answer: Promise<string[]> = Promise.reject(new Error("refused"));
    const { listed } = setup({ mode: "local", model: "m" }, () => answer);
    await settle();
    // It names the address it tried: the default one here.
    expect(document.querySelector(".flow-ai-failed")?.textContent).toBe("No local model server answered at http://127.0.0.1:11434/v1.");
    expect(modelControl().placeholder).toBe("llama3.1");

    answer = Promise.resolve(["m", "z"]);
    fireEvent.click(screen.getByRole("button", { name: "Reload local models" }));
    await settle();
    expect(document.querySelector(".flow-ai-failed")).toBeNull();
    expect(modelControl().value).toBe("m");
    expect(listed).toHaveLength(2);
  });

  it("shows the list of the latest reload, whatever order the answers arrive in", async () => {
    const answers = new Map<string, { resolve: (ids: string[]) => void; reject: (e: Error) => void }>();
    setup({ mode: "local", runtime: "custom", baseUrl: "http://127.0.0.1:1/v1" }, (baseUrl) => new Promise((resolve, reject) => void answers.set(baseUrl, { resolve, reject })));
    await settle();
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: "http://127.0.0.1:2/v1" } });
    await settle();
    answers.get("http://127.0.0.1:2/v1")!.resolve(["b", "a"]);
    await settle();
    // The answer for the address typed before comes last: it is too late to count.
    answers.get("http://127.0.0.1:1/v1")!.reject(new Error("connection refused"));
    await settle();
    expect([...modelControl().querySelectorAll("option")].map((o) => o.value)).toEqual(["b", "a"]);
    expect(document.querySelector(".flow-ai-failed")).toBeNull();
  });

  it("locks every setting while busy but keeps the reload button", async () => {
    setup({ mode: "local", runtime: "custom" }, () => Promise.resolve([]), true);
    await settle();
    for (const name of ["Cloud", "Local", "Hybrid"]) {
      expect((screen.getByRole("radio", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    for (const control of [screen.getByLabelText("Runtime"), screen.getByLabelText("Address"), modelControl()]) {
      expect((control as HTMLInputElement).disabled).toBe(true);
    }
    expect((screen.getByRole("button", { name: "Reload local models" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("never lists a remote address: the model stays a text field and nothing is sent", async () => {
    const fetchSpy = vi.fn(() => Promise.reject(new Error("no network")));
    const routes = { desktop: () => false, invoke: () => Promise.reject(new Error("no host")), fetch: fetchSpy };
    setup({ mode: "local", runtime: "custom", baseUrl: "http://192.168.0.10:11434/v1" }, (url) => listLocalModels(url, routes));
    await settle();
    expect(modelControl().placeholder).toBe("llama3.1");
    expect(document.querySelector(".flow-ai-failed")).toBeNull();
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
