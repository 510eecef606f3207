import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The program's version, read from the project() line of the host's CMakeLists.txt, the one place it
// is written; the page's code sees it as __OMBRELAN_VERSION__.
function projectVersion(): string {
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /^project\(ombrelan VERSION ([0-9A-Za-z.+-]+)/m.exec(cmake);
  if (!found) throw new Error("../CMakeLists.txt names no project version");
  return found[1];
}

export default defineConfig({
  plugins: [react()],
  define: { __OMBRELAN_VERSION__: JSON.stringify(projectVersion()) },
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.ts"],
    setupFiles: ["src/test/setup.ts"],
    globalSetup: ["tests/generateApi.ts"],
    // Limits for a slow, busy machine: many tests start servers, browsers or the host.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
