// The built page served over HTTP as the desktop program serves it from its own scheme, and
// one headless chromium to open it in.
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser } from "playwright-core";
import { build } from "vite";

const here = resolve(import.meta.dirname, "..");

// The content policy the desktop program serves its pages with, so that a page that would be
// refused there is refused here too.
export const CONTENT_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc:";

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export interface Site {
  url: string;
  browser: Browser;
  close(): Promise<void>;
}

// One build and one browser for a whole test file. `root` is the interface folder to build:
// this one, or another checkout's when a benchmark sets two builds side by side.
export async function startSite(root: string = here): Promise<Site> {
  const dist = await mkdtemp(join(tmpdir(), "tsn-dist-"));
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "silent", build: { outDir: dist, emptyOutDir: true } });
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0] ?? "/"));
    // The browser asks for an icon the page never names; an error there is not the page's.
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist)) {
      res.writeHead(404).end();
      return;
    }
    readFile(file).then(
      (body) =>
        res
          .writeHead(200, {
            "content-type": TYPES[extname(file)] ?? "application/octet-stream",
            "content-security-policy": CONTENT_POLICY,
          })
          .end(body),
      () => res.writeHead(404).end(),
    );
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  const port = typeof address === "object" && address !== null ? address.port : 0;
  const browser = await chromium.launch({
    executablePath: process.env.TSN_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless=new"],
  });
  return {
    url: `http://127.0.0.1:${port}/index.html?platform=linux`,
    browser,
    async close() {
      await browser.close();
      await new Promise((ok) => server.close(ok));
      await rm(dist, { recursive: true, force: true });
    },
  };
}
