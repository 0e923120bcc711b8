// Shared browser-test plumbing: one Chromium per test file, one fresh context
// per test, and a scripted stand-in for the shell's window.lumi bridge.

import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { type Browser, type BrowserContext, type Page, chromium } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, inject } from "vitest";

/** How the fake bridge answers a command on its own; absent means the test settles it. */
export type Reply = { value: unknown } | { error: string };

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown> | null;
  state: "pending" | "resolved" | "rejected";
}

export const DEFAULT_REPLIES: Record<string, Reply> = {
  app_version: { value: "1.2.3" },
  check_update: { value: null },
  start_engine: { value: null },
  list_orgs: { value: null },
  select_org: { value: null },
  engine_logout: { value: null },
  engine_retry: { value: null },
  change_workspace: { value: null },
};

export const SIGNED_IN = {
  loggedIn: true,
  rejected: false,
  rejectReason: "",
  orgLocale: "",
  email: "kim@example.com",
  name: "김철수",
  root: "C:\\TIRVAL\\db",
  orgName: "Acme",
  orgId: "org-1",
};

const REPLIES_PARAM = "fake-replies";

// Runs inside the page before the application script. The replies come in the
// page URL so one page can be reloaded with a new script for every test.
function installFakeBridge(param: string): void {
  const replies: Record<string, Reply> = JSON.parse(new URLSearchParams(location.search).get(param) ?? "{}");
  type Settle = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: Call[] = [];
  const settlers = new Map<number, Settle>();
  const listeners: Record<string, Array<(e: { event: string; payload: unknown }) => void>> = {};

  const settle = (id: number, ok: boolean, value: unknown) => {
    const call = calls[id];
    const s = settlers.get(id);
    if (!call || !s || call.state !== "pending") throw new Error(`call ${id} is not pending`);
    settlers.delete(id);
    call.state = ok ? "resolved" : "rejected";
    if (ok) s.resolve(value);
    else s.reject(value);
  };

  (window as any).__fake = {
    calls,
    replies,
    settle,
    emit(event: string, payload: unknown) {
      for (const cb of listeners[event] ?? []) cb({ event, payload });
    },
    listenerCount: (event: string) => (listeners[event] ?? []).length,
  };
  (window as any).lumi = {
    invoke(cmd: string, args?: Record<string, unknown>) {
      const id = calls.length;
      calls.push({ id, cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), state: "pending" });
      return new Promise((resolve, reject) => {
        settlers.set(id, { resolve, reject });
        const reply = replies[cmd];
        if (reply) settle(id, "value" in reply, "value" in reply ? reply.value : reply.error);
      });
    },
    listen(event: string, cb: (e: { event: string; payload: unknown }) => void) {
      (listeners[event] ??= []).push(cb);
      return () => {
        const list = listeners[event];
        list.splice(list.indexOf(cb), 1);
      };
    },
  };
}

/** Test-side handle on the fake bridge inside a page. */
export class FakeBridge {
  constructor(private readonly page: Page) {}

  calls(cmd?: string): Promise<Call[]> {
    return this.page.evaluate(
      (c) => ((window as any).__fake.calls as Call[]).filter((x) => !c || x.cmd === c),
      cmd ?? null,
    );
  }

  async count(cmd: string): Promise<number> {
    return (await this.calls(cmd)).length;
  }

  /** Waits for the nth (1-based) invocation of `cmd` and returns it. */
  async waitForCall(cmd: string, nth = 1): Promise<Call> {
    await this.page.waitForFunction(
      ([c, n]) => (window as any).__fake.calls.filter((x: Call) => x.cmd === c).length >= n,
      [cmd, nth] as const,
      { timeout: 15_000 },
    );
    return (await this.calls(cmd))[nth - 1];
  }

  resolve(call: Call, value: unknown = null): Promise<void> {
    return this.page.evaluate(([id, v]) => (window as any).__fake.settle(id, true, v), [call.id, value] as const);
  }

