// Launcher updates (with the page's clock in the test's hand), the settings
// overlay, the account menu, logging out and the Escape key, over the
// scripted backend.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');
const { GAME, mainScripts, openMain, dialog, answer, toastText, called } = require('./flows');

after(closeBrowser);

const MANDATORY = { version: '26.1201.1', current: '26.1115.1', notes: '', optional: false };
const OPTIONAL = { ...MANDATORY, version: '26.1202.3', optional: true, notes: '修复登录；优化下载\n新增设置;' };
const note = (h) => h.page.evaluate(() => ($('update').hidden ? '' : $('update').textContent));

describe('launcher update at start-up', () => {
  it('offers an optional update once, puts it off into the title-bar note, and opens the main view', async () => {
    let checks = 0;
    const backend = new MockBackend(
      mainScripts({
        check_update: () => {
          checks++;
          return OPTIONAL;
        },
      }),
    );
    let offered = null;
    const h = await openPage(backend, {
      clock: true,
      beforeLoad: (page) => {
        offered = page
          .waitForFunction(() => {
            const dlg = document.getElementById('dlg-overlay');
            return !!dlg && !dlg.hidden && document.getElementById('dlg-title').textContent === '发现启动器新版本';
          })
          .then(async () => {
            const shown = await page.evaluate(() => ({
              from: $('dlg-from').textContent,
              to: $('dlg-to').textContent,
              lines: Array.from($('dlg-notes').children).map((li) => li.textContent),
              size: $('dlg-size').hidden,
              cancel: $('dlg-cancel').textContent,
            }));
            await page.click('#dlg-cancel');
            return shown;
          });
      },
    });
    try {
      assert.deepEqual(await offered, {
        from: '2026-11-15 第 1 版',
        to: '2026-12-02 第 3 版',
        lines: ['修复登录', '优化下载', '新增设置'],
        size: true,
        cancel: '稍后再说',
      });
      assert.equal(await h.page.evaluate(() => document.body.classList.contains('v-main')), true);
      assert.equal(await note(h), '启动器有新版本 2026-12-02 第 3 版，点这里更新');
      // The periodic check finds the same version and does not ask again.
      const before = checks;
      await h.page.clock.runFor(600000);
      await until(() => checks > before);
      await until(() => true, 100);
      assert.equal((await dialog(h)).open, false);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('launcher update flows', () => {
  let h;
  let running = false;
  before(async () => {
    h = await openMain({ game_is_running: () => running }, { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  beforeEach(async () => {
    running = false;
    await run(() => {
      dialogClose();
      clearInterval(updateView.deferTimer);
      show('update', false);
      updateView.askedOptional = null;
      window.__flow = null;
    });
    h.backend.calls.length = 0;
    h.backend.windowOps.length = 0;
  });
  const flow = (info) =>
    run((i) => {
      window.__flow = runUpdateFlowOnce(i);
    }, info);
  const flowResult = () => run(() => window.__flow);

  it('closes the launcher when a mandatory update is declined, also after a failed installation', async () => {
    // Escape never answers a question whose way out closes the launcher.
    const escapeKeepsIt = async (title) => {
      await h.page.waitForFunction((t) => !$('dlg-overlay').hidden && $('dlg-title').textContent === t, title);
      await h.page.keyboard.press('Escape');
      assert.deepEqual([(await dialog(h)).title, h.backend.windowOps.length], [title, 0], title);
    };
    await flow(MANDATORY);
    // One flow at a time.
    assert.equal(await run(() => runUpdateFlowOnce({ version: 'x' })), false);
    await escapeKeepsIt('发现启动器新版本');
    await answer(h, '发现启动器新版本', 'cancel');
    assert.equal(await flowResult(), true);
    assert.deepEqual(h.backend.windowOps, ['close']);

    // A failure says what to do, with the updater's own words after it.
    h.backend.windowOps.length = 0;
    const BAD_KEY = 'the update signature does not verify: signed by another key';
    h.backend.on('install_update', () => Promise.reject(BAD_KEY));
    await flow(MANDATORY);
    await answer(h, '发现启动器新版本', 'ok');
    await escapeKeepsIt('启动器更新失败');
    const failed = await answer(h, '启动器更新失败', 'ok');
    assert.deepEqual(
      [failed.lines, failed.ok, failed.cancel],
      [['下载的更新包没有通过安全校验，已经丢弃。请稍后点「重试」；一直不行的话，请在 KOOK 社区告诉管理员。', BAD_KEY], '重试', '退出启动器'],
    );
    h.backend.on('install_update', () => Promise.reject('network: connection refused'));
    await answer(h, '发现启动器新版本', 'ok');
    const again = await answer(h, '启动器更新失败', 'cancel');
    assert.deepEqual(again.lines, ['启动器没能更新。请检查网络后点「重试」；一直不行的话，请在 KOOK 社区告诉管理员。', 'network: connection refused']);
    assert.equal(await flowResult(), true);
    assert.deepEqual(h.backend.windowOps, ['close']);
  });

  it('closes the progress and goes on when the backend finds no update to install any more', async () => {
    h.backend.on('install_update', () => null);
    await flow(MANDATORY);
    await answer(h, '发现启动器新版本', 'ok');
    assert.equal(await flowResult(), false);
    assert.equal((await dialog(h)).open, false);
    assert.deepEqual(h.backend.windowOps, []);
  });

  it('shows the installation progress with and without a total', async () => {
    let release;
    h.backend.on('install_update', () => new Promise((ok) => (release = ok)));
    await flow(MANDATORY);
    await answer(h, '发现启动器新版本', 'ok');
    const prog = () => run(() => [$('dlg-title').textContent, $('dlg-pct').textContent, $('dlg-sub').textContent]);
    await h.page.waitForFunction(() => !$('dlg-prog').hidden);
    assert.deepEqual(await prog(), ['正在更新启动器 2026-12-01 第 1 版', '0%', '正在下载…']);
    await h.emit('update-progress', { done: 1500000, total: null });
    assert.deepEqual(await prog(), ['正在更新启动器 2026-12-01 第 1 版', '', '1.5 MB']);
    await h.emit('update-progress', { done: 0, total: 10000000 });
    await h.page.clock.runFor(1000);
    await h.emit('update-progress', { done: 5000000, total: 10000000 });
    assert.deepEqual(await prog(), ['正在更新启动器 2026-12-01 第 1 版', '50%', '5.0 MB / 10.0 MB · 5.0 MB/s']);
    await h.emit('update-progress', { phase: 'installing' });
    assert.deepEqual(await prog(), ['正在安装', '100%', '完成后自动重启']);
    release(null);
    assert.equal(await flowResult(), false);
    // Progress for an installation that is over changes nothing.
    await h.emit('update-progress', { done: 1, total: 2 });
    assert.equal((await dialog(h)).open, false);
  });

  it('defers a mandatory update while the game runs and asks within 10 s of its end', async () => {
    running = true;
    h.backend.on('check_update', () => MANDATORY);
    await run(() => runtimeUpdateCheck());
    assert.equal(await note(h), '启动器有新版本 2026-12-01 第 1 版，游戏退出后自动更新');
    await h.page.clock.runFor(30000);
    assert.equal((await dialog(h)).open, false);
    running = false;
    // An open dialog holds it back as well.
    await run(() => {
      dialogOpen({ title: '别的问题' });
    });
    await h.page.clock.runFor(10000);
    assert.equal((await dialog(h)).title, '别的问题');
    await run(() => dialogClose());
    await h.page.clock.runFor(10000);
    await answer(h, '发现启动器新版本', 'cancel');
    assert.equal(await note(h), '');
    assert.deepEqual(h.backend.windowOps, ['close']);
  });

  it('offers an optional update once per run and never while the game runs', async () => {
    h.backend.on('check_update', () => OPTIONAL);
    running = true;
    await run(() => runtimeUpdateCheck());
    await until(() => true, 50);
    assert.deepEqual([(await dialog(h)).open, await note(h)], [false, '']);
    running = false;
    await run(() => runtimeUpdateCheck());
    assert.equal((await dialog(h)).open, false);

    // A newer optional version is offered once; put off, it waits in the note.
    h.backend.on('check_update', () => ({ ...OPTIONAL, version: '26.1203.1' }));
    await run(() => runtimeUpdateCheck());
    await answer(h, '发现启动器新版本', 'cancel');
    assert.equal(await note(h), '启动器有新版本 2026-12-03 第 1 版，点这里更新');
    await run(() => runtimeUpdateCheck());
    await until(() => true, 50);
    assert.equal((await dialog(h)).open, false);
    // The note installs; its failure only closes the dialog.
    h.backend.on('install_update', () => Promise.reject('network: down'));
    await h.page.click('#update');
    await until(() => h.backend.calls.some((c) => c.cmd === 'install_update'));
    await h.page.waitForFunction(() => $('dlg-overlay').hidden);
    assert.equal(await note(h), '启动器有新版本 2026-12-03 第 1 版，点这里更新');
  });

  it('answers the timed check with null when the answer comes late or fails', async () => {
    let late;
    h.backend.on('check_update', () => new Promise((ok) => (late = ok)));
    await run(() => {
      window.__r = checkUpdateWithTimeout(5000);
    });
    await until(() => late !== undefined);
    await h.page.clock.runFor(5000);
    assert.equal(await run(() => window.__r), null);
    late(MANDATORY);
    h.backend.on('check_update', () => Promise.reject('network: down'));
    assert.equal(await run(() => checkUpdateWithTimeout(5000)), null);
  });
});

describe('settings, account menu and Escape', () => {
  let h;
  before(async () => {
    h = await openMain({
      app_info: () => ({ version: '26.1115.1', game_dir: '' }),
      game_dir_info: () => ({ ...GAME, candidates: ['/games/calderine', '/d/other'] }),
      use_game_dir: (a) => ({ ...GAME, dir: a.path }),
      sync_game: () => null,
      logout: () => Promise.reject('network: down'),
    });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  const settings = () =>
    run(() => ({
      shown: !$('settings').hidden,
      title: $('set-title').textContent,
      panes: ['tab-acc', 'tab-game', 'tab-about'].filter((id) => !$(id).hidden),
      nick: $('s-nick').textContent,
      user: $('s-user').textContent,
      dir: $('s-dir').textContent,
      src: $('s-dir-src').hidden ? '' : $('s-dir-src').textContent,
      ver: $('s-ver').textContent,
      cands: Array.from($('s-cand-list').children).map((li) => li.textContent + (li.querySelector('button').disabled ? ' (off)' : '')),
    }));

  it('shows the account, the game folder with its candidates and the version', async () => {
    await run(() => openSettings('game'));
    assert.deepEqual(await settings(), {
      shown: true,
      title: '游戏',
      panes: ['tab-game'],
      nick: '小红',
      user: 'u',
      dir: '/games/calderine',
      src: '已选择',
      ver: '2026-11-15 第 1 版',
      cands: ['/games/calderine使用中 (off)', '/d/other使用'],
    });
    await h.page.click('#settings .side [data-tab="about"]');
    assert.deepEqual((await settings()).panes, ['tab-about']);
    // Another candidate is used and synchronised.
    h.backend.calls.length = 0;
    await run(() => openSettings('game'));
    await h.page.click('#s-cand-list li:nth-child(2) button');
    await h.page.waitForFunction(() => $('settings').hidden && !mainView.syncing);
    assert.deepEqual(called(h, ['use_game_dir', 'sync_game']), ['use_game_dir', 'sync_game']);
    // A rescan that finds nothing.
    h.backend.on('game_dir_info', () => ({ dir: null, candidates: [] }));
    await run(() => openSettings('game'));
    await h.page.click('#s-rescan');
    await h.page.waitForFunction(() => $('toast').textContent === '没有自动找到游戏');
    assert.deepEqual(await run(() => [$('s-cands').hidden, $('s-dir').textContent]), [true, '未找到']);
    h.backend.on('game_dir_info', () => GAME);
    await run(() => loadGameDir(false));
    // A failing app_info leaves the lines as they were.
    h.backend.on('app_info', () => Promise.reject('io: x'));
    await run(() => openSettings());
    assert.deepEqual([(await settings()).title, (await settings()).ver], ['账号', '2026-11-15 第 1 版']);
    await h.page.click('#set-close');
    assert.equal((await settings()).shown, false);
  });

  it('runs the account menu with the mouse and the keyboard', async () => {
    const state = () =>
      run(() => ({
        open: !$('acc-menu').hidden,
        expanded: $('acc-btn').getAttribute('aria-expanded'),
        focus: document.activeElement.dataset.act || document.activeElement.id,
      }));
    await h.page.click('#acc-btn');
    assert.deepEqual(await state(), { open: true, expanded: 'true', focus: 'settings' });
    const place = await run(() => {
      const b = $('acc-btn').getBoundingClientRect();
      const m = $('acc-menu').getBoundingClientRect();
      return [Math.round(m.top - b.bottom), Math.round(b.right - m.right)];
    });
    assert.deepEqual(place, [6, 0]);
    const keys = [
      ['ArrowDown', 'report'],
      ['ArrowDown', 'logout'],
      ['ArrowDown', 'settings'],
      ['ArrowUp', 'logout'],
      ['Home', 'settings'],
      ['End', 'logout'],
    ];
    for (const [key, focus] of keys) {
      await h.page.keyboard.press(key);
      assert.equal((await state()).focus, focus, key);
    }
    await h.page.keyboard.press('Tab');
    assert.equal((await state()).open, false);
    await run(() => $('acc-btn').focus());
    await h.page.keyboard.press('ArrowDown');
    assert.equal((await state()).open, true);
    await h.page.mouse.click(500, 300);
    assert.equal((await state()).open, false);
    await h.page.click('#acc-btn');
    await h.page.click('#acc-menu [data-act="settings"]');
    assert.deepEqual([(await settings()).shown, (await settings()).title], [true, '账号']);
    await run(() => show('settings', false));
  });

  it('gives Escape to the report dialog first, then the menu, then the settings', async () => {
    await run(() => {
      openSettings('acc');
      openAccMenu();
      show('rep', true);
    });
    const state = () => run(() => [!$('rep').hidden, !$('acc-menu').hidden, !$('settings').hidden, document.activeElement.id]);
    await h.page.keyboard.press('Escape');
    assert.deepEqual((await state()).slice(0, 3), [false, true, true]);
    await h.page.keyboard.press('Escape');
    assert.deepEqual(await state(), [false, false, true, 'acc-btn']);
    await h.page.keyboard.press('Escape');
    assert.deepEqual((await state()).slice(0, 3), [false, false, false]);
  });

  it('never answers a question or closes the copy wizard or the main menu', async () => {
    // The main menu is closed by its button or a click beside it.
    await h.page.click('#menu-btn');
    await h.page.keyboard.press('Escape');
    assert.deepEqual(await run(() => [$('menu').hidden, $('menu-btn').getAttribute('aria-expanded')]), [false, 'true']);
    await h.page.click('#menu-btn');
    assert.equal(await run(() => $('menu').hidden), true);
    // A question, a notice and a progress box stay as they are: only a
    // button answers.
    const asks = [
      { title: '卸载游戏', ok: '确认卸载', cancel: '取消', danger: true },
      { title: '缺少游戏运行库', ok: '知道了', cancel: null },
    ];
    for (const opts of asks) {
      await run((o) => {
        window.__r = 'open';
        dialogOpen(o).then((r) => {
          window.__r = r;
        });
      }, opts);
      await h.page.keyboard.press('Escape');
      assert.deepEqual(await run(() => [window.__r, $('dlg-overlay').hidden]), ['open', false], opts.title);
      await run(() => dialogClose());
    }
    await run(() => {
      show('dlg-overlay', true);
      dialogProgress('正在安装运行库…', null, '');
    });
    await h.page.keyboard.press('Escape');
    assert.equal(await run(() => $('dlg-overlay').hidden), false);
    await run(() => dialogClose());

    // The copy wizard stays, copying or not: its buttons say whether to copy.
    for (const busy of [true, false]) {
      await run((b) => {
        show('copy', true);
        copyView.busy = b;
      }, busy);
      await h.page.keyboard.press('Escape');
      assert.equal(await run(() => $('copy').hidden), false, `copying: ${busy}`);
    }
    await run(() => closeCopyWizard());
    assert.deepEqual(h.errors, []);
  });

  it('refuses to log out during a synchronisation and logs out even when the server fails', async () => {
    await run(() => {
      mainView.syncing = true;
    });
    await h.page.click('#acc-btn');
    await h.page.click('#acc-menu [data-act="logout"]');
    assert.equal(await toastText(h), '请等更新完成再退出登录');
    assert.deepEqual(called(h, ['logout']), []);
    await run(() => {
      mainView.syncing = false;
    });
    await h.page.click('#acc-btn');
    await h.page.click('#acc-menu [data-act="logout"]');
    await h.page.waitForFunction(() => document.body.classList.contains('v-login'));
    assert.deepEqual(called(h, ['logout']), ['logout']);
    assert.deepEqual(h.errors, []);
  });
});
