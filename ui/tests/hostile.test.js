// Server data with hostile values over the scripted backend. Error details,
// news items and update notes may hold any JSON where the page expects a
// text or a number; the page shows what reads as one, nothing for the rest, and
// stays usable: after them a logout and a login still open the main view,
// which loads the news and the status again.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');
const { mainScripts, answer } = require('./flows');

after(closeBrowser);

const MIB = 'x'.repeat(1 << 20);
// Values a server may send in place of a text or a number. They travel as
// JSON, so `toString` below is a member of the server's object, not a method.
const HOSTILE = [
  ['an object whose toString is a number', { toString: 1 }],
  ['an object whose toString and valueOf are objects', { toString: {}, valueOf: {} }],
  ['an object', { message: 'x' }],
  ['an empty list', []],
  ['a list holding such an object', ['a', { toString: 1 }]],
  ['true', true],
  ['null', null],
  ['a number', 12345],
  ['a negative number', -30],
  ['an empty text', ''],
  ['a 1 MiB text', MIB],
  ['bidi controls', '\u202E\u2066反转\u2069\u202Aabc\u202C'],
];
const BIDI = /[\u202A-\u202E\u2066-\u2069]/;
// The longest text the page shows for one server value (with the cut mark).
const LINE_MAX = 301;

const USER = { username: 'kk_user', nickname: '小明', avatar_url: null };

// The main view loads, in this order, the news, the status, the quick check
// and the relay; each must be asked again on every entry.
const ENTRY = ['news', 'net_status', 'check_game', 'relay_check'];

