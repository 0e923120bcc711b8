// Typed access to the shell's native bridge (window.lumi). Everything the page
// does with the Launcher goes through a Bridge, so tests can script one.

export type EventName = "engine-status" | "engine-org-select" | "engine-self-update";

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Bridge {
  /** Resolves with the command's JSON result; rejects with the error text. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Returns a function that stops listening. */
  listen<T = unknown>(event: EventName, callback: (e: BridgeEvent<T>) => void): () => void;
}

declare global {
  interface Window {
    lumi?: Bridge;
  }
}

/**
 * The shell injects window.lumi before the page runs. It is looked up on each
 * call so a page opened outside the shell fails per command instead of at load.
 */
export function nativeBridge(win: Window = window): Bridge {
  return {
    invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      const lumi = win.lumi;
      if (!lumi) return Promise.reject("native bridge unavailable");
      try {
        return lumi.invoke<T>(cmd, args);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen<T>(event: EventName, callback: (e: BridgeEvent<T>) => void): () => void {
      const lumi = win.lumi;
      return lumi ? lumi.listen<T>(event, callback) : () => {};
    },
  };
}
