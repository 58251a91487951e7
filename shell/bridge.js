// The page's interface to the launcher: window.brightmere = { invoke(cmd,
// args), listen(event, handler), window: { minimize(), close() } } and the
// window drag regions. The shell injects this file at document start; the
// page tests inject the same file into a browser, with their own
// window.webkit.messageHandlers.bm standing in for the shell's channel.
//
// Everything goes through one message handler as JSON text; replies come back
// as {"ok": value} or {"err": text}, so a rejection carries the exact text.
// Events arrive through __bmShellEmit as an argument of a function call,
// never as script text.
(() => {
  'use strict';
  if (window.brightmere) return;
  const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bm;
  if (!mh) return;
  // Taken now, before any page script could replace it. The key proves to
  // the shell that a message comes from this script in the top frame (any
  // frame can reach the handler; the shell fills the key in when it injects).
  const send = mh.postMessage.bind(mh);
  const key = '@KEY@';
  const post = (msg) =>
    send(JSON.stringify(Object.assign({ key }, msg))).then((text) => {
      const r = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(r, 'ok')) return r.ok;
      throw r.err;
    });
  const invoke = (cmd, args) => {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ kind: 'invoke', cmd: String(cmd), args: body });
  };
  const listeners = new Map();
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (e) => handler(e);
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  };
  const emit = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return false;
    const payload = JSON.parse(payloadText);
    for (const h of [...set]) {
      try {
        h({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return true;
  };
  const win = Object.freeze({
    minimize: () => post({ kind: 'minimize' }),
    close: () => post({ kind: 'close' }),
  });
  // A primary press directly on a drag region (not on a control inside it)
  // moves the window; a double press does nothing, the size is fixed.
  document.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0 || e.detail > 1) return;
      const t = e.target;
      if (!(t instanceof Element) || !t.hasAttribute('data-drag-region')) return;
      e.preventDefault();
      post({ kind: 'drag' }).catch(() => {});
    },
    true,
  );
  // The player's input this page has been given, for the shell. The desktop
  // hands the page one pointer or key event at a time, each once the page
  // has taken the one before: a later launch is taken only once this count
  // stands still, so a close that a click still waiting behind earlier input
  // asks for comes first.
  let inputSeen = 0;
  const countInput = (e) => {
    if (e.isTrusted) inputSeen += 1;
  };
  for (const type of ['mousemove', 'mousedown', 'mouseup', 'wheel', 'keydown', 'keyup', 'touchstart', 'touchend'])
    window.addEventListener(type, countInput, { capture: true, passive: true });
  Object.defineProperty(window, '__bmInputSeen', { value: () => inputSeen });
  Object.defineProperty(window, '__bmShellEmit', { value: emit });
  Object.defineProperty(window, 'brightmere', { value: Object.freeze({ invoke, listen, window: win }) });
})();
