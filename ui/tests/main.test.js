// Start-up and the main view's dock over the scripted backend.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');
const { GAME, mainScripts, dock: playDock } = require('./flows');

after(closeBrowser);

const base = (scripts = {}) => mainScripts({ restore_session: () => null, ...scripts });
// The dock's button and lines, with its progress box and resync link.
const dock = async (h) => ({
  ...(await playDock(h)),
  ...(await h.page.evaluate(() => ({ prog: !$('prog').hidden, resync: !$('resync').hidden }))),
});

describe('start-up', () => {
  it('asks for an update, then the saved session, and opens the view it leads to', async () => {
    const cases = [
      [{ check_update: () => null, restore_session: () => null }, 'v-login', ''],
      [{ restore_session: () => ({ user: { username: 'u', nickname: '小红' } }) }, 'v-main', '小红'],
      [{ check_update: () => Promise.reject('network: down'), restore_session: () => ({ user: null }) }, 'v-main', ''],
      [{ restore_session: () => Promise.reject('network: down') }, 'v-login', ''],
    ];
    for (const [scripts, viewClass, name] of cases) {
      const h = await openPage(new MockBackend(base(scripts)));
      try {
        const cmds = h.backend.calls.map((c) => c.cmd);
        assert.deepEqual(cmds.slice(0, 1), ['check_update']);
        assert.ok(cmds.indexOf('restore_session') > 0);
        assert.equal(await h.page.evaluate((v) => document.body.classList.contains(v), viewClass), true);
        assert.equal(await h.page.evaluate(() => $('acc-name').textContent), name);
        // Both views poll the status; only the main view checks the game.
        await until(() => h.backend.calls.some((c) => c.cmd === 'net_status'));
        assert.equal(h.backend.calls.some((c) => c.cmd === 'check_game'), viewClass === 'v-main');
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    }
  });

  it('waits for the update check however long the lookup takes', async () => {
    let answer = null;
    let stillWaiting = null;
    const backend = new MockBackend(
      base({
        check_update: () => new Promise((ok) => (answer = ok)),
        restore_session: () => ({ user: { username: 'u', nickname: '小红' } }),
      }),
    );
    const h = await openPage(backend, {
      clock: true,
      // The backend asks its endpoints one after the other, each with a
      // limit of its own: the page's time moves well past any wait of its
      // own before the answer comes.
      beforeLoad: (page) => {
        until(() => backend.calls.some((c) => c.cmd === 'check_update'))
          .then(() => page.clock.runFor(60000))
          .then(() => {
            stillWaiting = !backend.calls.some((c) => c.cmd === 'restore_session');
            answer(null);
          });
      },
    });
    try {
      assert.equal(stillWaiting, true);
      assert.equal(await h.page.evaluate(() => document.body.classList.contains('v-main')), true);
      assert.equal(await h.page.evaluate(() => $('acc-name').textContent), '小红');
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  it('opens the download tab on a first start without a game', async () => {
    for (const [info, go, foot] of [
      [{ dir: null, source: null, candidates: [] }, '去安装游戏', '还没有安装游戏，请先在「下载」页安装游戏'],
      [{ dir: null, candidates: [], installing: '/games/x' }, '继续安装', '游戏还没装完，请到「下载」页继续'],
    ]) {
      const h = await openPage(new MockBackend(base({ restore_session: () => ({ user: null }), game_dir_info: () => info })));
      try {
        await h.page.waitForFunction(() => app.tab === 'dl');
        assert.deepEqual(await dock(h), { go, disabled: false, foot, err: '', prog: false, resync: false });
        assert.deepEqual(
          h.backend.calls.filter((c) => c.cmd === 'game_dir_info').map((c) => c.args),
          [{ rescan: true }],
        );
        assert.equal(h.backend.calls.some((c) => c.cmd === 'check_game'), false);
      } finally {
        await h.close();
      }
    }
  });
});

describe('dock', () => {
  let h;
  // What check_game and sync_game do next; set before the page's first check.
  let answer = () => ({ need_files: 0, need_bytes: 0 });
  before(async () => {
    h = await openPage(
      new MockBackend(
        base({
          restore_session: () => ({ user: null }),
          check_game: () => answer(),
          sync_game: () => answer(),
        }),
      ),
    );
    await h.page.waitForFunction(() => !mainView.syncing && $('go').textContent === '出击');
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  const fail = (text) => () => Promise.reject(text);

  it('shows each outcome of the quick check and of the synchronisation', async () => {
    const dirFoot = '游戏目录：/games/calderine';
    const cases = [
      ['checkGame', () => ({ need_files: 0, need_bytes: 0 }), { go: '出击', foot: dirFoot, err: '', resync: true }],
      ['checkGame', () => ({ need_files: 3, need_bytes: 2e9 }), { go: '出击', foot: '有游戏更新（2.00 GB）', err: '', resync: true }],
      ['checkGame', fail('CANCELLED'), { go: '出击', foot: '已停止检查', err: '', resync: false }],
      ['checkGame', fail('network: down'), { go: '重试', foot: '检查失败，可以重试', err: '网络连接失败，请检查网络后重试', resync: false }],
      ['runSync', () => null, { go: '出击', foot: dirFoot, err: '', resync: true }],
      ['runSync', fail('CANCELLED'), { go: '继续更新', foot: '已暂停', err: '', resync: false }],
      ['runSync', fail('launch: 2 files failed, 1 still bad after download'), { go: '重试更新', foot: '更新失败，可以重试', err: '部分文件下载失败，请检查网络后重试', resync: false }],
    ];
    for (const [fn, a, want] of cases) {
      answer = a;
      await run((f) => (f === 'checkGame' ? checkGame() : runSync(true)), fn);
      const got = await dock(h);
      assert.deepEqual(got, { ...want, disabled: false, prog: false }, fn + ' ' + JSON.stringify(want));
    }
    assert.deepEqual(await run(() => mainView.lastCheck), { need_files: 0, need_bytes: 0 });
  });

  it('takes progress events only while checking or synchronising', async () => {
    let release;
    answer = () => new Promise((ok) => (release = ok));
    const progress = () => run(() => [$('prog').hidden, $('prog-label').textContent, $('prog-pct').textContent, $('prog-sub').textContent]);
    await h.emit('progress', { phase: 'verify', checked: 1, check_total: 2 });
    assert.equal((await progress())[0], true);
    const sync = run(() => runSync(false));
    await until(() => release !== undefined);
    assert.deepEqual(await progress(), [false, '正在检查游戏文件', '', '']);
    await h.emit('progress', { phase: 'verify', checked: 5, check_total: 20, check_bytes: 30, check_bytes_total: 40 });
    assert.deepEqual(await progress(), [false, '正在检查游戏文件', '75%', '5 / 20 个文件']);
    await h.emit('progress', { phase: 'download', done: 50e6, total: 200e6 });
    assert.deepEqual(await progress(), [false, '正在更新', '25%', '50.0 MB / 200.0 MB']);
    await h.emit('progress', { phase: 'done' });
    assert.deepEqual(await progress(), [false, '正在收尾', '100%', '']);
    // A second start while one runs does nothing.
    const calls = h.backend.calls.length;
    await run(() => checkGame());
    assert.equal(h.backend.calls.length, calls);
    release(null);
    await sync;
    assert.equal((await progress())[0], true);
  });

  it('lists the moved DLLs in a toast', async () => {
    const cases = [
      [['a.dll', 'b.dll', 'c.dll', 'd.dll', 'e.dll'], '已移走 5 个不属于游戏的文件（a.dll、b.dll、c.dll 等），保存在游戏目录 .quillane\\removed-dlls'],
      [['<b>x.dll</b>'], '已移走 1 个不属于游戏的文件（<b>x.dll</b>），保存在游戏目录 .quillane\\removed-dlls'],
    ];
    for (const [names, text] of cases) {
      await h.emit('extra-dlls-moved', { names });
      assert.deepEqual(await run(() => [$('toast').hidden, $('toast').textContent]), [false, text]);
    }
    await run(() => show('toast', false));
    await h.emit('extra-dlls-moved', { names: [] });
    assert.equal(await run(() => $('toast').hidden), true);
  });

  it('runs the menu: verify synchronises in full, dir picks a folder first', async () => {
    answer = () => null;
    h.backend.on('pick_game_dir', () => ({ ...GAME, dir: '/games/other' }));
    h.backend.calls.length = 0;
    await h.page.click('#menu-btn');
    await h.page.click('#menu [data-act="verify"]');
    await h.page.waitForFunction(() => !mainView.syncing);
    await h.page.click('#menu-btn');
    assert.equal(await run(() => $('menu-btn').getAttribute('aria-expanded')), 'true');
    await h.page.click('#menu [data-act="dir"]');
    await h.page.waitForFunction(() => !mainView.syncing && $('foot-msg').textContent === '游戏目录：/games/other');
    assert.deepEqual(
      h.backend.calls.filter((c) => c.cmd === 'sync_game' || c.cmd === 'pick_game_dir').map((c) => [c.cmd, c.args]),
      [['sync_game', { full: true }], ['pick_game_dir', {}], ['sync_game', { full: false }]],
    );
    assert.equal(await run(() => $('menu').hidden), true);
  });
});
