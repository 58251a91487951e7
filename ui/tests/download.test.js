// The download page over the scripted backend: its state table, the
// installation with pause and resume, the full check, the move, the
// uninstallation and the copy wizard.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');
const { GAME, mainScripts, openMain, answer, dock, toastText, called } = require('./flows');

after(closeBrowser);

const FIRST = { dir: null, source: null, candidates: [], install_to: '/games/new' };
const INTERRUPTED = { ...FIRST, installing: '/games/new' };

const page = (h) =>
  h.page.evaluate(() => ({
    dir: $('dl-dir').textContent,
    choose: !$('dl-choose').hidden,
    status: !$('dl-status').hidden,
    state: $('dl-state').className + ' ' + $('dl-state').textContent,
    pct: $('dl-pct').textContent,
    sub: $('dl-sub').textContent,
    steps: ['dl-s1', 'dl-s2', 'dl-s3'].map((id) => $(id).className + ' ' + $(id).querySelector('em').textContent).join(', '),
    buttons: ['dl-pause', 'dl-resume', 'dl-update', 'dl-verify', 'dl-uninstall'].filter((id) => !$(id).hidden).map((id) => $(id).textContent),
    chip: $('dl-ver').hidden ? '' : $('dl-ver').textContent,
    err: $('dl-err').hidden ? '' : $('dl-err').textContent,
  }));
const choice = (h) =>
  h.page.evaluate(() => ({
    size: $('dl-opt-size').textContent,
    dl: !$('dl-opt-dl').disabled,
    space: $('dl-space').textContent,
    src: $('dl-opt-src').textContent,
    copy: $('dl-opt-copy').textContent,
  }));

