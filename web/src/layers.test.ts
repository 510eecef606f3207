// @vitest-environment node
// The folders of the web UI import one way: a file imports its own folder and the folders listed before
// it, never one listed after it. test/ holds test helpers and the test-only screens page: only tests and
// test/ itself import it, and it may import any folder. main.tsx, the entry, may import anything.
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { checkLayers, sourcesUnder, type LayerRules } from "./test/importLayers";

const rules: LayerRules = {
  folders: ["gen", "shell", "api", "transport", "grpc", "oauth2", "model", "ui", "ai", "flows", "sync", "collections", "suites", "app"],
  helpers: "test",
  topFiles: ["main.tsx", "styles.css", "vite-env.d.ts", "layers.test.ts"],
};
const here = dirname(fileURLToPath(import.meta.url));

describe("the web UI's folders", () => {
  it("import one way, lowest first", () => {
    const { faults, edges } = checkLayers(sourcesUnder(here, ["gen"]), rules);
    expect(faults).toEqual([]);
    // The check sees the imports it is meant to judge.
    expect([...edges]).toEqual(expect.arrayContaining(["app -> ui", "sync -> ui", "collections -> sync", "suites -> ai"]));
  });

  it("catch an import back up, a product file importing a test helper and a stray folder or file", () => {
    const cases: [path: string, text: string, fault: string | null][] = [
      ["ui/Button.tsx", 'import { Home } from "../app/pages/Home";', "ui/Button.tsx -> ../app/pages/Home: ui/ may not import app/, listed after it"],
      ["sync/health/Card.tsx", 'import x from "../../collections/x";', "sync/health/Card.tsx -> ../../collections/x: sync/ may not import collections/, listed after it"],
      ["api/errors.ts", 'import { testdata } from "../test/testdata";', "api/errors.ts -> ../test/testdata: only tests import test/"],
      ["api/errors.test.ts", 'import { testdata } from "../test/testdata";\nvi.mock("../shell/bridge");', null],
      ["widgets/Card.tsx", "", "widgets/Card.tsx: folder widgets/ is not in the list"],
      ["other.ts", "", "other.ts: lies at the top, outside every folder"],
    ];
    for (const [path, text, fault] of cases) {
      expect(checkLayers([{ path, text }], rules).faults, path).toEqual(fault === null ? [] : [fault]);
    }
  });
});
