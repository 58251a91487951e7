// Server status, service notice, news and the relay warning over the
// scripted backend; the polling and countdown timers on the page's fake clock.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');

after(closeBrowser);

const mainBackend = (scripts = {}) =>
  new MockBackend({
    restore_session: () => ({ user: { username: 'p', nickname: '玩家', avatar_url: null } }),
    net_status: () => ({ ok: true, players_online: 42, rtt_ms: 30, service: null }),
    game_is_running: () => false,
    game_dir_info: () => ({ dir: '/games/calderine', source: 'saved', candidates: [] }),
    check_game: () => ({ need_files: 0, need_bytes: 0, release: '2026-11-15-r1' }),
    news: () => ({ news: [], links: {} }),
    relay_check: () => ({ tcp_443: 30, tcp_80: 40, tcp_8080: 35 }),
    open_link: () => null,
    ...scripts,
  });

describe('status polling', () => {
  it('keeps exactly one chain: two polls a minute, also after logout and login again', async () => {
    const h = await openPage(mainBackend(), { clock: true });
    try {
      const settled = () => h.page.waitForFunction(() => serviceView.statusTimer !== null, null, { polling: 10 });
      const polls = () => h.backend.calls.filter((c) => c.cmd === 'net_status').length;
      // Each poll finishes (both awaited answers) before the clock moves on.
      const minute = async () => {
        const start = polls();
        for (let i = 0; i < 6; i++) {
          await h.page.clock.runFor(10000);
          await settled();
        }
        return polls() - start;
      };
      await settled();
      assert.equal(await minute(), 2);
      await h.page.evaluate(() => {
        enterLogin();
        enterMain(null);
        enterLogin();
        enterMain({ username: 'p' });
      });
      await settled();
      assert.equal(await minute(), 2);
      // A running game slows the chain to one poll in two minutes.
      h.backend.on('game_is_running', () => true);
      await h.page.evaluate(() => pollStatus());
      await settled();
      assert.equal(await minute(), 0);
      assert.equal(await minute(), 1);
      assert.deepEqual(await h.page.evaluate(() => [$('st-text').textContent, $('st-online').textContent]), ['服务器正常', '42 人在线']);
    } finally {
      await h.close();
    }
  });
});

