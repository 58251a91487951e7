// Placeholder page: wires the window buttons and shows what the backend
// answers, as text only. The full page replaces it.
'use strict';

const { invoke, listen, window: win } = window.brightmere;
const $ = (id) => document.getElementById(id);
const errText = (e) => (e && typeof e.message === 'string' && e.message ? e.message : String(e));

$('min').addEventListener('click', () => win.minimize());
$('close').addEventListener('click', () => win.close());

listen('status', (e) => {
  $('status').textContent = String(e.payload);
});

invoke('app_info')
  .then((info) => {
    $('status').textContent = JSON.stringify(info);
  })
  .catch((e) => {
    $('status').textContent = errText(e);
  });
