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
  // The presses, releases and keys this page has been given, for the shell:
  // it counts those its window got, and takes a later launch only once the
  // page has had them all (or they stopped coming), so that a close the
  // player's click asked for before that launch comes first. The desktop
  // hands them over one at a time, the next once the page has taken the one
  // before, and holds one behind a pointer move until the page has drawn a
  // frame. Counted as pointer events: a press on a disabled control gets no
  // mouse events.
  let inputSeen = 0;
  const inputWaits = new Set();
  const settleInputWaits = () => {
    for (const wait of [...inputWaits]) if (inputSeen >= wait.count) wait.done();
  };
  const countInput = (e) => {
    // A press or release of another button while one is down comes as a
    // move that names the button.
    if (!e.isTrusted || (e.type === 'pointermove' && e.button === -1)) return;
    inputSeen += 1;
    // Settled once this event has been handled to its end: the click it
    // makes, and a close the click asks for, come before the answer.
    if (inputWaits.size > 0) setTimeout(settleInputWaits, 0);
  };
  for (const type of ['pointerdown', 'pointerup', 'pointermove', 'keydown', 'keyup'])
    window.addEventListener(type, countInput, { capture: true, passive: true });
  // Answers the count once it reaches `count`, or after `rounds` rounds
  // without it (what is still missing then never reached the page), or after
  // `ms` milliseconds, when the launch's sender has stopped waiting. Each
  // round is a frame drawn and a turn of the shell's loop, where the desktop
  // sends the page its next event: so a round hands over at least one event
  // still on its way, however busy the machine. A hidden page is given
  // nothing, so it answers at once.
  const inputReached = (count, rounds, ms) =>
    new Promise((resolve) => {
      if (inputSeen >= count || document.visibilityState === 'hidden') return resolve(inputSeen);
      let roundsLeft = rounds;
      let frame = 0;
      const wait = { count };
      const timer = setTimeout(() => wait.done(), ms);
      // The turn is asked once the frame has been drawn to its end, where
      // the page lets the desktop know it has taken a pointer move.
      const turn = () =>
        post({ kind: 'turn' }).then(
          () => {
            roundsLeft -= 1;
            if (roundsLeft <= 0) wait.done();
            else if (inputWaits.has(wait)) round();
          },
          () => wait.done(),
        );
      const round = () => {
        frame = requestAnimationFrame(() => setTimeout(turn, 0));
      };
      wait.done = () => {
        if (!inputWaits.delete(wait)) return;
        clearTimeout(timer);
        cancelAnimationFrame(frame);
        resolve(inputSeen);
      };
      inputWaits.add(wait);
      round();
    });
  Object.defineProperty(window, '__bmInputReached', { value: inputReached });
  Object.defineProperty(window, '__bmShellEmit', { value: emit });
  Object.defineProperty(window, 'brightmere', { value: Object.freeze({ invoke, listen, window: win }) });
})();
