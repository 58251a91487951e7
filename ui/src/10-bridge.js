'use strict';
// The page's one channel to the launcher is the interface the shell injects
// before this script runs; the page opens no connection of its own.
const { invoke, listen, window: win } = window.brightmere;

const $ = (id) => document.getElementById(id);

// The page's files are joined in the order of their names, and a file calls
// the names of the files before it. What an earlier file asks of a page,
// dialog or service of a later one goes through here: the later file
// registers its parts, the earlier one asks for a part by the view's and the
// part's names. A name that no file registered is a fault of the page, never
// a request to do nothing: asking for it throws, so that the page tests,
// which fail on every error the page throws, meet a misspelt name (the lint,
// ui/eslint.config.js, matches every ask with a registration beforehand).
const views = new Map();

const registerView = (name, parts) => {
  if (views.has(name)) throw new Error(`view "${name}" is registered twice`);
  for (const [part, run] of Object.entries(parts)) {
    if (typeof run !== 'function') throw new Error(`part "${part}" of view "${name}" is no function`);
  }
  views.set(name, parts);
};

const askView = (name, part, ...args) => {
  const parts = views.get(name);
  if (parts === undefined) throw new Error(`no view "${name}" is registered`);
  if (!Object.hasOwn(parts, part)) throw new Error(`view "${name}" has no part "${part}"`);
  return parts[part](...args);
};

// The hidden flag is the one switch for showing an element; the style sheet
// makes it win over every class.
const show = (id, on) => {
  $(id).hidden = !on;
};

// Values from the backend and the server are read through these readers of
// a text, a number, a list and a record. A server may put any JSON where a
// text or a number belongs, and String() or Number() of an object calls its
// members (a member named "toString" that is no function throws): a value of
// another kind reads as none.
const isText = (v) => typeof v === 'string';
const textOf = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const numberOf = (v) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
};
const listOf = (v) => (Array.isArray(v) ? v : []);
const recordOf = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});

// A server text shown on one line of the page: bidi controls are dropped, so
// that it cannot turn the page's own words around it, and only a line's worth
// is kept, since laying out a megabyte of text freezes the page for seconds.
const SHOWN_CHARS = 300;
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
const clipText = (t, max) => {
  if (t.length <= max) return t;
  // Never half of a surrogate pair.
  const end = /[\uD800-\uDBFF]/.test(t[max - 1]) ? max - 1 : max;
  return t.slice(0, end) + '…';
};
const lineOf = (v) => clipText(textOf(v), SHOWN_CHARS).replace(BIDI_CONTROLS, '');

// An error's text: an error object's message, never a conversion of the
// object itself.
const errText = (e) => {
  if (e !== null && (typeof e === 'object' || typeof e === 'function')) return textOf(e.message);
  return String(e);
};

// Backend and server values always reach the page as text.
const setText = (id, value) => {
  $(id).textContent = textOf(value);
};