describe('hostile server values', () => {
  let h;
  let redeem; // what kook_redeem does next
  let feed; // what news answers next
  let submit; // what report_submit does next
  before(async () => {
    const backend = new MockBackend(
      mainScripts({
        restore_session: () => null,
        kook_redeem: () => redeem(),
        news: () => feed,
        logout: () => null,
        check_update: () => null,
        report_preview: () => [],
        report_submit: () => submit(),
      }),
    );
    h = await openPage(backend, { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  beforeEach(async () => {
    feed = { news: [{ tab: '公告', title: '开服公告', date: '11-06' }], links: {} };
    redeem = () => USER;
    h.errors.length = 0;
  });

  // Logs out (when logged in) and in again with a good code, by the page's
  // own calls or, `byHand`, with the login view's field and button; answers
  // the commands the main view called on its entry.
  const relogin = async (byHand = false) => {
    redeem = () => USER;
    h.backend.calls.length = 0;
    if (byHand) {
      if (await run(() => document.body.classList.contains('v-main'))) {
        await h.page.click('#acc-btn');
        await h.page.click('#acc-menu [data-act="logout"]');
      }
      await h.page.waitForFunction(() => document.body.classList.contains('v-login'));
      await run(() => {
        loginView.lockUntil = 0;
        loginView.failedCode = '';
        loginView.lastSubmit = 0;
      });
      await h.page.fill('#kk-code', 'AB3D7K9M');
      await h.page.click('#kk-go');
    } else {
      await run(async () => {
        if (document.body.classList.contains('v-main')) await doLogout();
        loginView.lockUntil = 0;
        loginView.failedCode = '';
        loginView.lastSubmit = 0;
        $('kk-code').value = 'AB3D7K9M';
        await doKookLogin();
      });
    }
    await h.page.waitForFunction(() => document.body.classList.contains('v-main'));
    const asked = () => ENTRY.filter((cmd) => h.backend.calls.some((c) => c.cmd === cmd));
    await until(() => asked().length === ENTRY.length, 20000);
    // The status poll was asked after the news and ends after its second
    // answer: by then the news answer has been drawn too.
    await h.page.waitForFunction(() => serviceView.statusTimer !== null && !mainView.syncing);
    return asked();
  };

  const newsRows = () => run(() => [...$('news-list').children].map((li) => li.textContent));

  it('turns every hostile error detail into a message, never failing', async () => {
    const details = { BANNED: ['reason', 'until'], RATE_LIMITED: ['retry_after'], MAINTENANCE: ['title', 'message'], NEW_CODE: ['message'] };
    // Built and read in the page: the megabyte is made there, and what comes
    // back is the outcome.
    const got = await run(
      ([codes, small]) => {
        const values = [...small, 'x'.repeat(1 << 20)];
        const out = [];
        for (const [code, members] of Object.entries(codes))
          for (const member of members)
            values.forEach((value, i) => {
              const s = code + ': ' + JSON.stringify({ [member]: value });
              let m;
              try {
                m = humanError(s);
              } catch (e) {
                m = 'threw ' + e;
              }
              out.push([`${code} ${member} #${i}`, typeof m, m.length, /[\u202A-\u202E\u2066-\u2069]/.test(m), m.slice(0, 60)]);
            });
        return out;
      },
      [details, HOSTILE.map((c) => c[1]).filter((v) => v !== MIB)],
    );
    for (const [what, type, length, bidi, head] of got) {
      assert.equal(type, 'string', what + ' ' + head);
      assert.doesNotMatch(head, /^threw/, what);
      assert.equal(bidi, false, what);
      // The page's own message with at most one line of the server's.
      assert.ok(length < LINE_MAX + 40, what + ' ' + length);
    }
    // The error value itself may be anything.
    const odd = await run(() =>
      [JSON.parse('{"toString":1}'), { message: { toString: 1 } }, [], undefined, 42].map((e) => typeof humanError(e)),
    );
    assert.deepEqual(odd, ['string', 'string', 'string', 'string', 'string']);
    // A text without a known code is cut to a few lines too.
    const unknown = await run(() => humanError('NEW_CODE: ' + JSON.stringify({ detail: 'x'.repeat(1 << 20) })));
    assert.ok(unknown.startsWith('NEW_CODE: {"detail":"xxx') && unknown.length <= 1001, String(unknown.length));
    assert.deepEqual(h.errors, []);
  });

  it('cuts and cleans the backend text under a failed check, update or start', async () => {
    await relogin();
    // Ten mebibytes of a backend text with bidi controls, as a broken server
    // reply can make one; and a code the page has no words for.
    const TEN_MIB = 'x'.repeat(10 << 20);
    const CAUSE = 'launch: \u202Espawn\u2066 failed ' + TEN_MIB;
    const NEW = 'NEW_CODE: \u202E' + TEN_MIB;
    const START_FAILED = '游戏没能启动。请到「下载」页点「校验文件」后再试，还不行请在右上角菜单里「提交反馈」。';
    const cases = [
      ['check_game', CAUSE, () => checkGame()],
      ['sync_game', CAUSE, () => runSync(true)],
      ['launch_game', CAUSE, () => playFlow()],
      ['check_game', NEW, () => checkGame()],
      ['launch_game', NEW, () => playFlow()],
    ];
    h.backend.on('check_game', () => ({ need_files: 0, need_bytes: 0 }));
    for (const [cmd, text, flow] of cases) {
      const what = cmd + ' ' + text.slice(0, 12);
      h.backend.on(cmd, () => Promise.reject(text));
      await run(flow);
      h.backend.on('check_game', () => ({ need_files: 0, need_bytes: 0 }));
      const shown = await run(() => ({
        err: $('main-err').textContent,
        detail: $('main-err-detail').hidden ? null : $('main-err-detail').textContent,
      }));
      assert.ok(!BIDI.test(shown.err + (shown.detail || '')), what);
      if (text === CAUSE) {
        assert.equal(shown.err, START_FAILED, what);
        assert.ok(shown.detail.startsWith('launch: spawn failed xxx') && shown.detail.length <= LINE_MAX, what + ' ' + shown.detail.length);
      } else {
        // Shown as it comes, cut to a few lines like every error text.
        assert.ok(shown.err.startsWith('NEW_CODE: xxx') && shown.err.length <= 1001, what + ' ' + shown.err.length);
        assert.equal(shown.detail, null, what);
      }
      assert.deepEqual(h.errors, [], what);
    }
    await run(() => setMainErr(''));
  });

  it('answers every hostile login refusal with a banner, a cool-down or a dialog', async () => {
    const codes = [
      ['BANNED', 'reason'],
      ['BANNED', 'until'],
      ['LOCKED', 'retry_after'],
      ['RATE_LIMITED', 'retry_after'],
      ['MAINTENANCE', 'title'],
      ['MAINTENANCE', 'message'],
      ['NEW_CODE', 'message'],
    ];
    await relogin();
    await run(() => doLogout());
    for (const [code, member] of codes) {
      for (const [name, value] of HOSTILE) {
        const what = `${code} ${member}: ${name}`;
        redeem = () => {
          throw code + ': ' + JSON.stringify({ [member]: value });
        };
        // A fresh submission: no cool-down left, the spacing long past. A
        // maintenance refusal ends only once its dialog is answered.
        const maintenance = code === 'MAINTENANCE';
        await run((wait) => {
          loginView.lockUntil = 0;
          loginView.lastSubmit = 0;
          $('kk-code').value = 'AB3D7K9M';
          const done = doKookLogin();
          return wait ? done : null;
        }, !maintenance);
        if (maintenance) {
          await h.page.waitForFunction(() => !$('dlg-overlay').hidden && !$('dlg-btns').hidden);
          const d = await answer(h, await run(() => $('dlg-title').textContent), 'ok');
          assert.ok(d.title.length <= LINE_MAX && d.lines.every((l) => l.length <= LINE_MAX), what);
          assert.ok(!BIDI.test(d.title + d.lines.join('')), what);
          await h.page.waitForFunction(() => !loginView.busy);
        }
        const shown = await run(() => ({
          banner: $('kk-banner').hidden ? '' : $('kk-banner').textContent,
          err: $('kk-err').textContent,
          button: $('kk-go').textContent,
          lockSecs: Math.round((loginView.lockUntil - Date.now()) / 1000),
        }));
        assert.equal(shown.button, '登录', what);
        assert.deepEqual(h.errors, [], what);
        if (code === 'BANNED') {
          assert.match(shown.banner, /^该账号或设备已被封禁.*。如有疑问请联系管理员。$/s, what);
          assert.ok(shown.banner.length < LINE_MAX * 2 + 40 && !BIDI.test(shown.banner), what);
        } else if (code === 'LOCKED' || code === 'RATE_LIMITED') {
          // Only a number is a cool-down length; anything else is no length at all.
          const n = typeof value === 'number' ? value : NaN;
          const want = Number.isFinite(n) && n !== 0 ? Math.min(3600, Math.max(5, n)) : 60;
          assert.equal(shown.lockSecs, want, what);
          assert.match(shown.err, /^尝试次数过多，请 /, what);
        } else if (code === 'NEW_CODE') {
          assert.ok(shown.err.length < LINE_MAX + 40 && !BIDI.test(shown.err), what);
        }
      }
    }
    assert.deepEqual(await relogin(true), ENTRY);
    assert.deepEqual(await newsRows(), ['开服公告11-06']);
  });

  it('shows the failed step of the report dialog for every hostile wait, and sends again', async () => {
    await run(() => {
      if (document.body.classList.contains('v-main')) doLogout();
      localStorage.setItem('report-privacy-ok', '1');
    });
    await h.page.waitForFunction(() => document.body.classList.contains('v-login'));
    await h.page.click('#login-report');
    await h.page.fill('#rep-note', '打不开');
    for (const [name, value] of HOSTILE) {
      submit = () => Promise.reject('RATE_LIMITED: ' + JSON.stringify({ retry_after: value }));
      // The send its OK button starts, awaited.
      const got = await run(async () => {
        await repSend();
        return [rep.step, $('rep-err').textContent, $('rep-ok').textContent];
      });
      const n = typeof value === 'number' ? value : 0;
      const want = n ? '上报太频繁，请 ' + Math.max(1, Math.ceil(n / 60)) + ' 分钟后再试' : '上报太频繁';
      assert.deepEqual(got, ['failed', want, '重试'], name);
      assert.deepEqual(h.errors, [], name);
    }
    submit = () => 'RPT-7';
    await h.page.click('#rep-ok');
    await h.page.waitForFunction(() => rep.step === 'done');
    assert.equal(await run(() => $('rep-code').textContent), 'RPT-7');
    await h.page.click('#rep-ok');
    assert.deepEqual(await relogin(true), ENTRY);
  });

  it('keeps a news item whatever its fields hold, and enters the main view whatever the feed', async () => {
    const GOOD = [
      { tab: '公告', title: '一', date: '11-01', url: 'https://news.test/1' },
      { tab: '公告', title: '二', date: '11-02' },
    ];
    const feeds = [];
    for (const member of ['tab', 'title', 'date', 'url'])
      for (const [name, value] of HOSTILE)
        feeds.push([`${member}: ${name}`, { news: [{ tab: '公告', title: '坏', date: '11-00', [member]: value }, ...GOOD], links: {} }, member, value]);
    for (const [name, value] of HOSTILE) {
      feeds.push([`the feed: ${name}`, value]);
      feeds.push([`the news: ${name}`, { news: value, links: { kook: value, site: 'https://site.test' } }]);
      feeds.push([`an item: ${name}`, { news: [value, ...GOOD], links: value }]);
    }
    // Texts and numbers read as text; anything else shows as nothing.
    const readable = (v) => typeof v === 'string' || typeof v === 'number';
    // The rows of a feed whose first item has `member` unreadable, with
    // whether each row is a link. Without a tab name the item sits in no tab.
    const unreadable = {
      tab: [['一11-01', true], ['二11-02', false]],
      title: [['11-00', false], ['一11-01', true], ['二11-02', false]],
      date: [['坏', false], ['一11-01', true], ['二11-02', false]],
      url: [['坏11-00', false], ['一11-01', true], ['二11-02', false]],
    };
    const linkRows = () => run(() => [...$('news-list').children].map((li) => [li.textContent, li.classList.contains('link')]));
    for (const [what, bad, member, value] of feeds) {
      feed = bad;
      // Each entry draws the feed held from the one before, then loads this one.
      assert.deepEqual(await relogin(), ENTRY, what);
      const rows = await newsRows();
      const tabs = await run(() => [...document.querySelectorAll('.news-tabs .nt')].map((b) => b.textContent));
      assert.ok(tabs.length >= 1 && tabs.every((t) => t.length <= LINE_MAX && !BIDI.test(t)), what);
      assert.ok(rows.every((r) => r.length <= 2 * LINE_MAX && !BIDI.test(r)), what);
      if (member !== undefined && !readable(value)) {
        assert.deepEqual(await linkRows(), unreadable[member], what);
        assert.deepEqual(tabs, ['公告'], what);
      }
      assert.deepEqual(h.errors, [], what);
    }
    // A good feed after all of them shows as it is.
    feed = { news: GOOD, links: { site: 'https://site.test' } };
    assert.deepEqual(await relogin(true), ENTRY);
    assert.deepEqual(await newsRows(), ['一11-01', '二11-02']);
    assert.deepEqual(await run(() => [...$('rail').children].map((b) => b.getAttribute('aria-label'))), ['官网']);
  });

  it('reads only the head of a feed of a hundred thousand items, each with its own tab', async () => {
    feed = { news: Array.from({ length: 100000 }, (_, i) => ({ tab: 't' + i, title: 'n' + i, date: '' })), links: {} };
    assert.deepEqual(await relogin(), ENTRY);
    const tabs = await run(() => [...document.querySelectorAll('.news-tabs .nt')].map((b) => b.textContent));
    assert.ok(tabs.length >= 1 && tabs.length <= 200, String(tabs.length));
    assert.deepEqual(tabs.slice(0, 2), ['t0', 't1']);
    assert.deepEqual(h.errors, []);
  });

  it('cuts update notes to a few lines of text, whatever they hold', async () => {
    await relogin();
    let n = 0;
    const cases = [
      ...HOSTILE,
      ['a megabyte of short notes', 'a;'.repeat(1 << 19)],
      ['five thousand lines', 'line\n'.repeat(5000)],
      ['one long line', 'y'.repeat(5000)],
    ];
    for (const [name, notes] of cases) {
      const version = '26.1201.' + ++n;
      h.backend.on('check_update', () => ({ version, current: '26.1115.1', notes, optional: true }));
      await h.page.waitForFunction(() => !mainView.syncing && $('dlg-overlay').hidden);
      await run(() => {
        runtimeUpdateCheck();
      });
      const d = await answer(h, '发现启动器新版本', 'cancel');
      const chars = d.lines.reduce((sum, l) => sum + l.length, 0);
      assert.ok(d.lines.length >= 1 && d.lines.length <= 30, `${name}: ${d.lines.length} lines`);
      assert.ok(chars <= 4000 + 1, `${name}: ${chars} characters`);
      assert.ok(d.lines.every((l) => l.length <= LINE_MAX && !BIDI.test(l)), name);
      if (typeof notes !== 'string' && typeof notes !== 'number') assert.deepEqual(d.lines, ['问题修复与体验优化'], name);
    }
    assert.deepEqual(await relogin(true), ENTRY);
    assert.deepEqual(h.errors, []);
  });
});
