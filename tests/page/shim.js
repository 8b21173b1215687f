// Test-only stand-in for the window shell's bridge script: gives the page the same
// `window.halvern` over the loopback test host. Injected before the page's own script with
// `window.__halvernShimConfig` set to {token, failCommands, answers, dialogAnswers, dialogFailures}:
// a command named in failCommands rejects with the given text; one named in answers answers
// without the back end, with the `result` of the first of its [{when, result, delay_ms, once}]
// entries whose `when` members all equal the call's arguments (no `when`: any call), after
// `delay_ms` if given, and goes to the back end when none fits; an entry with `once` answers one
// call and is gone; a dialog type named in dialogFailures rejects as a dialog that cannot be shown,
// any other dialog answers with dialogAnswers[type] (null if none). Tests may change the config
// while the page runs.
//
// Deliberately the same shape as ui/shell/webkit-bridge.js: invoke rejects with an Error whose
// message is the back end's text, listeners receive {event, payload}, events arrive in order.
(() => {
  "use strict";
  const config = window.__halvernShimConfig ?? {};
  const headers = { "Content-Type": "application/json", "X-Halvern-Token": config.token };
  const listeners = new Map();
  // What the tests read: every call, every ready report, when each event batch arrived.
  const record = { calls: [], ready: [], dialogs: [], deliveredAt: [] };
  Object.defineProperty(window, "__halvernShim", { value: record });

  async function invoke(name, args = {}) {
    record.calls.push({ name: String(name), args, at: performance.now() });
    const failure = config.failCommands?.[name];
    if (failure !== undefined) throw new Error(failure);
    const entries = config.answers?.[name] ?? [];
    const fitting = entries.find((entry) =>
      Object.entries(entry.when ?? {}).every(([member, value]) => JSON.stringify(args?.[member]) === JSON.stringify(value)));
    if (fitting) {
      if (fitting.once) entries.splice(entries.indexOf(fitting), 1);
      if (fitting.delay_ms) await new Promise((resolve) => setTimeout(resolve, fitting.delay_ms));
      return structuredClone(fitting.result);
    }
    const response = await fetch("/invoke", { method: "POST", headers, body: JSON.stringify({ name: String(name), args }) });
    if (!response.ok) throw new Error(`test host answered ${response.status}: ${await response.text()}`);
    const reply = await response.json();
    if (!reply.ok) throw new Error(reply.error);
    return reply.result;
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler({ event, payload });
    listeners.get(event).add(entry);
    return () => listeners.get(event)?.delete(entry);
  }

  function deliver(items) {
    for (const { event, payload } of items) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  async function poll() {
    let seen = 0;
    for (;;) {
      try {
        const response = await fetch(`/events?after=${seen}`, { headers });
        if (!response.ok) return;
        const { next, events } = await response.json();
        seen = next;
        if (events.length) {
          record.deliveredAt.push({ at: performance.now(), count: events.length });
          deliver(events);
        }
      } catch {
        return;  // the host is gone; the test is over
      }
    }
  }

  const answer = (type, message, options) => {
    record.dialogs.push({ type, message: String(message), ...options });
    const failure = config.dialogFailures?.[type];
    if (failure !== undefined) return Promise.reject(new Error(failure));
    return Promise.resolve(config.dialogAnswers?.[type] ?? null);
  };
  const dialog = Object.freeze({
    message: (message, options = {}) => answer("message", message, options),
    ask: (message, options = {}) => answer("ask", message, options),
    confirm: (message, options = {}) => answer("confirm", message, options),
    openFolder: (options = {}) => answer("open_folder", "", options),
  });

  Object.defineProperty(window, "halvern", {
    value: Object.freeze({
      invoke,
      listen,
      dialog,
      ready: (ok, error) => {
        record.ready.push({ ok: Boolean(ok), error: error == null ? null : String(error) });
        return Promise.resolve(null);
      },
    }),
  });
  window.alert = (message) => { dialog.message(message === undefined ? "" : message); };
  window.confirm = (message) => dialog.confirm(message === undefined ? "" : message);
  poll();
})();
