// What the player sees at the page's longest: the title bar with both notes
// and a long name, long game folders in the dock, the download page, the
// settings and the uninstall question, measured in the browser.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { closeBrowser, MockBackend } = require('./harness');
const { mainScripts, openMain } = require('./flows');

after(closeBrowser);

const LONG_DIR = '/home/player/.local/share/Games/Calderine-CN/very/long/install/location/of/the/game/Calderine';

// How many lines the element's text takes: the boxes of its text, grouped
// by vertical overlap (0 for an element without text).
const linesOf = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const rects = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.data.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      rects.push(...[...range.getClientRects()].filter((r) => r.width > 0));
    }
    rects.sort((x, y) => x.top - y.top);
    let lines = 0;
    let bottom = -Infinity;
    for (const r of rects) {
      if (r.top >= bottom - 1) lines++;
      bottom = Math.max(bottom, r.bottom);
    }
    return lines;
  }, selector);

describe('layout at its longest', () => {
  let h;
  before(async () => {
    h = await openMain(
      new MockBackend(
        mainScripts({
          restore_session: () => ({ user: { username: 'u', nickname: '青龙白虎朱雀玄武麒麟凤凰天马飞龙' } }),
          game_dir_info: () => ({ dir: LONG_DIR, source: 'saved', candidates: [] }),
          app_info: () => ({ version: '26.1115.1' }),
          uninstall_info: () => ({ dir: LONG_DIR, bytes: 28e6 }),
          game_release: () => '2026-11-06-r1',
          game_update_available: () => '2026-12-01-r2',
        }),
      ),
    );
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  it('keeps the title bar on one line with both notes and a long name', async () => {
    await run(() => setUpdateNote('启动器有新版本 2026-12-01 第 1 版，游戏退出后自动更新', null));
    await h.page.waitForFunction(() => !$('game-upd').hidden);
    await h.screenshot('page-title-bar-longest.png');
    const bar = await run(() => {
      const top = document.querySelector('header.top').getBoundingClientRect();
      const kids = [...document.querySelectorAll('header.top > :not([hidden])')].map((el) => el.getBoundingClientRect());
      return {
        height: top.height,
        inside: kids.every((r) => r.left >= top.left - 0.5 && r.right <= top.right + 0.5 && r.top >= top.top - 0.5 && r.bottom <= top.bottom + 0.5),
        overflow: document.querySelector('header.top').scrollWidth - document.querySelector('header.top').clientWidth,
      };
    });
    assert.deepEqual(bar, { height: 44, inside: true, overflow: 0 });
    for (const sel of ['#tabs [data-tab="play"]', '#tabs [data-tab="dl"]', '#update', '#game-upd', '#acc-name'])
      assert.equal(await linesOf(h.page, sel), 1, sel);
    // The notes and the name give way, ending in an ellipsis; the tabs never do.
    const cut = await run(() =>
      ['update', 'game-upd', 'acc-name'].map((id) => [id, $(id).scrollWidth > $(id).clientWidth, getComputedStyle($(id)).textOverflow]),
    );
    assert.deepEqual(cut, [
      ['update', true, 'ellipsis'],
      ['game-upd', true, 'ellipsis'],
      ['acc-name', true, 'ellipsis'],
    ]);
    for (const b of await run(() => [...document.querySelectorAll('#tabs [data-tab]')].map((t) => t.scrollWidth - t.clientWidth)))
      assert.equal(b, 0);
    // What was cut is there in full as a tooltip.
    assert.deepEqual(await run(() => ['update', 'game-upd'].map((id) => $(id).title === $(id).textContent && $(id).title !== '')), [true, true]);
  });

  it('cuts a long game folder in the dock and on the download page in the middle, whole in the tooltip', async () => {
    await run(() => setTab('play'));
    await h.page.waitForFunction(() => $('foot-msg').textContent.startsWith('游戏目录：'));
    assert.equal(await run(() => $('foot-msg').textContent), '游戏目录：' + LONG_DIR);
    assert.equal(await linesOf(h.page, '#foot-msg'), 1);
    const foot = await run(() => {
      const path = document.querySelector('#foot-msg .path');
      const tail = path.querySelector('.path-tail');
      return {
        title: path.title,
        tail: tail.textContent,
        tailWhole: tail.scrollWidth <= tail.clientWidth,
        headCut: path.querySelector('.path-head').scrollWidth > path.querySelector('.path-head').clientWidth,
        inDock: path.getBoundingClientRect().right <= document.querySelector('.dock').getBoundingClientRect().right + 0.5,
      };
    });
    assert.deepEqual(foot, { title: LONG_DIR, tail: '/Calderine', tailWhole: true, headCut: true, inDock: true });
    await h.screenshot('page-dock-long-folder.png');

    await run(() => setTab('dl'));
    await h.page.waitForFunction(() => $('dl-dir').title !== '');
    assert.equal(await run(() => $('dl-dir').title), LONG_DIR);
    assert.equal(await linesOf(h.page, '#dl-dir'), 1);
    await run(() => setTab('play'));
  });

  it('keeps the download page in place when a service notice comes and goes', async () => {
    await run(() => setTab('dl'));
    await h.page.waitForFunction(() => !$('dl-verify').hidden);
    const places = () =>
      run(() => ['dl-open', 'dl-move', 'dl-verify', 'dl-uninstall'].map((id) => JSON.stringify($(id).getBoundingClientRect())));
    const quiet = await places();
    const NOTICE = { state: 'notice', title: '维护预告', message: '服务器将在十分钟后维护', starts_at: Date.now() + 600000, allow_play: true };
    await run((s) => renderSvc(s), NOTICE);
    await h.screenshot('page-dl-notice.png');
    // The buttons a player aims at stay under the mouse, and the banner
    // covers none of the page.
    assert.deepEqual(await places(), quiet);
    const gap = await run(() => document.querySelector('.dlpage').getBoundingClientRect().top - $('svc').getBoundingClientRect().bottom);
    assert.ok(gap >= 0, String(gap));
    await run(() => renderSvc(null));
    assert.deepEqual(await places(), quiet);
    await run(() => setTab('play'));
  });

  it('keeps the settings label on its line beside a long folder', async () => {
    await run(() => openSettings('game'));
    await h.page.waitForFunction(() => !$('settings').hidden && $('s-dir').title !== '');
    assert.equal(await linesOf(h.page, '#tab-game .kv > span:first-child'), 1);
    assert.equal(await linesOf(h.page, '#s-dir'), 1);
    assert.equal(await run(() => $('s-dir').title), LONG_DIR);
    await h.screenshot('page-settings-long-folder.png');
    await run(() => closeSettings());
  });

  it('shows the whole folder the uninstallation deletes, wrapped after separators', async () => {
    await run(() => {
      closeSettings();
      setTab('dl');
    });
    await h.page.waitForFunction(() => !$('dl-uninstall').hidden);
    await h.page.click('#dl-uninstall');
    await h.page.waitForFunction(() => !$('dlg-overlay').hidden && $('dlg-title').textContent === '卸载游戏');
    await h.screenshot('page-uninstall-long-folder.png');
    const shown = await run(() => {
      const notes = $('dlg-notes');
      const li = notes.querySelector('li');
      // The offsets in the text where a new line starts.
      const breaks = [];
      const walker = document.createTreeWalker(li, NodeFilter.SHOW_TEXT);
      let lastTop = null;
      let offset = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.length; i++) {
          const r = document.createRange();
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          const rect = r.getClientRects()[0];
          if (!rect) continue;
          const top = Math.round(rect.top);
          if (lastTop !== null && top > lastTop + 2) breaks.push(offset + i);
          lastTop = top;
        }
        offset += node.length;
      }
      return { text: li.textContent, breaks, scroll: notes.scrollWidth - notes.clientWidth };
    });
    const start = '将删除 '.length;
    assert.equal(shown.text, '将删除 ' + LONG_DIR + '（28.0 MB），删除后无法恢复');
    assert.equal(shown.scroll, 0);
    // The path wraps, and only right after its separators.
    const inPath = shown.breaks.filter((at) => at > start && at < start + LONG_DIR.length);
    assert.ok(inPath.length > 0, 'the path wraps');
    assert.deepEqual(inPath.map((at) => shown.text[at - 1]), inPath.map(() => '/'));
    await run(() => dialogClose());
  });
});