describe('download page', () => {
  let h;
  before(async () => {
    h = await openMain({}, { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  const holder = () => {
    const d = {};
    d.promise = new Promise((ok, fail) => Object.assign(d, { ok, fail }));
    return d;
  };
  // The page as the backend describes it, shown afresh.
  const shows = async (dirInfo, check, scripts = {}) => {
    h.backend.on('game_dir_info', () => dirInfo);
    for (const [cmd, fn] of Object.entries(scripts)) h.backend.on(cmd, fn);
    await run(
      ([g, c]) => {
        mainView.gameDir = g;
        mainView.lastCheck = c;
        setTab('dl');
      },
      [dirInfo, check],
    );
    await h.page.waitForFunction(() => !mainView.syncing);
    await until(() => true, 50);
    return page(h);
  };
  beforeEach(async () => {
    await run(() => {
      dialogClose();
      show('toast', false);
      mainView.syncing = false;
      dlView.busy = null;
      show('copy', false);
    });
    h.backend.on('game_release', () => '2026-11-06-r1');
    h.backend.on('check_game', () => ({ need_files: 0, need_bytes: 0 }));
    h.backend.on('runtime_check', () => null);
    h.backend.calls.length = 0;
  });

  it('renders each state of the table', async () => {
    const info = (o) => () => ({ target: '/games/new', available: true, release: '2026-11-06-r1', total_bytes: 4e9, remaining_bytes: 4e9, need_bytes: 4e9, free_bytes: 9e10, resuming: false, problem: null, ...o });
    const cases = [
      [
        'installed',
        GAME,
        { need_files: 0, need_bytes: 0 },
        {},
        { status: true, choose: false, state: 'dl-state 已安装', pct: '100%', sub: '位于 /games/calderine', steps: 's-ok 完成, s-ok 完成, s-ok 完成', buttons: ['校验文件', '卸载'], chip: '版本 2026-11-06 r1', err: '' },
      ],
      [
        'update available',
        GAME,
        { need_files: 3, need_bytes: 2e9, release: '2026-12-01-r2' },
        { game_release: () => Promise.reject('io: gone') },
        { status: true, choose: false, state: 'dl-state on 有更新', pct: '—', sub: '需要下载 2.00 GB（3 个文件） · 新版本 2026-12-01 r2', steps: 's-ok 完成, s-wait 等待, s-wait 等待', buttons: ['更新游戏', '校验文件', '卸载'], chip: '', err: '' },
      ],
      [
        'interrupted',
        INTERRUPTED,
        null,
        { install_info: info({ remaining_bytes: 3e9, problem: 'NO_SPACE: 磁盘空间不够' }) },
        { status: true, choose: false, state: 'dl-state 已暂停', pct: '25%', sub: '1000.0 MB / 4.00 GB', steps: 's-ok 完成, s-pause 已暂停, s-wait 等待', buttons: ['继续下载', '卸载'], chip: '版本 2026-11-06 r1', err: '磁盘空间不够' },
      ],
      ['first installation', FIRST, null, { install_info: info({}) }, { status: false, choose: true, buttons: [], chip: '版本 2026-11-06 r1', err: '' }],
      ['install info failed', FIRST, null, { install_info: () => Promise.reject('network: down') }, { status: false, choose: true, buttons: [], chip: '', err: '网络连接失败，请检查网络后重试' }],
    ];
    for (const [name, dirInfo, check, scripts, want] of cases) {
      const got = await shows(dirInfo, check, scripts);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, name + ' ' + k);
    }
    // The choice box's options.
    const choices = [
      [{ ...FIRST, copy_from: '/old/game' }, info({ total_bytes: 25.34e9, need_bytes: 27e9, free_bytes: null }), { size: '约 25.3 GB', dl: true, space: '需要 27.00 GB · 可用 未知', src: '已检测到：/old/game', copy: '复制' }],
      // The option's size is in GB with one decimal, whatever its size; the
      // space line beside it follows the page's size rule.
      [FIRST, info({ total_bytes: 28e6, need_bytes: 2.18e9, free_bytes: 9.5e8 }), { size: '约 0.0 GB', dl: true, space: '需要 2.18 GB · 可用 950.0 MB', src: '未检测到已安装的游戏', copy: '选择游戏文件夹…' }],
      [FIRST, info({ available: false }), { size: '暂未开放', dl: false, space: '', src: '未检测到已安装的游戏', copy: '选择游戏文件夹…' }],
      [FIRST, () => Promise.reject('network: down'), { size: '暂未开放', dl: false, space: '', src: '未检测到已安装的游戏', copy: '选择游戏文件夹…' }],
    ];
    for (const [dirInfo, installInfo, want] of choices) {
      await shows(dirInfo, null, { install_info: installInfo });
      assert.deepEqual(await choice(h), want);
    }
    // A running check shows only its stop button.
    await run((g) => {
      mainView.gameDir = g;
      mainView.syncing = true;
      refreshDl();
    }, GAME);
    await until(() => true, 50);
    const checking = await page(h);
    assert.deepEqual([checking.state, checking.buttons], ['dl-state on 正在检查文件', ['停止']]);
    await run(() => {
      mainView.syncing = false;
    });
  });

  it('installs with progress, pauses into the interrupted state and resumes to the end', async () => {
    await shows(FIRST, null, { install_info: () => ({ available: true, total_bytes: 4e9, remaining_bytes: 4e9, need_bytes: 4e9, free_bytes: 9e10, problem: null }) });
    let job = holder();
    h.backend.on('start_download', () => job.promise);
    h.backend.on('pause_download', () => null);
    await h.page.click('#dl-opt-dl');
    assert.deepEqual(await dock(h), { go: '正在安装', disabled: true, foot: '还没有安装游戏，请先在「下载」页安装游戏', err: '' });
    const p0 = await page(h);
    assert.deepEqual([p0.state, p0.buttons, p0.status], ['dl-state on 正在准备', ['暂停'], true]);
    await h.emit('dl-progress', { phase: 'verify', checked: 5, check_total: 20, check_bytes: 1e6, check_bytes_total: 4e6 });
    let p = await page(h);
    // The installation's bar is the game's share on disk, not the check's.
    assert.deepEqual([p.state, p.pct, p.sub, p.buttons], ['dl-state on 正在检查文件', '0%', '5 / 20 个文件 · 1.0 MB / 4.0 MB', ['停止']]);
    await h.emit('dl-progress', { phase: 'download', done: 1e9, total: 4e9, bps: 5e6, eta_secs: 600 });
    p = await page(h);
    assert.deepEqual([p.state, p.pct, p.sub, p.steps, p.buttons], ['dl-state on 正在下载', '25%', '1000.0 MB / 4.00 GB · 5.0 MB/s · 剩余约 10 分钟', 's-ok 完成, s-run 进行中, s-wait 等待', ['暂停']]);
    // A "progress" event is not the download's.
    await h.emit('progress', { phase: 'done' });
    assert.equal((await page(h)).pct, '25%');

    await h.page.click('#dl-pause');
    assert.deepEqual(await run(() => [$('dl-pause').disabled, $('dl-state').textContent]), [true, '正在暂停…']);
    await h.emit('dl-progress', { phase: 'download', done: 1.1e9, total: 4e9, bps: 0, eta_secs: null });
    assert.equal((await page(h)).state, 'dl-state on 正在暂停…');
    await h.page.clock.runFor(1400);
    assert.equal(await run(() => $('dl-pause').disabled), true);
    await h.page.clock.runFor(100);
    assert.equal(await run(() => $('dl-pause').disabled), false);
    h.backend.on('game_dir_info', () => INTERRUPTED);
    job.fail('CANCELLED');
    await h.page.waitForFunction(() => dlView.busy === null && !$('dl-resume').hidden);
    p = await page(h);
    // What the pause cut off is fetched again, but the bar does not go back.
    assert.deepEqual([p.state, p.pct, p.err, p.buttons], ['dl-state 已暂停', '27%', '', ['继续下载', '卸载']]);
    assert.deepEqual(await dock(h), { go: '继续安装', disabled: false, foot: '游戏还没装完，请到「下载」页继续', err: '' });

    // A failure shows its message; the resumed installation ends installed.
    job = holder();
    await h.page.click('#dl-resume');
    job.fail('network: 2 files failed, 1 still bad after download');
    await h.page.waitForFunction(() => dlView.busy === null && !$('dl-err').hidden);
    assert.equal((await page(h)).err, '网络连接失败，请检查网络后重试');
    job = holder();
    h.backend.calls.length = 0;
    await h.page.click('#dl-resume');
    await h.emit('dl-progress', { phase: 'done' });
    assert.deepEqual([(await page(h)).state, (await page(h)).pct], ['dl-state on 已完成', '100%']);
    h.backend.on('game_dir_info', () => GAME);
    job.ok('/games/new');
    await h.page.waitForFunction(() => $('toast').textContent === '游戏已安装好');
    await until(() => h.backend.calls.some((c) => c.cmd === 'runtime_check'));
    await h.page.waitForFunction(() => !mainView.syncing && $('dl-state').textContent === '已安装');
    // The quick check and the runtime gate run side by side.
    assert.deepEqual(called(h, ['start_download', 'check_game', 'runtime_check']).sort(), ['check_game', 'runtime_check', 'start_download']);
    assert.deepEqual(h.errors, []);
  });

  it('never shows fewer bytes or a lower share within one installation, across a pause and its resume', async () => {
    // As the engine reports a pause: the parts it cut off are taken back
    // (8.2 → 6.6 → 3.4 MB), the paused folder holds 4.3 MB, and the resumed
    // download starts from there and fetches the cut-off parts again.
    const GAME_BYTES = 27e6;
    let remaining = GAME_BYTES;
    await shows(FIRST, null, { install_info: () => ({ available: true, total_bytes: GAME_BYTES, remaining_bytes: remaining, need_bytes: GAME_BYTES, free_bytes: 9e10, problem: null }) });
    let job = holder();
    h.backend.on('start_download', () => job.promise);
    h.backend.on('pause_download', () => null);
    const seen = [];
    const look = async () => {
      const p = await page(h);
      seen.push([p.pct, p.sub.split(' · ')[0]]);
      return seen.at(-1);
    };
    const download = (done) => h.emit('dl-progress', { phase: 'download', done, total: GAME_BYTES, bps: 0, eta_secs: null });
    await h.page.click('#dl-opt-dl');
    await download(8.2e6);
    assert.deepEqual(await look(), ['30%', '8.2 MB / 27.0 MB']);
    await h.page.click('#dl-pause');
    await h.page.clock.runFor(1500);
    for (const done of [6.6e6, 3.4e6]) {
      await download(done);
      await look();
    }
    remaining = GAME_BYTES - 4.3e6;
    h.backend.on('game_dir_info', () => INTERRUPTED);
    job.fail('CANCELLED');
    await h.page.waitForFunction(() => dlView.busy === null && !$('dl-resume').hidden);
    assert.deepEqual(await look(), ['30%', '8.2 MB / 27.0 MB']);

    job = holder();
    await h.page.click('#dl-resume');
    await h.emit('dl-progress', { phase: 'verify', checked: 1, check_total: 5, check_bytes: 0, check_bytes_total: 0 });
    assert.equal((await page(h)).pct, '30%');
    for (const done of [4.3e6, 7e6]) {
      await download(done);
      await look();
    }
    await download(9e6);
    assert.deepEqual(await look(), ['33%', '9.0 MB / 27.0 MB']);
    // Every view in between held the count and the share the pause had reached.
    for (const shown of seen.slice(1, -1)) assert.deepEqual(shown, ['30%', '8.2 MB / 27.0 MB'], JSON.stringify(seen));
    job.fail('CANCELLED');
    await h.page.waitForFunction(() => dlView.busy === null);
    assert.deepEqual(h.errors, []);
  });

  it('runs the full check: stopped, paused, failed and done', async () => {
    await shows(GAME, { need_files: 0, need_bytes: 0 });
    h.backend.on('pause_download', () => null);
    const cases = [
      ['stop', 'CANCELLED', '已停止检查', ''],
      ['pause', 'CANCELLED', '已暂停', ''],
      [null, 'launch: 2 files failed, 1 still bad after download', '', '部分文件下载失败，请检查网络后重试'],
      [null, null, '校验完成', ''],
    ];
    for (const [press, failure, toastWant, err] of cases) {
      const job = holder();
      h.backend.on('sync_game', () => job.promise);
      await run(() => show('toast', false));
      await h.page.click('#dl-verify');
      assert.deepEqual((await page(h)).buttons, ['停止']);
      assert.deepEqual(await run(() => [$('go').textContent, $('go').disabled]), ['校验中', true]);
      if (press === 'pause') await h.emit('progress', { phase: 'download', done: 1, total: 4 });
      if (press) {
        await h.page.click('#dl-pause');
        assert.equal(await run(() => $('dl-state').textContent), press === 'stop' ? '正在停止…' : '正在暂停…');
        await h.page.clock.runFor(1500);
      }
      if (failure) job.fail(failure);
      else job.ok(null);
      await h.page.waitForFunction(() => dlView.busy === null && !mainView.syncing && $('go').textContent === '出击');
      await until(() => true, 50);
      assert.equal(await toastText(h), toastWant);
      assert.equal((await page(h)).err, err);
    }
    assert.deepEqual(
      h.backend.calls.filter((c) => c.cmd === 'sync_game').map((c) => c.args),
      [{ full: true }, { full: true }, { full: true }, { full: true }],
    );
  });

  it('shows no finished state before the full check and the quick check after it have answered', async () => {
    await shows(GAME, { need_files: 0, need_bytes: 0 });
    const job = holder();
    const quick = holder();
    h.backend.on('sync_game', () => job.promise);
    h.backend.on('check_game', () => quick.promise);
    // Every state the page shows, in order.
    await run(() => {
      window.__states = [];
      window.__stateWatch = new MutationObserver(() => {
        const s = $('dl-state').textContent;
        if (window.__states.at(-1) !== s) window.__states.push(s);
      });
      window.__stateWatch.observe($('dl-state'), { childList: true, characterData: true, subtree: true });
    });
    await h.page.click('#dl-verify');
    // A download cut off half way, then the closing event the backend sends
    // whenever the synchronisation returned its report, failed files or not.
    await h.emit('progress', { phase: 'download', done: 3e6, total: 6e6 });
    const cut = await page(h);
    await h.emit('progress', { phase: 'done' });
    const closing = await page(h);
    assert.equal(closing.state, 'dl-state on 正在收尾');
    assert.deepEqual([closing.pct, closing.steps, closing.buttons], [cut.pct, cut.steps, cut.buttons]);
    job.fail('launch: 1 files failed, 1 still bad after download');
    await h.page.waitForFunction(() => mainView.syncing);
    quick.ok({ need_files: 1, need_bytes: 6e6 });
    await h.page.waitForFunction(() => dlView.busy === null && !mainView.syncing && !$('dl-err').hidden);
    const after = await page(h);
    assert.deepEqual([after.state, after.err], ['dl-state on 有更新', '部分文件下载失败，请检查网络后重试']);
    const states = await run(() => {
      window.__stateWatch.disconnect();
      return window.__states;
    });
    assert.deepEqual(states, ['正在检查文件', '正在下载', '正在收尾', '正在检查文件', '有更新']);
  });

  it('moves on one drive and across drives', async () => {
    await shows(GAME, { need_files: 0, need_bytes: 0 });
    const plan = { from: '/games/calderine', to: '/mnt/b/Calderine', same_drive: false, need_bytes: 2e9, free_bytes: null, problem: null };
    h.backend.on('cancel_copy', () => null);
    // Same drive: no size line, no percentage, no cancel button.
    let job = holder();
    h.backend.on('pick_move_target', () => ({ ...plan, same_drive: true }));
    h.backend.on('move_game', () => job.promise);
    await h.page.click('#dl-move');
    let d = await answer(h, '移动游戏', 'ok');
    assert.deepEqual([d.lines, d.size, d.ok, d.cancel], [['从：/games/calderine', '到：/mnt/b/Calderine'], '', '开始移动', '取消']);
    let p = await page(h);
    assert.deepEqual([p.state, p.pct, p.buttons], ['dl-state on 正在移动', '—', []]);
    assert.deepEqual(await run(() => [$('go').textContent, $('dl-move').disabled]), ['正在移动游戏', true]);
    job.ok('copied_old_left');
    await h.page.waitForFunction(() => dlView.busy === null && !mainView.syncing);
    assert.equal(await toastText(h), '已移动，旧目录没能删除，可以手动删除');

    // Another drive: the size line, progress, and a cancel.
    job = holder();
    h.backend.on('pick_move_target', () => plan);
    await h.page.click('#dl-move');
    d = await answer(h, '移动游戏', 'ok');
    assert.equal(d.size, '需要空间 <b>2.00 GB</b>，目标盘可用 未知');
    p = await page(h);
    assert.deepEqual([p.pct, p.buttons], ['0%', ['取消移动']]);
    await h.emit('copy-progress', { copied: 5e8, total: 2e9, files_done: 1, files_total: 4, file: 'a.pak', bytes_per_sec: 1e8, eta_secs: 15 });
    p = await page(h);
    assert.deepEqual([p.pct, p.sub], ['25%', '500.0 MB / 2.00 GB · 100.0 MB/s · 剩余约 15 秒']);
    await h.page.click('#dl-pause');
    assert.equal(await run(() => $('dl-pause').disabled), true);
    await h.page.clock.runFor(1500);
    job.fail('CANCELLED: 已取消');
    await h.page.waitForFunction(() => dlView.busy === null && !mainView.syncing && !$('dl-err').hidden);
    assert.equal((await page(h)).err, '已取消移动');

    // A plan with a problem, a cancelled picker and a refused confirmation move nothing.
    h.backend.on('pick_move_target', () => ({ ...plan, problem: 'TARGET_NESTED: 不能移动到游戏目录里面' }));
    await h.page.click('#dl-move');
    await h.page.waitForFunction(() => !$('dl-err').hidden);
    assert.equal((await page(h)).err, '不能移动到游戏目录里面');
    h.backend.on('pick_move_target', () => plan);
    await h.page.click('#dl-move');
    await answer(h, '移动游戏', 'cancel');
    assert.deepEqual(called(h, ['move_game', 'cancel_copy']), ['move_game', 'move_game', 'cancel_copy']);
  });

  it('changes the place of a first installation: cancelled, refused, a new folder, a folder with the game', async () => {
    await shows(FIRST, null, { install_info: () => ({ available: true, total_bytes: 4e9, need_bytes: 4e9, free_bytes: 9e10 }) });
    assert.equal((await page(h)).dir, '/games/new');
    const pick = async (answerFn) => {
      h.backend.on('pick_install_parent', answerFn);
      h.backend.calls.length = 0;
      await run(() => show('toast', false));
      await h.page.click('#dl-move');
      await until(() => called(h, ['pick_install_parent']).length === 1);
    };
    // A cancelled picker changes nothing; the refusal after it shows on the line.
    await pick(() => null);
    await pick(() => Promise.reject('FORBIDDEN_DIR: 不能装在系统文件夹里'));
    await h.page.waitForFunction(() => !$('dl-err').hidden);
    assert.deepEqual([(await page(h)).dir, (await page(h)).err, await toastText(h)], ['/games/new', '不能装在系统文件夹里', '']);
    // A new, empty place becomes the installation folder.
    await pick(() => ({ ...FIRST, install_to: '/mnt/big/Calderine-CN' }));
    await h.page.waitForFunction(() => $('dl-dir').textContent === '/mnt/big/Calderine-CN' && $('dl-err').hidden);
    assert.equal(await toastText(h), '');
    // A place that holds the game is taken as it is and checked.
    await pick(() => GAME);
    await h.page.waitForFunction(() => $('dl-dir').textContent === '/games/calderine' && !mainView.syncing);
    assert.equal(await toastText(h), '已改用这个位置的游戏');
    await until(() => called(h, ['check_game']).length === 1);
    assert.deepEqual(called(h, ['pick_install_parent', 'move_game', 'pick_move_target']), ['pick_install_parent']);
  });

  it('uninstalls, keeps a failure on the line after the refresh, and tells of a cancel', async () => {
    h.backend.on('uninstall_info', () => ({ dir: '/games/calderine', bytes: 3e9 }));
    const cases = [
      [() => Promise.reject('GAME_RUNNING: 请先关闭游戏再卸载'), '', '请先关闭游戏再卸载'],
      [() => Promise.reject('CANCELLED'), '已取消卸载', ''],
      [() => FIRST, '已卸载', ''],
    ];
    for (const [result, toastWant, err] of cases) {
      await shows(GAME, { need_files: 0, need_bytes: 0 }, { uninstall_game: result, install_info: () => ({ available: true, total_bytes: 1, remaining_bytes: 1 }) });
      await run(() => show('toast', false));
      await h.page.click('#dl-uninstall');
      const d = await answer(h, '卸载游戏', 'ok');
      assert.deepEqual([d.lines, d.ok, d.cancel, d.icon], [['将删除 /games/calderine（3.00 GB），删除后无法恢复'], '确认卸载', '取消', false]);
      await until(() => true, 100);
      await h.page.waitForFunction(() => !dlView.uninstallBusy);
      assert.equal(await toastText(h), toastWant);
      assert.equal((await page(h)).err, err);
    }
    assert.deepEqual(await run(() => [mainView.gameDir.dir, mainView.lastCheck, !$('dl-choose').hidden]), [null, null, true]);
    // Cancel in the dialog uninstalls nothing.
    await shows(GAME, null);
    h.backend.calls.length = 0;
    await h.page.click('#dl-uninstall');
    await answer(h, '卸载游戏', 'cancel');
    assert.deepEqual(called(h, ['uninstall_game']), []);
  });

  it('says what to do when the game folder cannot be opened', async () => {
    const cases = [
      [() => null, ''],
      [() => Promise.reject('NO_OPENER: Failed to find default application for content type ‘inode/directory’'), '电脑上没有能打开文件夹的程序：请安装一个文件管理器，或自己打开游戏文件夹'],
      [() => Promise.reject('No such file or directory'), '游戏文件夹打不开，它可能已被移动或删除：请在「下载」页重新选择游戏文件夹'],
    ];
    for (const [result, toastWant] of cases) {
      await shows(GAME, { need_files: 0, need_bytes: 0 }, { open_game_dir: result });
      await run(() => show('toast', false));
      await h.page.click('#dl-open');
      await until(() => h.backend.calls.some((c) => c.cmd === 'open_game_dir'));
      await until(() => true, 100);
      assert.equal(await toastText(h), toastWant);
      h.backend.calls.length = 0;
    }
  });
});

describe('copy wizard', () => {
  let h;
  before(async () => {
    h = await openPage(new MockBackend(mainScripts({ game_dir_info: () => ({ ...FIRST, copy_from: '/old/game', copy_to: '/games/new' }) })), { clock: true });
    await h.page.waitForFunction(() => app.tab === 'dl');
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  const wizard = () =>
    run(() => ({
      src: $('cp-src').textContent,
      dst: $('cp-dst').textContent,
      sizes: [$('cp-total').textContent, $('cp-need').textContent, $('cp-free').textContent],
      note: $('cp-note').textContent,
      err: $('cp-err').hidden ? '' : $('cp-err').textContent,
      start: $('cp-start').textContent + ($('cp-start').disabled ? ' (off)' : ''),
      cancel: $('cp-cancel').textContent,
      recheck: $('cp-start').dataset.recheck === '1',
    }));
  const PLAN = { source: '/old/game', target: '/games/new', total_bytes: 3e9, need_bytes: 5.2e9, free_bytes: 9e10, resuming: false, problem: null };
  const open = async (planFn) => {
    h.backend.on('copy_plan', planFn);
    await run(() => {
      show('copy', false);
      mainView.gameDir = { dir: null, candidates: [], install_to: '/games/new', copy_from: '/old/game', copy_to: '/games/new' };
      refreshDl();
    });
    await h.page.click('#dl-opt-copy');
    await h.page.waitForFunction(() => !$('copy').hidden);
    await until(() => true, 50);
    return wizard();
  };

  it('shows each plan: ready, resuming, a running game, no space, an unreadable source', async () => {
    const cases = [
      [() => PLAN, { sizes: ['3.00 GB', '5.20 GB', '90.00 GB'], note: '', err: '', start: '开始复制', recheck: false }],
      [() => ({ ...PLAN, resuming: true, free_bytes: null }), { sizes: ['3.00 GB', '5.20 GB', '未知'], note: '将继续上次的复制', start: '开始复制' }],
      [() => ({ ...PLAN, problem: 'GAME_RUNNING: 请先关闭游戏' }), { err: '请先关闭游戏', start: '重新检查', recheck: true }],
      [() => ({ ...PLAN, problem: 'NO_SPACE: 空间不够，请换一个位置' }), { err: '空间不够，请换一个位置', start: '开始复制 (off)', recheck: false }],
      [() => Promise.reject('io: permission denied'), { err: '读取游戏文件夹失败，请点「更换…」选择游戏所在的文件夹', start: '开始复制 (off)' }],
      [() => Promise.reject('TARGET_FOREIGN: 这个文件夹里有别的文件'), { err: '这个文件夹里有别的文件', start: '开始复制 (off)' }],
    ];
    for (const [planFn, want] of cases) {
      const got = await open(planFn);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, k + ' ' + JSON.stringify(want));
    }
    // "重新检查" plans again instead of copying.
    await open(() => ({ ...PLAN, problem: 'GAME_RUNNING: 请先关闭游戏' }));
    h.backend.on('copy_plan', () => PLAN);
    h.backend.calls.length = 0;
    await h.page.click('#cp-start');
    await h.page.waitForFunction(() => $('cp-start').textContent === '开始复制' && !$('cp-start').disabled);
    assert.deepEqual(called(h, ['copy_plan', 'start_copy']), ['copy_plan']);
    await h.page.click('#cp-cancel');
    assert.equal(await run(() => $('copy').hidden), true);
  });

  it('takes a new target from the picker, keeps it on a cancel, and shows a refusal', async () => {
    await open(() => PLAN);
    h.backend.on('copy_plan', ({ target }) => ({ ...PLAN, target: target === null ? PLAN.target : target }));
    h.backend.on('pick_copy_target', () => '/mnt/big/Calderine-CN');
    h.backend.calls.length = 0;
    await h.page.click('#cp-change');
    await h.page.waitForFunction(() => $('cp-dst').textContent === '/mnt/big/Calderine-CN' && !$('cp-start').disabled);
    assert.deepEqual(h.backend.calls.find((c) => c.cmd === 'copy_plan').args, { target: '/mnt/big/Calderine-CN' });
    // A cancelled picker plans nothing; a failed one says why.
    h.backend.calls.length = 0;
    h.backend.on('pick_copy_target', () => null);
    await h.page.click('#cp-change');
    h.backend.on('pick_copy_target', () => Promise.reject('TARGET_NESTED: 不能复制到游戏文件夹里面'));
    await h.page.click('#cp-change');
    await h.page.waitForFunction(() => !$('cp-err').hidden);
    assert.deepEqual(await wizard(), { ...(await wizard()), dst: '/mnt/big/Calderine-CN', err: '不能复制到游戏文件夹里面', start: '开始复制' });
    assert.deepEqual(called(h, ['pick_copy_target', 'copy_plan']), ['pick_copy_target', 'pick_copy_target']);
    // The copy goes to the chosen target.
    h.backend.on('start_copy', () => Promise.reject('CANCELLED: 已取消'));
    await h.page.click('#cp-start');
    await h.page.waitForFunction(() => !copyView.busy && $('cp-start').textContent === '重试');
    assert.deepEqual(h.backend.calls.find((c) => c.cmd === 'start_copy').args, { target: '/mnt/big/Calderine-CN' });
    await h.page.click('#cp-cancel');
  });

  it('shows a file that failed to copy with the backend\'s error whole, inside the wizard', async () => {
    await open(() => PLAN);
    const file = 'MarrowgateGame/Content/Paks/pakchunk0-WindowsClient.pak';
    const message = '复制 ' + file + ' 失败：io: No space left on device (/home/player/.local/share/Games/Calderine-CN/' + file + '.quillane-part)';
    h.backend.on('start_copy', () => Promise.reject('COPY_FAILED: ' + message));
    await h.page.click('#cp-start');
    await h.page.waitForFunction(() => !copyView.busy && $('cp-start').textContent === '重试');
    assert.deepEqual(await wizard(), { ...(await wizard()), err: message, start: '重试', cancel: '关闭' });
    const overflow = await run(() => ['cp-err', 'copy'].map((id) => $(id).scrollWidth - $(id).clientWidth));
    assert.deepEqual(overflow, [0, 0]);
    await h.page.click('#cp-cancel');
  });

  it('copies with progress, fails into a retry, and ends with the synchronisation', async () => {
    await open(() => PLAN);
    let job = { ok: null };
    const nextJob = () => new Promise((ok, fail) => (job = { ok, fail }));
    h.backend.on('start_copy', nextJob);
    h.backend.on('cancel_copy', () => null);
    await h.page.click('#cp-start');
    assert.deepEqual(await wizard(), { ...(await wizard()), start: '开始复制 (off)', cancel: '取消复制' });
    const etas = [
      [89, '1.50 GB / 3.00 GB · 100.0 MB/s · 剩余约 89 秒 · 2/10 个文件'],
      [90, '1.50 GB / 3.00 GB · 100.0 MB/s · 剩余约 2 分钟 · 2/10 个文件'],
      [null, '1.50 GB / 3.00 GB · 100.0 MB/s · 2/10 个文件'],
    ];
    for (const [eta, sub] of etas) {
      await h.emit('copy-progress', { copied: 1.5e9, total: 3e9, files_done: 2, files_total: 10, file: 'Paks/a.pak', bytes_per_sec: 1e8, eta_secs: eta });
      assert.deepEqual(await run(() => [$('cp-pct').textContent, $('cp-sub').textContent, $('cp-file').textContent]), ['50%', sub, 'Paks/a.pak']);
    }
    await h.page.click('#cp-cancel');
    assert.equal(await run(() => $('cp-cancel').disabled), true);
    await h.page.clock.runFor(1500);
    job.fail('CANCELLED: 已取消');
    await h.page.waitForFunction(() => !copyView.busy);
    assert.deepEqual(await wizard(), { ...(await wizard()), err: '已取消复制', start: '重试', cancel: '关闭' });
    assert.equal(await run(() => $('cp-prog').hidden), true);

    // The retry continues; success closes the wizard and synchronises.
    h.backend.on('game_dir_info', () => ({ ...GAME, dir: '/games/new' }));
    h.backend.on('sync_game', () => null);
    h.backend.calls.length = 0;
    await h.page.click('#cp-start');
    job.ok(null);
    await h.page.waitForFunction(() => $('copy').hidden && $('toast').textContent === '游戏文件已准备好');
    await until(() => h.backend.calls.some((c) => c.cmd === 'sync_game'));
    assert.deepEqual(h.backend.calls.find((c) => c.cmd === 'start_copy').args, { target: '/games/new' });
    assert.deepEqual(h.errors, []);
  });
});
