// The page's theme as the browser computes it.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, MockBackend } = require('./harness');

after(closeBrowser);

const DARK = {
  '--brand-black': '#0b0d10',
  '--brand-silver': '#d9dde0',
  '--brand-white': '#f1f0ea',
  '--brand-lime': '#b9d52a',
  '--bg': '#0b0d10',
  '--bg-elev': '#12161b',
  '--bg-elev2': '#1a2027',
  '--line': 'rgba(217, 221, 224, 0.12)',
  '--line-strong': 'rgba(217, 221, 224, 0.22)',
  '--text': '#f1f0ea',
  '--text-muted': 'rgba(241, 240, 234, 0.62)',
  '--text-faint': 'rgba(241, 240, 234, 0.38)',
  '--silver': '#d9dde0',
  '--primary': '#b9d52a',
  '--primary-hover': '#cbe64a',
  '--primary-press': '#9db81f',
  '--on-primary': '#0b0d10',
  '--primary-soft': 'rgba(185, 213, 42, 0.14)',
  '--focus-ring': 'rgba(185, 213, 42, 0.55)',
  '--accent-text': '#b9d52a',
  '--ok': '#2fd0a0',
  '--warn': '#ffb547',
  '--err': '#ff5c6c',
  '--info': '#5ab4ff',
  '--chart-1': '#b9d52a',
  '--chart-2': '#d9dde0',
  '--chart-3': '#2fd0a0',
  '--chart-4': '#ffb547',
  '--chart-5': '#5ab4ff',
  '--chart-6': '#c792ea',
  '--radius': '8px',
};

const tokens = (page) =>
  page.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim().toLowerCase()]));
  }, Object.keys(DARK));

