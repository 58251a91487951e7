// Roads over the real backend (the `command_host` executable) and a loopback
// stand-in for the server: what the player does, end to end, with a
// screenshot of each view under build/artifacts/.
'use strict';

const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, CommandHostBackend } = require('./harness');
const { startApi, USER } = require('./api_server');

after(closeBrowser);

const missing = CommandHostBackend.available()
  ? false
  : `no command host at ${CommandHostBackend.executable()} (build it, or point BM_COMMAND_HOST at one)`;

// A home of the road's own: the install target and the search roots live
// there, never in the real home.
const makeHome = () => fs.mkdtempSync(path.join(os.tmpdir(), 'bm-road-home-'));
const hostEnv = (home, extra = {}) => ({
  HOME: home,
  QUILLANE_TESTS_SEARCH_ROOTS: home,
  QUILLANE_TESTS_ALLOW_TEMP: '1',
  ...extra,
});

it('logs in with a typed code and opens the main view with the player, the status and the news', { skip: missing }, async () => {
  const api = await startApi();
  const home = makeHome();
  const backend = await new CommandHostBackend({ server: api.url, env: hostEnv(home) }).start();
  const h = await openPage(backend);
  try {
    assert.equal(await h.page.evaluate(() => document.body.classList.contains('v-login')), true);
    await h.page.fill('#kk-code', 'ab3d 7k9m');
    await h.page.click('#kk-go');
    await h.page.waitForFunction(() => document.body.classList.contains('v-main'), null, { timeout: 20000 });
    await h.page.waitForFunction(() => $('status').classList.contains('up'), null, { timeout: 20000 });
    await h.page.waitForFunction(() => $('news-list').textContent.includes('路测公告'), null, { timeout: 20000 });
    const shown = await h.page.evaluate(() => ({
      name: $('acc-name').textContent,
      status: $('st-text').textContent,
      online: $('st-online').textContent,
      news: Array.from(document.querySelectorAll('#news-list li')).map((li) => li.textContent),
    }));
    assert.equal(shown.name, USER.nickname);
    assert.equal(shown.status, '服务器正常');
    assert.equal(shown.online, '42 人在线');
    assert.ok(shown.news.some((t) => t.includes('路测公告')), JSON.stringify(shown.news));
    assert.ok(api.hits.includes('POST /auth/kook-bot/redeem'), api.hits.join(','));
    // Without a game the main view opens on the download tab; the shot shows the play tab.
    await h.page.click('#tabs [data-tab="play"]');
    await h.screenshot('road-login-main.png');
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
    await api.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
