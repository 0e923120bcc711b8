// The page's whole view of the native side: invoke a named command, listen to events.
(() => {
  const handler = window.webkit.messageHandlers.lumi;
  const listeners = new Map();
  const toText = (e) => (e && typeof e === "object" && "message" in e ? e.message : String(e));
  const invoke = (cmd, args) =>
    handler
      .postMessage(JSON.stringify({ cmd, args: args === undefined ? null : args }))
      .then((reply) => JSON.parse(reply), (e) => Promise.reject(toText(e)));
  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event).delete(callback);
  };
  Object.defineProperty(window, "lumi", { value: Object.freeze({ invoke, listen }) });
  // Pressing on a drag region moves the window; controls, the list and the dialog stay clickable.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const target = e.target;
    if (target.closest("button, a, input, select, textarea, [data-no-drag], [role=dialog], [role=alertdialog]")) return;
    if (!target.closest("[data-drag-region]")) return;
    handler.postMessage(JSON.stringify({ cmd: "__drag", args: null })).catch(() => {});
  });
  Object.defineProperty(window, "__lumiDispatch", {
    value: (event, payload) => {
      for (const callback of listeners.get(event) ?? []) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
      if (window.__lumiTrace) handler.postMessage(JSON.stringify({ cmd: "__trace", args: { event } })).catch(() => {});
    },
  });
})();
