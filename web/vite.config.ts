import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { versionDefine } from "./projectVersion";

export default defineConfig({
  plugins: [react()],
  define: versionDefine(),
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