  reject(call: Call, error: string): Promise<void> {
    return this.page.evaluate(([id, e]) => (window as any).__fake.settle(id, false, e), [call.id, error] as const);
  }

  /** Sets how later invocations of `cmd` are answered; null leaves them to the test. */
  reply(cmd: string, reply: Reply | null): Promise<void> {
    return this.page.evaluate(
      ([c, r]) => {
        const replies = (window as any).__fake.replies;
        if (r) replies[c] = r;
        else delete replies[c];
      },
      [cmd, reply] as const,
    );
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }
}

export interface OpenOptions {
  /** Overrides of DEFAULT_REPLIES; null leaves that command to the test. */
  replies?: Record<string, Reply | null>;
  /** Installs Playwright's fake clock (time still flows) for interval tests. */
  clock?: boolean;
}

export interface App {
  page: Page;
  bridge: FakeBridge;
  context: BrowserContext;
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * One Chromium per test file. Tests share one page, reloaded for each of them
 * (opening pages is the slow part); a test with a fake clock gets its own
 * context, since the clock cannot be removed again.
 */
export function useBrowser() {
  let browser: Browser | undefined;
  let shared: Page | undefined;
  const ownContexts: BrowserContext[] = [];
  const pageErrors: string[] = [];
  let loads = 0;

  async function newPage(clock: boolean): Promise<Page> {
    const context = await browser!.newContext({ viewport: { width: 420, height: 640 } });
    const page = await context.newPage();
    // Bounded waits make a missing screen or call fail instead of hanging; they
    // are long because the rest of the suite runs beside these tests and has
    // been seen to slow every step of a page several times over.
    page.setDefaultTimeout(15_000);
    page.setDefaultNavigationTimeout(30_000);
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    if (clock) await page.clock.install();
    await page.addInitScript(installFakeBridge, REPLIES_PARAM);
    return page;
  }

  beforeAll(async () => {
    // launch() runs Chromium on a fresh temporary user-data dir each time.
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
    });
  });
  afterEach(async () => {
    await Promise.all(ownContexts.splice(0).map((c) => c.close()));
    expect(pageErrors.splice(0), "uncaught errors in the page").toEqual([]);
  });
  afterAll(async () => {
    await browser?.close();
  });

  return async function open(options: OpenOptions = {}): Promise<App> {
    let page: Page;
    if (options.clock) {
      page = await newPage(true);
      ownContexts.push(page.context());
    } else {
      page = shared ??= await newPage(false);
    }
    const replies: Record<string, Reply> = { ...DEFAULT_REPLIES };
    for (const [cmd, reply] of Object.entries(options.replies ?? {})) {
      if (reply) replies[cmd] = reply;
      else delete replies[cmd];
    }
    const url = new URL("/", inject("baseUrl"));
    url.searchParams.set(REPLIES_PARAM, JSON.stringify(replies));
    url.searchParams.set("load", String(++loads));
    await page.goto(url.href);
    await page.waitForSelector(".screen.login");
    const bridge = new FakeBridge(page);
    // Let the start-up update check finish when it answers on its own, so it
    // does not hold the update button busy in the test.
    if (replies.check_update) {
      await page.waitForFunction(() =>
        (window as any).__fake.calls.some((c: Call) => c.cmd === "check_update" && c.state !== "pending"),
      );
    }
    return { page, bridge, context: page.context() };
  };
}

/** Shows the status screen through an engine-status report. */
export async function signedIn(app: App, overrides: Record<string, unknown> = {}): Promise<void> {
  await app.bridge.emit("engine-status", { ...SIGNED_IN, ...overrides });
  await app.page.waitForSelector(".screen.status");
}

export const text = (page: Page, selector: string) => page.locator(selector).innerText();

export async function saveScreenshot(page: Page, name: string): Promise<void> {
  const dir = process.env.LUMI_ARTIFACT_DIR;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name) });
}
