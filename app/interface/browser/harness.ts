// Serves the built interface, starts the stdio test host, and joins the two in a headless
// chromium: the page's calls go to the host's input, the host's answers and events come back
// as the same window events the desktop program's bridge uses.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import { startSite } from "./site";

const here = resolve(import.meta.dirname, "..");

export interface Harness {
  page: Page;
  // Lines the host wrote that are neither answers nor events (dialog, opened, revealed).
  desktop: Record<string, unknown>[];
  host: ChildProcessWithoutNullStreams;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const hostPath = process.env.TSN_BRIDGE_STDIO ?? resolve(here, "../../build/app/tsn-bridge-stdio");
  const site = await startSite();
  const host = spawn(hostPath, [], { stdio: ["pipe", "pipe", "pipe"] });
  const page = await site.browser.newPage();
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

  await page.goto(site.url);
  return {
    page,
    desktop,
    host,
    async close() {
      await site.close();
      host.stdin.end();
      await new Promise((ok) => host.once("exit", ok));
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
