// The built web UI served on loopback, as a browser test or a bench opens it.
import { readFile } from "node:fs/promises";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

/** Serves a built UI folder; any path that is not a file gets index.html, as the app's routes need. */
export function serveBuiltUi(root: string): Promise<{ server: http.Server; origin: string }> {
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(root, path));
    const served = file.startsWith(root + "/") && extname(file) !== "" ? file : join(root, "index.html");
    try {
      const body = await readFile(served);
      res.writeHead(200, { "content-type": types[extname(served)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done({ server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` })),
  );
}
