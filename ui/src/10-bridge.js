'use strict';
// The page's one channel to the launcher is the interface the shell injects
// before this script runs; the page opens no connection of its own.
const { invoke, listen, window: win } = window.brightmere;

const $ = (id) => document.getElementById(id);

// The hidden flag is the one switch for showing an element; the style sheet
// makes it win over every class.
const show = (id, on) => {
  $(id).hidden = !on;
};

const errText = (e) => (e && typeof e.message === 'string' && e.message !== '' ? e.message : String(e));

// Backend and server values always reach the page as text.
const setText = (id, value) => {
  $(id).textContent = value === undefined || value === null ? '' : String(value);
};