describe('quiet controls', () => {
  let h;
  before(async () => {
    h = await openMain({
      report_preview: () => [
        { name: 'report-info.json', size: null, included: null, truncated: false, purpose: '说明' },
        { name: 'logs/game/MarrowgateGame.log', size: 9.4e6, included: 8.4e6, truncated: true, purpose: '游戏日志' },
        { name: 'logs/settings/Input.ini', size: 2048, included: 2048, truncated: false, purpose: '按键设置' },
      ],
    });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  it('a disabled link loses its lime and its pointer', async () => {
    const looks = await run(() => {
      const link = $('cp-change');
      show('copy', true);
      const look = () => {
        const cs = getComputedStyle(link);
        return [cs.color, cs.cursor];
      };
      const on = look();
      link.disabled = true;
      const off = look();
      link.disabled = false;
      show('copy', false);
      const faint = getComputedStyle(document.documentElement).getPropertyValue('--text-faint').trim();
      return { on, off, faint };
    });
    assert.deepEqual(looks.on, ['rgb(185, 213, 42)', 'pointer']);
    assert.deepEqual(looks.off, ['rgba(241, 240, 234, 0.38)', 'default']);
  });

  it('lines the report list preview buttons up in one column', async () => {
    await run(() => openReport());
    await h.page.waitForFunction(() => document.querySelectorAll('#rep-list .rep-item').length === 3);
    const lefts = await run(() => [...document.querySelectorAll('#rep-list .rep-row button')].map((b) => Math.round(b.getBoundingClientRect().left)));
    assert.equal(lefts.length, 3);
    assert.deepEqual(new Set(lefts).size, 1, lefts.join(','));
    await h.screenshot('page-report-list.png');
    await run(() => repClose());
  });
});
