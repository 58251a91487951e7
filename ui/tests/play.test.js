// The play button's gates, the game's events and the release poll over the
// scripted backend, with the page's clock in the test's hand.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { closeBrowser, until } = require('./harness');
const { openMain, dialog, answer, dock, toastText, called } = require('./flows');

after(closeBrowser);

const GATES = ['check_update', 'settings_check', 'settings_fix', 'settings_dismiss', 'check_game', 'sync_game'];
const RUNTIME = ['runtime_check', 'runtime_install', 'launch_game'];
const DIR_FOOT = '游戏目录：/games/calderine';
const MANDATORY = { version: '26.1201.1', current: '26.1115.1', notes: '', optional: false };
const CLEAR = {
  check_update: () => null,
  settings_check: () => null,
  check_game: () => ({ need_files: 0, need_bytes: 0 }),
  sync_game: () => null,
  runtime_check: () => ({ missing: [], installer: true }),
  runtime_install: () => ({ result: 'ok', code: null, missing: [] }),
  launch_game: () => null,
  settings_fix: () => 'GameUserSettings.ini.bak',
  settings_dismiss: () => null,
};

describe('play flow', () => {
  let h;
  before(async () => {
    h = await openMain({}, { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  beforeEach(async () => {
    for (const [cmd, fn] of Object.entries(CLEAR)) h.backend.on(cmd, fn);
    await run(() => {
      dialogClose();
      show('toast', false);
      setMainErr('');
      mainView.syncing = false;
      setGo('出击');
      window.__flow = null;
    });
    h.backend.calls.length = 0;
    h.backend.windowOps.length = 0;
  });
  const press = async () => {
    await h.page.click('#go');
    await run(() => {
      window.__flow = 'pressed';
    });
  };
  // Lets the 5 s hold after a launch run out and waits for the flow's end.
  const finish = async (launched) => {
    if (launched) {
      await h.page.waitForFunction(() => $('go').textContent === '正在启动游戏…');
      assert.deepEqual(await dock(h), { go: '正在启动游戏…', disabled: true, foot: '游戏启动中…', err: '' });
      await h.page.clock.runFor(4900);
      assert.equal(await run(() => $('go').disabled), true);
      await h.page.clock.runFor(200);
    }
    await h.page.waitForFunction(() => $('go').textContent === '出击' && !$('go').disabled);
  };

  it('passes the gates in their order on every branch', async () => {
    const fail = (t) => () => Promise.reject(t);
    const cases = [
      ['all clear', {}, async () => {}, ['check_update', 'settings_check', 'check_game', 'runtime_check', 'launch_game'], DIR_FOOT],
      ['optional update passes', { check_update: () => ({ ...MANDATORY, optional: true }) }, async () => {}, ['check_update', 'settings_check', 'check_game', 'runtime_check', 'launch_game'], DIR_FOOT],
      ['failed update check passes', { check_update: fail('network: down') }, async () => {}, ['check_update', 'settings_check', 'check_game', 'runtime_check', 'launch_game'], DIR_FOOT],
      ['failed side checks never block', { settings_check: fail('io: x'), runtime_check: fail('io: y') }, async () => {}, ['check_update', 'settings_check', 'check_game', 'runtime_check', 'launch_game'], DIR_FOOT],
      [
        'settings issue dismissed',
        { settings_check: () => ({ readonly: true, version: null, expected: '5' }) },
        async () => {
          const d = await answer(h, '游戏设置每次都会被重置', 'cancel');
          assert.deepEqual([d.lines[0], d.ok, d.cancel, d.icon], ['游戏设置文件是只读的，游戏改不了它，所以每次启动都会恢复默认设置。', '备份并修复', '这次不管', false]);
        },
        ['check_update', 'settings_check', 'settings_dismiss', 'check_game', 'runtime_check', 'launch_game'],
        DIR_FOOT,
      ],
      [
        'settings issue fixed',
        { settings_check: () => ({ readonly: false, version: '4', expected: '5' }) },
        async () => {
          // Escape answers nothing: letting the problem be would be stored for good.
          await h.page.waitForFunction(() => !$('dlg-overlay').hidden && $('dlg-title').textContent === '游戏设置每次都会被重置');
          await h.page.keyboard.press('Escape');
          assert.equal((await dialog(h)).open, true);
          const d = await answer(h, '游戏设置每次都会被重置', 'ok');
          assert.equal(d.lines[0], '游戏设置文件来自别的版本的游戏，所以每次启动都会恢复默认设置。');
        },
        ['check_update', 'settings_check', 'settings_fix', 'check_game', 'runtime_check', 'launch_game'],
        DIR_FOOT,
      ],
      [
        'update declined',
        { check_game: () => ({ need_files: 3, need_bytes: 2e9 }) },
        async () => {
          const d = await answer(h, '发现游戏更新', 'cancel');
          assert.deepEqual([d.lines, d.size, d.ok, d.cancel], [['更新后才能开始游戏'], '需要下载 <b>2.00 GB</b>', '立即更新', '取消']);
        },
        ['check_update', 'settings_check', 'check_game'],
        '需要先更新游戏',
      ],
      [
        'update stopped',
        { check_game: () => ({ need_files: 3, need_bytes: 2e9 }), sync_game: fail('CANCELLED') },
        () => answer(h, '发现游戏更新', 'ok'),
        ['check_update', 'settings_check', 'check_game', 'sync_game'],
        '已暂停',
      ],
      [
        'update done, then the start',
        { check_game: () => ({ need_files: 3, need_bytes: 2e9 }) },
        () => answer(h, '发现游戏更新', 'ok'),
        ['check_update', 'settings_check', 'check_game', 'sync_game', 'runtime_check', 'launch_game'],
        DIR_FOOT,
      ],
      [
        'files only to move aside: synchronised without asking',
        { check_game: () => ({ need_files: 2, need_bytes: 0 }) },
        async () => {},
        ['check_update', 'settings_check', 'check_game', 'sync_game', 'runtime_check', 'launch_game'],
        DIR_FOOT,
      ],
      [
        'runtime missing without installer',
        { runtime_check: () => ({ missing: ['d3dx9_43.dll'], installer: false }) },
        async () => {
          const d = await answer(h, '缺少游戏运行库', 'ok');
          assert.deepEqual([d.ok, d.cancel, d.lines.length], ['知道了', null, 2]);
        },
        ['check_update', 'settings_check', 'check_game', 'runtime_check'],
        '需要先安装游戏运行库',
      ],
      [
        'runtime installation refused',
        { runtime_check: () => ({ missing: ['x'], installer: true }) },
        () => answer(h, '缺少游戏运行库', 'cancel'),
        ['check_update', 'settings_check', 'check_game', 'runtime_check'],
        '需要先安装游戏运行库',
      ],
      [
        'runtime installation failed',
        { runtime_check: () => ({ missing: ['x'], installer: true }), runtime_install: () => ({ result: 'failed', code: 1603, missing: ['x'] }) },
        async () => {
          await answer(h, '缺少游戏运行库', 'ok');
          const d = await answer(h, '运行库还没装好', 'ok');
          assert.deepEqual(d.lines, ['安装没有完成（代码 1603）。可以重启电脑后再试，或者在右上角菜单里「提交反馈」。']);
        },
        ['check_update', 'settings_check', 'check_game', 'runtime_check', 'runtime_install'],
        '需要先安装游戏运行库',
      ],
      [
        'runtime installed, then the start',
        { runtime_check: () => ({ missing: ['x'], installer: true }) },
        () => answer(h, '缺少游戏运行库', 'ok'),
        ['check_update', 'settings_check', 'check_game', 'runtime_check', 'runtime_install', 'launch_game'],
        DIR_FOOT,
      ],
    ];
    for (const [name, scripts, steps, order, foot] of cases) {
      for (const [cmd, fn] of Object.entries({ ...CLEAR, ...scripts })) h.backend.on(cmd, fn);
      h.backend.calls.length = 0;
      await press();
      await steps();
      const launched = order.at(-1) === 'launch_game';
      await finish(launched);
      assert.deepEqual(called(h, [...GATES, ...RUNTIME]), order, name);
      assert.deepEqual(await dock(h), { go: '出击', disabled: false, foot, err: '' }, name);
      assert.equal(await run(() => $('dlg-overlay').hidden), true, name);
    }
    assert.deepEqual(h.errors, []);
  });

  it('stops at a mandatory update and never starts the game', async () => {
    h.backend.on('check_update', () => MANDATORY);
    await press();
    const d = await answer(h, '发现启动器新版本', 'cancel');
    assert.deepEqual([d.cancel, d.size, d.lines], ['退出启动器', '更新后才能继续使用', ['问题修复与体验优化']]);
    await finish(false);
    assert.deepEqual(h.backend.windowOps, ['close']);
    assert.deepEqual(called(h, [...GATES, ...RUNTIME]), ['check_update']);
  });

  it('ignores an update answer later than 5 s', async () => {
    let late;
    h.backend.on('check_update', () => new Promise((ok) => (late = ok)));
    await press();
    await until(() => late !== undefined);
    await h.page.clock.runFor(5000);
    await finish(true);
    late(MANDATORY);
    await until(() => true, 100);
    assert.equal((await dialog(h)).open, false);
    assert.deepEqual(called(h, RUNTIME), ['runtime_check', 'launch_game']);
  });

  it('shows a failed start on the error line in words, the cause as the detail where the words are the page\'s', async () => {
    const CHECK_FILES = '请到「下载」页点「校验文件」';
    // The text, what the error line says, and whether the backend's words
    // follow as the detail (only under a sentence of the page's own).
    const cases = [
      ['launch: NET_MODULE_MISSING: net.dll', '游戏文件不完整，' + CHECK_FILES, false],
      ['NO_GAME_DIR', '还没有安装游戏，请到「下载」页安装', false],
      ['launch: 1 files failed, 1 still bad after download', '部分文件下载失败，请检查网络后重试', false],
      ['INTERNAL: {"message":"演示服务器出错（500 模式）"}', '演示服务器出错（500 模式）', false],
      ['launch: Permission denied', '游戏程序没有运行权限，没能启动。' + CHECK_FILES + '修复；装了杀毒软件的话，请把游戏目录加入信任后再试。', true],
      ['launch: game executable not found: /g/x.exe', '找不到游戏程序，' + CHECK_FILES + '修复后再试。', true],
      ['launch: unresolved placeholder {ticket}', '服务器给的启动设置有误，游戏没能启动。请稍后再试，还不行请在右上角菜单里「提交反馈」。', true],
      [
        "launch: Wine could not prepare the game's prefix /h/wine: wineboot did not finish within 180 s",
        '游戏要在 Wine 里运行，但 Wine 没能准备好。请确认系统已安装 Wine 后再试；原因见下方，还不行请在右上角菜单里「提交反馈」。',
        true,
      ],
      ['launch: spawn failed', '游戏没能启动。' + CHECK_FILES + '后再试，还不行请在右上角菜单里「提交反馈」。', true],
      ['io: No such file or directory', '读取文件失败，请重试或换一个文件夹', false],
      ['api error AUTH: null', '服务器的回答有误，请稍后再试；还不行请在右上角菜单里「提交反馈」。', true],
      // A code the page has no words for reads as it comes, never hidden
      // behind a general sentence.
      ['NOT_LOGGED_IN', 'NOT_LOGGED_IN', false],
      ['SOMETHING_NEW: {"hint":1}', 'SOMETHING_NEW: {"hint":1}', false],
      ['something new', 'something new', false],
    ];
    for (const [text, shown, detail] of cases) {
      h.backend.on('launch_game', () => Promise.reject(text));
      await press();
      await finish(false);
      assert.deepEqual(await dock(h), { go: '出击', disabled: false, foot: DIR_FOOT, err: shown }, text);
      assert.deepEqual(await run(() => [$('main-err-detail').hidden, $('main-err-detail').textContent]), detail ? [false, text] : [true, ''], text);
    }
    await run(() => setMainErr(''));
    assert.equal(await run(() => $('main-err-detail').hidden), true);
  });

  it('starts the game after a failed check, which both tabs still show as failed', async () => {
    let status = { ok: true, players_online: 3, rtt_ms: 20, service: null };
    h.backend.on('net_status', () => status);
    await run(() => {
      pollStatus();
      // An older check found a repair to do.
      mainView.lastCheck = { need_files: 2, need_bytes: 3.1e6 };
    });
    await h.page.waitForFunction(() => $('st-text').textContent === '服务器正常');
    status = null;
    h.backend.on('net_status', () => Promise.reject('network: 500'));
    h.backend.on('check_game', () => Promise.reject('INTERNAL: {"message":"演示服务器出错（500 模式）"}'));
    let runtimeAsked;
    h.backend.on('runtime_check', () => new Promise((ok) => (runtimeAsked = ok)));
    await press();
    await until(() => runtimeAsked !== undefined);
    assert.equal(await toastText(h), '检查失败：演示服务器出错（500 模式）');
    runtimeAsked({ missing: [], installer: true });
    await h.page.waitForFunction(() => $('go').textContent === '正在启动游戏…');
    await h.page.clock.runFor(5100);
    await h.page.waitForFunction(() => $('go').textContent === '重试' && !$('go').disabled);
    assert.deepEqual(called(h, [...GATES, ...RUNTIME]), ['check_update', 'settings_check', 'check_game', 'runtime_check', 'launch_game']);
    assert.deepEqual(await dock(h), { go: '重试', disabled: false, foot: '检查失败，可以重试', err: '' });
    await h.page.waitForFunction(() => $('st-text').textContent === '状态未知');
    await run(() => setTab('dl'));
    await h.page.waitForFunction(() => $('dl-state').textContent === '检查失败');
    assert.deepEqual(
      await run(() => [$('dl-sub').textContent, $('dl-pct').textContent, ['dl-update', 'dl-verify'].map((id) => $(id).hidden)]),
      ['演示服务器出错（500 模式）', '—', [true, false]],
    );
    await run(() => setTab('play'));
    // The quick check that fails says the same on both tabs.
    await run(() => {
      mainView.lastCheck = { need_files: 2, need_bytes: 3.1e6 };
      checkGame();
    });
    await h.page.waitForFunction(() => !mainView.syncing && $('go').textContent === '重试');
    assert.equal(await run(() => mainView.lastCheck.failed), '演示服务器出错（500 模式）');
    h.backend.on('net_status', () => ({ ok: true, players_online: 1, rtt_ms: 20, service: null }));
    await run(() => {
      mainView.lastCheck = null;
      pollStatus();
    });
  });

  it('names the files the update could not move aside, and still starts the game', async () => {
    const LONG = 'MarrowgateGame/Content/Paks/' + 'x'.repeat(400) + '.pak';
    const cases = [
      [
        ['MarrowgateGame/Content/Paks/z.pak'],
        '有 1 个不属于游戏的文件没能移走（MarrowgateGame/Content/Paks/z.pak），游戏可能还会加载它们。请确认游戏目录可以写入，或者手动把它们移出游戏目录，然后点「校验文件」。',
      ],
      [
        ['MarrowgateGame/Binaries/Win64/\u202Eexe.dll', LONG, 'c.pak', 'd.pak', { toString: 1 }],
        '有 4 个不属于游戏的文件没能移走（MarrowgateGame/Binaries/Win64/exe.dll、' +
          LONG.slice(0, 300) +
          '…、c.pak 等），游戏可能还会加载它们。请确认游戏目录可以写入，或者手动把它们移出游戏目录，然后点「校验文件」。',
      ],
    ];
    for (const [paths, shown] of cases) {
      h.backend.on('check_game', () => ({ need_files: paths.length + 1, need_bytes: 0 }));
      h.backend.on('sync_game', async () => {
        await h.emit('extra-dlls-moved', { dir: '.quillane/removed-dlls', names: ['w.dll'] });
        await h.emit('extras-not-moved', { paths });
        return 'ok: 0 files downloaded';
      });
      h.backend.calls.length = 0;
      await press();
      await h.page.waitForFunction(() => $('go').textContent === '正在启动游戏…');
      await h.page.clock.runFor(5100);
      await h.page.waitForFunction(() => $('go').textContent === '出击' && !$('go').disabled);
      assert.deepEqual(called(h, [...GATES, ...RUNTIME]), ['check_update', 'settings_check', 'check_game', 'sync_game', 'runtime_check', 'launch_game']);
      assert.deepEqual(await dock(h), { go: '出击', disabled: false, foot: DIR_FOOT, err: shown });
      assert.equal(await run(() => $('dlg-overlay').hidden), true);
    }
    await run(() => setMainErr(''));
    await h.emit('extras-not-moved', { paths: [] });
    assert.equal(await run(() => $('main-err').hidden), true);
    assert.deepEqual(h.errors, []);
  });

  it('ends quietly when another flow takes the dialog over', async () => {
    // The update offer of the play flow, displaced by the game's exit.
    h.backend.on('check_game', () => ({ need_files: 3, need_bytes: 2e9 }));
    await press();
    await h.page.waitForFunction(() => $('dlg-title').textContent === '发现游戏更新' && !$('dlg-overlay').hidden);
    await h.emit('game-exited-early', { code: '0x00000001', alive_ms: 100, missing: [] });
    await finish(false);
    assert.deepEqual(await dock(h), { go: '出击', disabled: false, foot: DIR_FOOT, err: '' });
    assert.equal((await dialog(h)).title, '游戏启动后很快就退出了');
    assert.deepEqual(called(h, ['sync_game', 'runtime_check', 'launch_game']), []);
    // A displaced mandatory update is asked again once the dialog is free.
    await run(() => {
      runUpdateFlowOnce({ version: '26.1201.1', current: '26.1115.1', optional: false });
    });
    await h.page.waitForFunction(() => $('dlg-title').textContent === '发现启动器新版本');
    await h.emit('game-patch-failed', null);
    await answer(h, '游戏补丁没能加载', 'cancel');
    assert.equal(await run(() => $('update').textContent), '启动器有新版本 2026-12-01 第 1 版，游戏退出后自动更新');
    await h.page.clock.runFor(10000);
    await answer(h, '发现启动器新版本', 'cancel');
    assert.deepEqual(h.backend.windowOps, ['close']);
  });

  it('does nothing while a check runs or the service blocks play, and sends a busy download page to its tab', async () => {
    await run(() => {
      mainView.syncing = true;
    });
    await h.page.click('#go', { force: true });
    await run(() => {
      mainView.syncing = false;
      serviceView.svc = { state: 'maintenance', allow_play: false };
    });
    await h.page.click('#go', { force: true });
    await run(() => {
      serviceView.svc = null;
      dlView.busy = 'download';
    });
    await h.page.click('#go');
    assert.equal(await run(() => app.tab), 'dl');
    await run(() => {
      dlView.busy = null;
      setTab('play');
    });
    assert.deepEqual(called(h, [...GATES, ...RUNTIME]), []);
  });
});

describe('game events', () => {
  let h;
  before(async () => {
    h = await openMain(CLEAR);
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  beforeEach(async () => {
    await run(() => dialogClose());
    h.backend.calls.length = 0;
  });

  it('tells of a patch retry and offers a new start after a failed patch', async () => {
    await h.emit('game-patch-retry', 2);
    assert.equal(await toastText(h), '游戏补丁没能加载，正在重新启动游戏（第 2 次）');
    // With the button busy, "再试一次" does nothing further.
    await run(() => setGo('检查中', BUSY_GO));
    await h.emit('game-patch-failed', null);
    const d = await answer(h, '游戏补丁没能加载', 'ok');
    assert.deepEqual([d.ok, d.cancel, d.icon], ['再试一次', '知道了', false]);
    assert.deepEqual(called(h, ['check_update']), []);
    await run(() => setGo('出击'));
    await h.emit('game-patch-failed', null);
    await answer(h, '游戏补丁没能加载', 'ok');
    await until(() => h.backend.calls.some((c) => c.cmd === 'check_update'));
  });

  it('explains an early exit and leads to the runtime installation or the report', async () => {
    const cases = [
      [{ code: null, name: null, alive_ms: 2600, missing: [] }, '退出码 未知，运行了 3 秒。', '提交反馈', 3],
      [{ code: '0xC0000005', name: 'ACCESS_VIOLATION', alive_ms: 1200, missing: [] }, '退出码 0xC0000005（ACCESS_VIOLATION），运行了 1 秒。', '提交反馈', 3],
      [{ code: '0x00000001', name: null, missing: ['d3dx9_43.dll'] }, '退出码 0x00000001，运行了 0 秒。', '一键安装运行库', 2],
    ];
    let reportsOpened = 0;
    for (const [payload, first, ok, lines] of cases) {
      await h.emit('game-exited-early', payload);
      const d = await answer(h, '游戏启动后很快就退出了', 'ok');
      assert.deepEqual([d.lines[0], d.lines.length, d.ok, d.cancel, d.icon], [first, lines, ok, '知道了', false]);
      if (ok !== '提交反馈') continue;
      // The report dialog opens over the page on its usual type (the player
      // picks what happened); close it for the next case.
      await h.page.waitForFunction(() => !$('rep').hidden);
      assert.equal(await run(() => document.querySelector('input[name="rep-kind"]:checked').value), 'hang');
      await run(() => repClose());
      reportsOpened++;
    }
    await until(() => h.backend.calls.some((c) => c.cmd === 'runtime_install'));
    await h.page.waitForFunction(() => $('toast').textContent === '运行库已装好，请再点出击');
    assert.equal(reportsOpened, 2);
    assert.equal(await run(() => $('rep').hidden), true);
    assert.equal(await run(() => $('dlg-overlay').hidden), true);
    assert.deepEqual(h.errors, []);
  });

  it('polls for a new release and drops an answer that arrives during a job', async () => {
    let answerRelease = () => '2026-12-01-r2';
    h.backend.on('game_update_available', () => answerRelease());
    await run(() => gamePoll());
    assert.deepEqual(await run(() => [$('game-upd').hidden, $('game-upd').textContent]), [false, '游戏有新版本 2026-12-01 r2，点出击时自动更新']);
    answerRelease = () => null;
    await run(() => gamePoll());
    assert.equal(await run(() => $('game-upd').hidden), true);
    // A release found while a job starts is dropped; a running game skips the question.
    answerRelease = async () => {
      await h.page.evaluate(() => {
        dlView.busy = 'download';
      });
      return '2026-12-01-r2';
    };
    await run(() => gamePoll());
    assert.equal(await run(() => $('game-upd').hidden), true);
    await run(() => {
      dlView.busy = null;
    });
    h.backend.on('game_is_running', () => true);
    h.backend.calls.length = 0;
    await run(() => gamePoll());
    assert.deepEqual(called(h, ['game_update_available']), []);
  });
});