describe('theme', () => {
  let h;
  before(async () => {
    h = await openPage(new MockBackend(), { motion: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  it('sets every brand token, dark unless data-theme is light', async () => {
    assert.deepEqual(await tokens(h.page), DARK);
    assert.equal(await run(() => document.documentElement.hasAttribute('data-theme')), false);
    assert.equal(await run(() => getComputedStyle(document.body).backgroundColor), 'rgb(11, 13, 16)');
    assert.equal(await run(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
    await run(() => document.documentElement.setAttribute('data-theme', 'light'));
    try {
      const light = await tokens(h.page);
      for (const name of ['--bg', '--bg-elev', '--bg-elev2', '--line', '--text', '--text-muted', '--primary', '--accent-text', '--err'])
        assert.notEqual(light[name], DARK[name], `${name} has a light variant`);
      assert.equal(await run(() => getComputedStyle(document.body).backgroundColor), 'rgb(241, 240, 234)');
      assert.equal(await run(() => getComputedStyle(document.documentElement).colorScheme), 'light');
    } finally {
      await run(() => document.documentElement.removeAttribute('data-theme'));
    }
  });

  it('an element marked hidden never shows, whatever its classes say', async () => {
    const display = () =>
      run(() => ['login-report', 'toast', 'dlg-overlay', 'svc', 'prog'].map((id) => getComputedStyle($(id)).display));
    assert.deepEqual(await display(), ['block', 'none', 'none', 'none', 'none']);
    await run(() => {
      $('login-report').hidden = true;
      for (const id of ['toast', 'dlg-overlay', 'svc', 'prog']) $(id).classList.add('dlg-overlay', 'toast');
    });
    assert.deepEqual(await display(), ['none', 'none', 'none', 'none', 'none']);
    await run(() => {
      $('login-report').hidden = false;
      view('main');
    });
    // The login view's report link shows only on the login view.
    assert.equal(await run(() => getComputedStyle($('login-report')).display), 'none');
    await run(() => view('login'));
  });

  it('places the wordmark and the shade by view', async () => {
    const place = () =>
      run(() => {
        const b = document.querySelector('.brand').getBoundingClientRect();
        return { left: b.left, top: b.top, right: 1000 - b.right, height: b.height, shade: getComputedStyle($('shade')).backgroundImage !== 'none' };
      });
    assert.deepEqual(await place(), { left: 1000 - 56 - (await run(() => document.querySelector('.brand').getBoundingClientRect().width)), top: 36, right: 56, height: 52, shade: true });
    await run(() => view('main'));
    const main = await place();
    assert.deepEqual([main.left, main.top, main.height], [36, 66, 64]);
    await run(() => document.body.classList.add('has-svc'));
    assert.equal((await place()).top, 96);
    await run(() => {
      document.body.classList.remove('has-svc');
      setTab('dl');
    });
    assert.equal(await run(() => getComputedStyle(document.querySelector('.brand')).display), 'none');
    // A flat 78 % of the background colour.
    assert.match(await run(() => getComputedStyle($('shade')).backgroundColor), /^color\(srgb 0\.043\d* 0\.050\d* 0\.062\d* \/ 0\.78\)$/);
    await run(() => view('login'));
  });

  it('the disabled play button keeps its look; other disabled buttons dim', async () => {
    const look = () =>
      run(() => {
        view('main');
        const go = $('go');
        go.classList.remove('dark');
        go.disabled = false;
        const enabled = getComputedStyle(go).backgroundColor;
        go.disabled = true;
        const cs = getComputedStyle(go);
        const out = { same: cs.backgroundColor === enabled, opacity: cs.opacity, cursor: cs.cursor };
        const ok = $('dlg-ok');
        ok.disabled = true;
        out.btn = getComputedStyle(ok).opacity;
        ok.disabled = false;
        go.classList.add('dark');
        view('login');
        return out;
      });
    assert.deepEqual(await look(), { same: true, opacity: '1', cursor: 'default', btn: '0.4' });
  });

  it('loads the brand font from the page itself', async () => {
    const font = await run(async () => {
      await document.fonts.load('900 16px BRMR', 'Brightmere国服社区');
      return {
        check: document.fonts.check('900 16px BRMR', 'Brightmere国服社区'),
        faces: [...document.fonts].filter((f) => f.family === 'BRMR').map((f) => [f.weight, f.display, f.status]),
      };
    });
    assert.deepEqual(font, { check: true, faces: [['900', 'block', 'loaded']] });
  });

  it('animates the backdrop, panel, overlays, dialogs and toast', async () => {
    const names = await run(() =>
      ['hero', 'login', 'settings', 'dlg-overlay', 'toast'].map((id) => getComputedStyle($(id)).animationName),
    );
    assert.deepEqual(names, ['breathe', 'fade-in', 'fade-in', 'fade-in', 'fade-in']);
    const hero = await run(() => {
      const cs = getComputedStyle($('hero'));
      return [cs.animationDuration, cs.animationIterationCount, cs.animationDirection, cs.transformOrigin];
    });
    assert.deepEqual(hero, ['24s', 'infinite', 'alternate', '800px 640px']);
  });
});

describe('reduced motion', () => {
  it('stops the backdrop and every fade-in', async () => {
    const h = await openPage(new MockBackend());
    try {
      const names = await h.page.evaluate(() =>
        ['hero', 'login', 'settings', 'copy', 'dlg-overlay', 'rep', 'toast'].map((id) => getComputedStyle($(id)).animationName),
      );
      assert.deepEqual(names, ['none', 'none', 'none', 'none', 'none', 'none', 'none']);
      assert.equal(await h.page.evaluate(() => getComputedStyle(document.querySelector('.dlg')).animationName), 'none');
    } finally {
      await h.close();
    }
  });
});

describe('screenshots', () => {
  it('keeps the login and main views under build/artifacts', async () => {
    const backend = new MockBackend({
      restore_session: () => ({ user: { nickname: '小明', username: 'xm', avatar_url: null } }),
      game_dir_info: () => ({ dir: 'D:\\Games\\Calderine-CN', source: 'saved', candidates: [] }),
      check_game: () => ({ need_files: 0, need_bytes: 0 }),
      net_status: () => ({ ok: true, players_online: 1234, rtt_ms: 35, service: null }),
      news: () => ({
        news: [
          { tab: '公告', title: '11 月 20 日停机维护公告', date: '11-18', url: 'https://example.test/a' },
          { tab: '活动', title: '周末双倍经验', date: '11-16' },
        ],
        links: { kook: 'https://example.test/kook', site: 'https://example.test/' },
      }),
    });
    const h = await openPage(backend);
    try {
      await h.page.waitForFunction(() => $('go').textContent === '出击' && $('st-online').textContent !== '');
      await h.page.evaluate(() => document.fonts.ready);
      const main = await h.screenshot('page-main.png');
      await h.page.evaluate(() => view('login'));
      const login = await h.screenshot('page-login.png');
      await h.page.evaluate(() => {
        dialogOpen({ title: '发现新版本', from: '26.1115.1', to: '26.1120.1', lines: noteLines('修复闪退；优化加载'), size: ['大小 ', { b: fmtBytes(1.5e8) }] });
      });
      const dialog = await h.screenshot('page-dialog.png');
      const fs = require('node:fs');
      for (const f of [main, login, dialog]) assert.ok(fs.statSync(f).size > 10000, f);
      assert.deepEqual(h.errors, []);
      assert.deepEqual(h.violations, []);
    } finally {
      await h.close();
    }
  });
});
