// Serves the built interface, starts the stdio test host, and joins the two in a headless
// chromium: the page's calls go to the host's input, the host's answers and events come back
// as the same window events the desktop program's bridge uses.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";

const here = resolve(import.meta.dirname, "..");
const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
};

export interface Harness {
  page: Page;
  // Lines the host wrote that are neither answers nor events (dialog, opened, revealed).
  desktop: Record<string, unknown>[];
  host: ChildProcessWithoutNullStreams;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const hostPath = process.env.TSN_BRIDGE_STDIO ?? resolve(here, "../../build/app/tsn-bridge-stdio");
  const dist = await mkdtemp(join(tmpdir(), "tsn-dist-"));
  await build({ root: here, logLevel: "silent", build: { outDir: dist, emptyOutDir: true } });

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
      (body) => res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(body),
      () => res.writeHead(404).end(),
    );
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  const port = typeof address === "object" && address !== null ? address.port : 0;

  const host = spawn(hostPath, [], { stdio: ["pipe", "pipe", "pipe"] });
  const browser: Browser = await chromium.launch({
    executablePath: process.env.TSN_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless=new"],
  });
  const page = await browser.newPage();
  const desktop: Record<string, unknown>[] = [];

  await page.exposeBinding("__tsnSend", (_source, text: string) => {
    host.stdin.write(`${text}\n`);
  });
  await page.addInitScript(() => {
    window.addEventListener("tsn:call", (e) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (typeof detail === "string") (window as unknown as { __tsnSend(t: string): void }).__tsnSend(detail);
    });
  });
  createInterface({ input: host.stdout }).on("line", (line) => {
    const message = JSON.parse(line) as Record<string, unknown>;
    const kind = "event" in message ? "tsn:event" : "id" in message ? "tsn:reply" : null;
    if (kind === null) {
      desktop.push(message);
      return;
    }
    void page
      .evaluate(([k, text]) => window.dispatchEvent(new CustomEvent(k, { detail: text })), [kind, line] as const)
      .catch(() => {});
  });

  await page.goto(`http://127.0.0.1:${port}/index.html?platform=linux`);
  return {
    page,
    desktop,
    host,
    async close() {
      await browser.close();
      host.stdin.end();
      await new Promise((ok) => host.once("exit", ok));
      await new Promise((ok) => server.close(ok));
      await rm(dist, { recursive: true, force: true });
    },
  };
}

// A command call from inside the page, as the interface makes it.
export function callInPage(page: Page, cmd: string, args: Record<string, unknown> = {}) {
  return page.evaluate(
    ([c, a]) =>
      new Promise<{ ok?: unknown; error?: string }>((done) => {
        const id = 1_000_000 + Math.floor(Math.random() * 1_000_000);
        const on = (e: Event) => {
          const reply = JSON.parse((e as CustomEvent<string>).detail) as { id: number; ok?: unknown; error?: string };
          if (reply.id !== id) return;
          window.removeEventListener("tsn:reply", on);
          done("error" in reply ? { error: reply.error ?? "" } : { ok: reply.ok });
        };
        window.addEventListener("tsn:reply", on);
        window.dispatchEvent(new CustomEvent("tsn:call", { detail: JSON.stringify({ id, cmd: c, args: a }) }));
      }),
    [cmd, args] as const,
  );
}
