// Bad input over the scripted backend: every command failing with each
// kind of failure text, an event storm, and events that arrive with bad
// payloads or for a view that is gone. Nothing may leave a button stuck,
// reject unhandled or write a console error.
'use strict';

const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');
const { GAME, mainScripts, openMain, answer } = require('./flows');

after(closeBrowser);

const FAILURES = [
  'BUSY',
  'CANCELLED',
  'network: connection refused',
  'io: permission denied',
  'NO_GAME_DIR',
  'NOT_LOGGED_IN',
  'GAME_RUNNING: 请先关闭游戏',
  'NO_SPACE: 空间不够',
  'SOMETHING_NEW: {"message":"  新的错误  "}',
  'MAINTENANCE: {"message":"维护中"}',
  'Command launch_game not found',
  '<img src=x onerror=alert(1)>',
  '',
];

// Every command fails with `text`, except the few that hold the page's state.
class FailingBackend extends MockBackend {
  constructor() {
    super(mainScripts());
    this.text = null;
  }
  async invoke(cmd, args) {
    if (this.text === null || ['game_dir_info', 'restore_session', 'news', 'net_status'].includes(cmd)) return super.invoke(cmd, args);
    this.calls.push({ cmd, args });
    throw this.text;
  }
}

const settled = (h) =>
  h.page.waitForFunction(
    () => !dlView.busy && !mainView.syncing && !copyView.busy && !updateView.flowBusy && !dlView.uninstallBusy && !playView.runtimeBusy && !$('go').disabled,
  );

it('ends every flow cleanly whatever failure each command answers', async () => {
  const backend = new FailingBackend();
  const h = await openMain(backend);
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  try {
    for (const text of FAILURES) {
      backend.text = text;
      await run((g) => {
        mainView.gameDir = g;
        setGo('出击');
      }, GAME);
      // The play flow, the download page's jobs, the wizard, the settings.
      await h.page.click('#go');
      await settled(h);
      for (const id of ['#dl-verify', '#dl-move', '#dl-uninstall', '#dl-resume']) {
        await run((g) => {
          mainView.gameDir = g;
          setTab('dl');
          for (const b of ['dl-verify', 'dl-uninstall', 'dl-resume']) show(b, true);
        }, GAME);
        await h.page.click(id);
        await settled(h);
      }
      await run(() => {
        mainView.gameDir = { dir: null, candidates: [], copy_from: '/old/game' };
        openCopyWizard();
      });
      await h.page.waitForFunction(() => !$('cp-err').hidden || $('cp-err').textContent === '');
      await h.page.click('#cp-src-change');
      await h.page.click('#cp-change');
      await h.page.click('#cp-cancel');
      await run(() => openSettings('game'));
      await h.page.click('#s-rescan');
      await run(() => show('settings', false));
      // A mandatory update whose installation fails, declined at last.
      await run(() => {
        runUpdateFlowOnce({ version: '26.1201.1', current: '26.1115.1', optional: false });
      });
      await answer(h, '发现启动器新版本', 'ok');
      await answer(h, '启动器更新失败', 'cancel');
      await run(() => setTab('play'));
      await settled(h);
      assert.equal(await run(() => $('dlg-overlay').hidden), true, text);
      assert.equal(await run(() => $('copy').hidden), true, text);
    }
    // The logout goes through whatever the server says.
    await run(() => doLogout());
    assert.equal(await run(() => document.body.classList.contains('v-login')), true);
    assert.deepEqual(h.errors, []);
    // Failure texts reached the page as text, never as markup.
    assert.equal(await run(() => document.querySelectorAll('img[src="x"]').length), 0);
  } finally {
    await h.close();
  }
});

it('keeps up with an event storm and shows its last event', async () => {
  const h = await openMain({ start_download: () => new Promise(() => {}) });
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  try {
    await run(() => {
      mainView.gameDir = { dir: null, candidates: [], install_to: '/games/new' };
      setTab('dl');
      dlStart();
    });
    // 1,000 events a second for two seconds, through the shell's own path.
    const took = await run(async () => {
      const t0 = performance.now();
      for (let s = 0; s < 2; s++) {
        for (let i = 1; i <= 1000; i++) {
          const done = s * 1000 + i;
          window.__bmShellEmit('dl-progress', JSON.stringify({ phase: 'download', done, total: 2000, bps: 10, eta_secs: 5 }));
          window.__bmShellEmit('progress', JSON.stringify({ phase: 'verify', checked: i, check_total: 1000 }));
          window.__bmShellEmit('copy-progress', JSON.stringify({ copied: i, total: 1000 }));
          window.__bmShellEmit('update-progress', JSON.stringify({ done: i, total: 1000 }));
        }
        await new Promise((ok) => setTimeout(ok, 0));
      }
      return performance.now() - t0;
    });
    await until(() => true, 100);
    assert.deepEqual(await run(() => [$('dl-pct').textContent, $('dl-state').textContent]), ['100%', '正在下载']);
    assert.ok(took < 60000, String(took));
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});

it('ignores events for a view that is gone and events with bad payloads', async () => {
  const h = await openPage(new MockBackend(mainScripts({ restore_session: () => null })));
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  try {
    const before = await run(() => [$('dlpage').innerText, $('copy').innerText, $('dlg-overlay').hidden, $('prog').hidden]);
    for (const payload of [null, 'x', 42, [], { done: 'abc', total: {} }, { phase: 'installing' }, { copied: -1, total: 0 }]) {
      for (const name of ['dl-progress', 'progress', 'copy-progress', 'update-progress']) await h.emit(name, payload);
    }
    assert.deepEqual(await run(() => [$('dlpage').innerText, $('copy').innerText, $('dlg-overlay').hidden, $('prog').hidden]), before);
    // The game's own events with bad payloads still read as text.
    for (const payload of [null, 'x', { code: {}, name: ['a'], alive_ms: 'NaN', missing: 'x' }]) {
      await h.emit('game-exited-early', payload);
      await answer(h, '游戏启动后很快就退出了', 'cancel');
      await h.emit('game-patch-retry', payload);
    }
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});
