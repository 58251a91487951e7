'use strict';
// The page's one channel to the launcher is the interface the shell injects
// before this script runs; the page opens no connection of its own.
const { invoke, listen, window: win } = window.brightmere;

const $ = (id) => document.getElementById(id);

// The page's files are joined in the order of their names, and a file uses
// only the names of the files before it. The pages, dialogs and services of
// the later files register here what the earlier ones may ask of them; a
// part that nothing registered is nothing to do.
const views = new Map();

const registerView = (name, parts) => {
  views.set(name, parts);
};

const askView = (name, part, ...args) => {
  const run = views.has(name) ? views.get(name)[part] : undefined;
  return typeof run === 'function' ? run(...args) : undefined;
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
