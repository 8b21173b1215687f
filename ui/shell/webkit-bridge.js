// Injected by the window shell before the page's own script runs: gives the page
// `window.halvern`, the one door to the back end. Each call is a message to the native
// "bridge" handler, whose reply settles the returned promise; a failure arrives as an Error
// whose message is the back end's plain text.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.bridge;
  const post = (message) => channel.postMessage(message);
  const listeners = new Map();

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler({ event, payload });
    listeners.get(event).add(entry);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    };
  }

  // Called by the shell with a JSON array of {event, payload} in emission order.
  function deliver(batchText) {
    for (const { event, payload } of JSON.parse(batchText)) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const handler of [...set]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  // The page's options (title, kind, okLabel, cancelLabel) travel in a member of their own: spread
  // beside the message's own members, the page's `kind: "warning"` would replace kind "dialog".
  const showDialog = (type, message, options) => post({ kind: "dialog", type, message, options: { ...options } });
  const dialog = Object.freeze({
    message: (message, options = {}) => showDialog("message", String(message), options),
    ask: (message, options = {}) => showDialog("ask", String(message), options),
    confirm: (message, options = {}) => showDialog("confirm", String(message), options),
    openFolder: (options = {}) => showDialog("open_folder", "", options),
  });

  Object.defineProperty(window, "__halvernDeliver", { value: deliver });
  Object.defineProperty(window, "halvern", {
    value: Object.freeze({
      invoke: (name, args = {}) => post({ kind: "invoke", name: String(name), args }),
      listen,
      dialog,
      ready: (ok, error) => post({ kind: "ready", ok: Boolean(ok), error: error == null ? null : String(error) }),
    }),
  });
  window.alert = (message) => { dialog.message(message === undefined ? "" : message); };
  window.confirm = (message) => dialog.confirm(message === undefined ? "" : message);
})();
