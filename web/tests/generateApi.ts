// Vitest global setup: the cloud API code in src/gen is generated from proto/ and not committed,
// so make sure it is current before any test file is loaded (also when Vitest is run directly).
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

export default function generateApi(): void {
  execFileSync("npm", ["run", "--silent", "gen"], {
    cwd: fileURLToPath(new URL("..", import.meta.url)),
    stdio: "inherit",
  });
}
