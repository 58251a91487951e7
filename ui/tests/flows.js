// Shared pieces of the flow tests over the scripted backend: a main view
// with a game, the shared dialog as the player sees and answers it, and
// the dock's state.
'use strict';

const { openPage, MockBackend } = require('./harness');

const GAME = { dir: '/games/calderine', source: 'saved', candidates: [] };

// The scripts of a logged-in start with an installed, current game.
const mainScripts = (scripts = {}) => ({
  check_update: () => null,
  restore_session: () => ({ user: { username: 'u', nickname: '小红' } }),
  net_status: () => ({ ok: true, players_online: 1, rtt_ms: 20, service: null }),
  game_is_running: () => false,
  game_update_available: () => null,
  game_dir_info: () => GAME,
  check_game: () => ({ need_files: 0, need_bytes: 0 }),
  news: () => ({ news: [], links: {} }),
  relay_check: () => null,
  ...scripts,
});

// The page in the main view over `backend` (or a scripted one made from
// `scripts`), once its start-up check has ended.
async function openMain(backendOrScripts, options = {}) {
  const backend = backendOrScripts instanceof MockBackend ? backendOrScripts : new MockBackend(mainScripts(backendOrScripts));
  const h = await openPage(backend, options);
  await h.page.waitForFunction(() => !mainView.syncing && $('go').textContent === '出击');
  return h;
}

const dialog = (h) =>
  h.page.evaluate(() => ({
    open: !$('dlg-overlay').hidden,
    title: $('dlg-title').textContent,
    lines: Array.from($('dlg-notes').children).map((li) => li.textContent),
    size: $('dlg-size').hidden ? '' : $('dlg-size').innerHTML,
    ok: $('dlg-ok').textContent,
    cancel: $('dlg-cancel').hidden ? null : $('dlg-cancel').textContent,
    icon: !document.querySelector('#dlg-overlay .dlg-icon').hidden,
    progress: !$('dlg-prog').hidden,
  }));

// Waits for the dialog titled `title` to ask, and answers it.
async function answer(h, title, which) {
  await h.page.waitForFunction(
    (t) => !$('dlg-overlay').hidden && $('dlg-title').textContent === t && !$('dlg-btns').hidden,
    title,
  );
  const shown = await dialog(h);
  await h.page.click(which === 'ok' ? '#dlg-ok' : '#dlg-cancel');
  return shown;
}

const dock = (h) =>
  h.page.evaluate(() => ({
    go: $('go').textContent,
    disabled: $('go').disabled,
    foot: $('foot-msg').textContent,
    err: $('main-err').hidden ? '' : $('main-err').textContent,
  }));

const toastText = (h) => h.page.evaluate(() => ($('toast').hidden ? '' : $('toast').textContent));

// The commands named, in the order the page called them.
const called = (h, names) => h.backend.calls.filter((c) => names.includes(c.cmd)).map((c) => c.cmd);

module.exports = { GAME, mainScripts, openMain, dialog, answer, dock, toastText, called };
