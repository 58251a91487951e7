// The page over the real backend against the local stand-in of the server:
// the same road a player takes in the real window, here in the browser.
'use strict';

const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, CommandHostBackend, StandIn } = require('./harness');

after(closeBrowser);

const missing = !CommandHostBackend.available()
  ? `no command host at ${CommandHostBackend.executable()}`
  : !StandIn.available()
    ? `no demo server at ${StandIn.executable()}`
    : false;

it('logs in with the demo code and shows the stand-in status and news', { skip: missing }, async () => {
  const server = await new StandIn({ update: false }).start();
  const backend = await new CommandHostBackend({ server: server.base }).start();
  const h = await openPage(backend);
  try {
    const text = (id) => h.page.evaluate((i) => document.getElementById(i).textContent, id);
    assert.ok(await until(() => backend.calls.some((c) => c.cmd === 'restore_session')));
    await h.page.fill('#kk-code', 'GAME2345');
    await h.page.click('#kk-go');
    await h.page.waitForFunction(() => document.body.classList.contains('v-main'));
    await h.page.waitForFunction(() => document.getElementById('st-online').textContent.includes('42'));
    await h.page.waitForFunction(() => document.getElementById('news-list').textContent.includes('本地演示服务器'));
    assert.equal(await text('acc-name'), '演示玩家');
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
    await server.stop();
  }
});