describe('a return to the window', () => {
  it('polls the status at once, checks the relay only after 10 min and the launcher update only after 5 min', async () => {
    const h = await openPage(mainBackend({ check_update: () => null, game_update_available: () => null }), { clock: true });
    try {
      const ASKED = ['net_status', 'relay_check', 'check_update'];
      const count = (cmd) => h.backend.calls.filter((c) => c.cmd === cmd).length;
      const settled = () => h.page.waitForFunction(() => serviceView.statusTimer !== null && !mainView.syncing, null, { polling: 10 });
      // The window is hidden and shown again as the webview reports it.
      await h.page.evaluate(() => {
        let hidden = false;
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
        window.__setHidden = (v) => {
          hidden = v;
          document.dispatchEvent(new Event('visibilitychange'));
        };
      });
      await settled();
      // Away for `ms` (during which the launcher's own 10-minute update check
      // runs `ticks` times), then back: what the return itself asked for.
      const back = async (ms, ticks = 0) => {
        await h.page.evaluate(() => window.__setHidden(true));
        const updates = count('check_update');
        await h.page.clock.runFor(ms);
        await until(() => count('check_update') === updates + ticks);
        await settled();
        const before = ASKED.map(count);
        await h.page.evaluate(() => window.__setHidden(false));
        await settled();
        return ASKED.map((cmd, i) => count(cmd) - before[i]);
      };
      // The page shows an hour after its start; the relay was last checked
      // when the main view opened. The periodic update check at the hour ran
      // unless the quick check still held the page then, so the update check
      // may be due too; after this return it was checked at the hour either way.
      assert.deepEqual((await back(0)).slice(0, 2), [1, 1]);
      assert.deepEqual(await back(4 * 60000), [1, 0, 0]);
      assert.deepEqual(await back(60000), [1, 0, 1]);
      assert.deepEqual(await back(4 * 60000 + 59000), [1, 0, 0]);
      // Ten minutes after the last relay check, and just after the periodic update check.
      assert.deepEqual(await back(1000, 1), [1, 1, 0]);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('status, banner, news and relay on one page', () => {
  let h;
  before(async () => {
    h = await openPage(mainBackend(), { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  it('formats the countdown', async () => {
    const cases = [
      [59, '0:59'],
      [61, '1:01'],
      [3600, '1:00:00'],
      [86400, '1 天 0:00:00'],
      [90061, '1 天 1:01:01'],
      [-5, '0:00'],
    ];
    assert.deepEqual(await run((c) => c.map(([s]) => fmtCountdown(s)), cases), cases.map((c) => c[1]));
  });

  it('shows the banner title by its rule and counts down on the server clock', async () => {
    const cases = [
      [{ state: 'maintenance', title: '维护', message: '维护中，预计 18:00 结束' }, ''],
      [{ state: 'maintenance', title: '维护', message: '今晚停机' }, '维护'],
      [{ state: 'closed', title: '', message: '' }, '服务器暂时不可用'],
      [{ state: 'beta', title: '内测', message: '' }, '内测'],
    ];
    for (const [s, bold] of cases) {
      const got = await run((x) => {
        renderSvc(x);
        return [$('svc').hidden, $('svc').className, $('svc-title').textContent, $('svc-title').hidden, $('svc-msg').textContent];
      }, s);
      assert.deepEqual(got, [false, 'svc s-' + s.state, bold, bold === '', s.message], JSON.stringify(s));
    }
    // The server's clock runs an hour ahead of the local one.
    const now = await run(() => Date.now());
    const serverNow = now + 3600000;
    await run((x) => renderSvc(x), { state: 'notice', title: '维护预告', starts_at: serverNow + 61000, server_time: serverNow });
    assert.equal(await run(() => $('svc-cd').textContent), '1:01 后开始');
    await h.page.clock.runFor(1000);
    assert.equal(await run(() => $('svc-cd').textContent), '1:00 后开始');
    await h.page.clock.runFor(60000);
    assert.deepEqual(await run(() => [$('svc-cd').textContent, serviceView.countdownTimer]), ['', null]);
    await run((x) => renderSvc(x), { state: 'prelaunch', ends_at: serverNow + 86400000, server_time: serverNow });
    assert.equal(await run(() => $('svc-cd').textContent), '1 天 0:00:00 后开服');
    await run((x) => renderSvc(x), { state: 'notice', starts_at: serverNow - 1000, server_time: serverNow });
    assert.equal(await run(() => $('svc-cd').textContent), '');
  });

  it('lets allow_play false block the play button, also without a banner', async () => {
    await run(() => setGo('出击'));
    const state = () => run(() => [$('svc').hidden, document.body.classList.contains('has-svc'), svcBlocked(), $('go').disabled]);
    await run(() => renderSvc({ state: 'open', allow_play: false }));
    assert.deepEqual(await state(), [true, false, true, true]);
    await run(() => renderSvc(null));
    assert.deepEqual(await state(), [true, false, false, false]);
    // A failed status request holds no state: unknown status, play allowed.
    h.backend.on('net_status', () => {
      throw 'network: down';
    });
    await run(() => renderSvc({ state: 'maintenance', allow_play: false }));
    await run(() => pollStatus());
    await h.page.waitForFunction(() => $('st-text').textContent === '状态未知');
    assert.deepEqual(await state(), [true, false, false, false]);
  });

  it('renders news tabs, at most four rows, and opens only web links', async () => {
    const feed = {
      news: [
        ...Array.from({ length: 6 }, (_, i) => ({ tab: '公告', title: '公告 ' + i, date: '11-0' + i, url: 'https://x.test/' + i })),
        { tab: '更新日志', title: '新版本', date: '', url: 'ftp://x.test/a' },
        { tab: '活动', title: '<b>活动</b>', url: 'javascript:alert(1)' },
        { title: 42 },
        null,
        'text',
      ],
      links: { kook: 'https://kook.test/invite', tournament: 'ftp://x', live: 7, site: 'http://site.test' },
    };
    await run((f) => renderNews(f), feed);
    const shown = () =>
      run(() => ({
        tabs: [...document.querySelectorAll('.news-tabs .nt')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')),
        rows: [...$('news-list').children].map((li) => [li.querySelector('.ti')?.textContent, li.className]),
        rail: [...$('rail').children].map((b) => b.getAttribute('aria-label')),
      }));
    const first = await shown();
    assert.deepEqual(first.tabs, ['公告*', '活动', '更新日志']);
    assert.deepEqual(first.rows.map((r) => r[0]), ['公告 0', '公告 1', '公告 2', '公告 3']);
    assert.deepEqual(first.rail, ['KOOK 社区', '官网']);
    await h.page.click('#news-list li:nth-child(2)');
    await h.page.click('#rail button:nth-child(2)');
    await run(() => document.querySelectorAll('.news-tabs .nt')[2].click());
    assert.deepEqual((await shown()).rows, [['新版本', '']]);
    await h.page.click('#news-list li');
    await run(() => document.querySelectorAll('.news-tabs .nt')[1].click());
    assert.deepEqual((await shown()).rows, [['<b>活动</b>', '']]);
    await h.page.click('#news-list li');
    const opened = h.backend.calls.filter((c) => c.cmd === 'open_link').map((c) => c.args.url);
    assert.deepEqual(opened, ['https://x.test/1', 'http://site.test']);
    // A link that cannot be opened says so instead of doing nothing.
    for (const [failure, said] of [
      ['NO_OPENER: Operation not supported', '电脑上没有能打开网页的程序：请安装一个浏览器后再试'],
      ['only http(s) links can be opened', '这个链接打不开，请稍后再试'],
    ]) {
      h.backend.on('open_link', () => Promise.reject(failure));
      await h.page.click('#rail button:nth-child(2)');
      await h.page.waitForFunction((t) => !$('toast').hidden && $('toast').textContent === t, said);
    }
    h.backend.on('open_link', () => null);
    // An empty feed: the one tab and its empty row; no rail.
    await run(() => renderNews({}));
    assert.deepEqual(await shown(), { tabs: ['公告*'], rows: [[undefined, 'empty']], rail: [] });
    assert.equal(await run(() => $('rail').hidden), true);
  });

  it('survives a hostile feed and keeps showing text only', async () => {
    const big = '<script>window.__ran=1</script>'.padEnd(1 << 20, 'x');
    h.backend.on('news', () => ({
      // Items with an object for a title or a list for a date are skipped.
      news: Array.from({ length: 10000 }, (_, i) => ({
        tab: i % 2 ? '公告' : big.slice(0, 40),
        title: i === 1 ? big : i % 3 ? 'n' + i : { t: i },
        date: i % 5 ? '11-06' : [i],
      })),
      links: 'nope',
    }));
    await run(() => loadNews());
    const got = await run(() => ({
      rows: $('news-list').children.length,
      first: $('news-list').firstChild.querySelector('.ti').textContent,
      scripts: document.querySelectorAll('#news-list script, .news-tabs script').length,
      ran: window.__ran === 1,
    }));
    assert.deepEqual(got, { rows: 4, first: big.slice(0, 300) + '…', scripts: 0, ran: false });
    // A feed that fails to load leaves the shown one.
    h.backend.on('news', () => {
      throw 'network: down';
    });
    await run(() => loadNews());
    assert.equal(await run(() => $('news-list').children.length), 4);
    assert.deepEqual(h.errors, []);
  });

  it('warns about the relay by its rule', async () => {
    const PORT = '你的网络连不上游戏服务器的 8080 端口，进游戏后可能无法连接服务器。可以尝试更换网络（比如手机热点）或关闭加速器 / 代理后再试';
    const PROXY =
      '检测到本机的代理或加速器拦截了游戏服务器的连接，进游戏后可能无法连接服务器。请关闭代理 / 加速器后再试，或者把游戏和启动器设成不走代理';
    const cases = [
      [{ tcp_443: 0, tcp_80: 211, tcp_8080: 2 }, PROXY],
      [{ tcp_443: 30, tcp_80: 5, tcp_8080: 3 }, ''],
      [{ tcp_443: 5, tcp_80: 10, tcp_8080: null }, PORT],
      [{ tcp_443: null, tcp_80: null, tcp_8080: null }, PORT],
      [{ tcp_443: 40, tcp_80: 60, tcp_8080: 45 }, ''],
      [null, ''],
    ];
    for (const [answer, want] of cases) {
      h.backend.on('relay_check', () => answer);
      await run(() => relayCheck());
      assert.deepEqual(await run(() => [$('net-warn').textContent, $('net-warn').hidden]), [want, want === ''], JSON.stringify(answer));
    }
    // A failed check changes nothing.
    await run(() => {
      setText('net-warn', 'kept');
      show('net-warn', true);
    });
    h.backend.on('relay_check', () => {
      throw 'network: down';
    });
    await run(() => relayCheck());
    assert.deepEqual(await run(() => [$('net-warn').textContent, $('net-warn').hidden]), ['kept', false]);
  });
});
