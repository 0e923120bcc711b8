// Builds the interface with the project's own build command into a temporary
// folder and serves it on 127.0.0.1 the way the Launcher's asset table does:
// a path that is not a file answers with the document.

import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    baseUrl: string;
    outDir: string;
  }
}

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

async function isFile(path: string): Promise<boolean> {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

export default async function setup(project: TestProject) {
  const webRoot = fileURLToPath(new URL("../..", import.meta.url));
  const outDir = await mkdtemp(join(tmpdir(), "lumi-ui-build-"));
  const npm = process.platform === "win32" ? "npm.cmd" : "npm";
  execFileSync(npm, ["run", "build", "--", "--outDir", outDir, "--emptyOutDir"], {
    cwd: webRoot,
    stdio: ["ignore", "ignore", "inherit"],
  });

  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    for (const candidate of [path, `${path}.html`, `${path}/index.html`, "/index.html"]) {
      const file = normalize(join(outDir, candidate));
      if (!file.startsWith(outDir) || !(await isFile(file))) continue;
      res.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(await readFile(file));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;

  project.provide("baseUrl", `http://127.0.0.1:${port}`);
  project.provide("outDir", outDir);

  return async () => {
    await new Promise((done) => server.close(done));
    await rm(outDir, { recursive: true, force: true });
  };
}
