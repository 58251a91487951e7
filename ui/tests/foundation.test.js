// The page's shared machinery in a real browser over the scripted backend.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend, IMAGE_HOST } = require('./harness');

after(closeBrowser);

describe('shared machinery on one page', () => {
  let h;
  before(async () => {
    h = await openPage(new MockBackend());
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  it('turns error texts into the player messages', async () => {
    const until = '2026-12-01T08:00:00Z';
    const cases = [
      ['BANNED: {"reason":"使用外挂","until":"' + until + '"}', null],
      ['BANNED: {"reason":"使用外挂"}', '该账号或设备已被封禁：使用外挂。如有疑问请联系管理员。'],
      ['BANNED', '该账号或设备已被封禁。如有疑问请联系管理员。'],
      ['BANNED: {not json', '该账号或设备已被封禁。如有疑问请联系管理员。'],
      ['AUTH: {"code":"AUTH"}', '登录已过期，请重新用 KOOK 登录'],
      ['KOOK_CODE_FORMAT: bad login code format', '登录码格式不对，请对照 KOOK 里的登录码检查（建议直接复制粘贴）'],
      ['PROVIDER: {}', 'KOOK 登录暂时不可用，请稍后再试'],
      ['KOOK_CODE_INVALID: {}', '登录码不对：请回到 KOOK 重新点【登录】获取新的码，复制粘贴到这里（每个码只能用一次，3 分钟内有效）'],
      ['KOOK_CODE_EXPIRED: {}', '登录码已过期，请回到 KOOK 重新获取'],
      ['KOOK_CODE_USED: {}', '登录码已用过，请回到 KOOK 重新获取'],
      ['KOOK_ROLE_REQUIRED: {}', '你暂时没有内测资格'],
      ['KOOK_GUILD_REQUIRED: {}', '请先加入【Brightmere国服社区】KOOK 服务器'],
      ['NOT_CONFIGURED: {}', 'KOOK 登录暂未开放，请稍后再试'],
      ['NOT_AVAILABLE: {}', 'KOOK 登录暂未开放，请稍后再试'],
      ['MAINTENANCE: {"message":"停机维护到 18:00"}', '停机维护到 18:00'],
      ['MAINTENANCE', '服务器暂时不可用'],
      ['BUSY', '正在处理上一个操作，请稍等'],
      ['launch: spawn failed NET_MODULE_MISSING here', '游戏文件不完整，请到「下载」页点「校验文件」'],
      ['RATE_LIMITED: {"retry_after":61}', '上报太频繁，请 2 分钟后再试'],
      ['RATE_LIMITED: {"retry_after":1}', '上报太频繁，请 1 分钟后再试'],
      ['RATE_LIMITED: {"retry_after":0}', '上报太频繁'],
      ['RATE_LIMITED: {"retry_after":-30}', '上报太频繁，请 1 分钟后再试'],
      ['RATE_LIMITED', '上报太频繁'],
      ['TOO_LARGE: {}', '日志太大，无法上传，请联系管理员'],
      ['BAD_ZIP: {}', '上传失败（反馈包没通过检查），请联系管理员'],
      ['NOT_ZIP: {}', '上传失败（反馈包没通过检查），请联系管理员'],
      ['NOTE_REQUIRED: {}', '请先写一下问题说明'],
      ['NOTE_TOO_LONG: {}', '问题说明太长了（最多 500 字）'],
      ['NO_LOGS_DIR', '没有找到游戏日志，可以只提交说明'],
      ['NO_GAME_DIR', '还没有安装游戏，请到「下载」页安装'],
      ['network: FULL_DOWNLOAD_UNAVAILABLE', '网络连接失败，请检查网络后重试'],
      ['start: FULL_DOWNLOAD_UNAVAILABLE', '完整下载暂未开放'],
      ['NOT_GAME_DIR', '这个文件夹里没有游戏，请重新选择'],
      ['GAME_RUNNING: 游戏正在运行，请先关闭游戏', '游戏正在运行，请先关闭游戏'],
      ['NO_SPACE: 空间不足', '空间不足'],
      ['network: connection refused', '网络连接失败，请检查网络后重试'],
      ['launch: 3 files failed, 1 still bad after download', '部分文件下载失败，请检查网络后重试'],
      ['TARGET_FOREIGN: 目标文件夹里有别的文件\n请换一个', '目标文件夹里有别的文件\n请换一个'],
      ['TARGET_FOREIGN', 'TARGET_FOREIGN'],
      ['CANCELLED: 已取消', '已取消复制'],
      ['io: permission denied', '读取文件失败，请重试或换一个文件夹'],
      ['NEW_CODE: {"message":"  新的提示  "}', '新的提示'],
      ['NEW_CODE: {"message":"   "}', 'NEW_CODE: {"message":"   "}'],
      ['NEW_CODE: {"detail":1}', 'NEW_CODE: {"detail":1}'],
      ['NEW_CODE: {broken', 'NEW_CODE: {broken'],
      ['new_code: {"message":"x"}', 'new_code: {"message":"x"}'],
      ['NOT_LOGGED_IN', 'NOT_LOGGED_IN'],
      ['something odd', 'something odd'],
    ];
    const got = await run((texts) => texts.map(humanError), cases.map((c) => c[0]));
    const banWithEnd = await run(
      (u) => '该账号或设备已被封禁：使用外挂（解封时间 ' + new Date(u).toLocaleString() + '）。如有疑问请联系管理员。',
      until,
    );
    cases[0][1] = banWithEnd;
    cases.forEach(([input, want], i) => assert.equal(got[i], want, input));
    // An error object gives its message; anything else its text.
    assert.equal(await run(() => humanError({ message: 'BUSY' })), '正在处理上一个操作，请稍等');
    assert.equal(await run(() => humanError(null)), 'null');
  });

  it('formats sizes, times, versions and notes', async () => {
    const cases = [
      // Decimal units: GB with two decimals above 1,000,000,000 bytes, else
      // MB with one; the backend's space refusal has the same table of cases.
      ['fmtBytes', 0, '0.0 MB'],
      ['fmtBytes', 400, '0.0 MB'],
      ['fmtBytes', 250000, '0.3 MB'],
      ['fmtBytes', 999499, '1.0 MB'],
      ['fmtBytes', 999500, '1.0 MB'],
      ['fmtBytes', 3.1e6, '3.1 MB'],
      ['fmtBytes', 28e6, '28.0 MB'],
      ['fmtBytes', 999949999, '999.9 MB'],
      ['fmtBytes', 999950000, '1000.0 MB'],
      ['fmtBytes', 1e9, '1000.0 MB'],
      ['fmtBytes', 1e9 + 1, '1.00 GB'],
      ['fmtBytes', 1.005e9, '1.00 GB'],
      ['fmtBytes', 1.125e9, '1.13 GB'],
      ['fmtBytes', 1.5e9, '1.50 GB'],
      ['fmtBytes', 2.185e9, '2.19 GB'],
      ['fmtBytes', 40.5e9, '40.50 GB'],
      // The report's items, in the binary units the launcher cuts them by.
      ['fmtKB', 0, '1 KB'],
      ['fmtKB', 2048, '2 KB'],
      ['fmtKB', 1048576, '1.0 MB'],
      ['fmtKB', 8388608, '8.0 MB'],
      ['fmtEta', null, ''],
      ['fmtEta', 0, '约 1 秒'],
      ['fmtEta', 89, '约 89 秒'],
      ['fmtEta', 90, '约 2 分钟'],
      ['fmtEta', 5399, '约 90 分钟'],
      ['fmtEta', 5400, '约 1.5 小时'],
      ['fmtLauncherVer', '26.1115.1', '2026-11-15 第 1 版'],
      ['fmtLauncherVer', '26.106.2', '2026-01-06 第 2 版'],
      ['fmtLauncherVer', '19.1115.1', '19.1115.1'],
      ['fmtLauncherVer', '0.9.3', '0.9.3'],
      ['fmtLauncherVer', null, ''],
      ['fmtRelease', '2026-11-06-r1', '2026-11-06 r1'],
      ['fmtRelease', '2026-11-06', '2026-11-06'],
      ['fmtRelease', null, ''],
    ];
    const got = await run((rows) => rows.map(([fn, v]) => window.eval(fn)(v)), cases);
    cases.forEach(([fn, v, want], i) => assert.equal(got[i], want, `${fn}(${v})`));
    assert.deepEqual(await run(() => noteLines('修复闪退\n新增地图；优化加载;  调整界面 ')), [
      '修复闪退',
      '新增地图',
      '优化加载',
      '调整界面',
    ]);
    assert.deepEqual(await run(() => noteLines('\n\n；;a')), ['a']);
    assert.deepEqual(await run(() => noteLines(null)), []);
  });

  it('switches views: the login view resets the tab and closes the settings', async () => {
    const state = () =>
      run(() => ({
        body: [...document.body.classList].sort().join(' '),
        shown: ['login', 'main', 'acc-btn', 'tabs', 'settings', 'dlpage'].filter((id) => !$(id).hidden),
        on: [...document.querySelectorAll('#tabs .on')].map((b) => b.dataset.tab),
      }));
    await run(() => view('main'));
    assert.deepEqual(await state(), { body: 'v-main', shown: ['main', 'acc-btn', 'tabs'], on: ['play'] });
    await h.page.click('#tabs [data-tab="dl"]');
    await run(() => show('settings', true));
    assert.deepEqual(await state(), {
      body: 'tab-dl v-main',
      shown: ['main', 'acc-btn', 'tabs', 'settings', 'dlpage'],
      on: ['dl'],
    });
    await run(() => view('login'));
    assert.deepEqual(await state(), { body: 'v-login', shown: ['login'], on: ['play'] });
  });

  it('draws avatars: picture from the allowed host, letter otherwise', async () => {
    const avatar = (name, url) =>
      run(
        async ([n, u]) => {
          const el = $('acc-av');
          renderAvatar(el, n, u);
          // Settled: the picture has loaded, or it failed and the letter shows.
          const end = Date.now() + 5000;
          const settled = () => {
            const img = el.querySelector('img');
            return !img || (img.complete && img.naturalWidth > 0);
          };
          while (!settled() && Date.now() < end) await new Promise((ok) => setTimeout(ok, 20));
          const pic = el.querySelector('img');
          return {
            text: el.textContent,
            img: !!pic,
            width: pic ? pic.naturalWidth : 0,
            hasImg: el.classList.contains('has-img'),
            ref: pic ? pic.referrerPolicy : '',
          };
        },
        [name, url],
      );
    assert.deepEqual(await avatar('alice', IMAGE_HOST + '/avatars/a.png?size=64'), {
      text: '',
      img: true,
      width: 2,
      hasImg: true,
      ref: 'no-referrer',
    });
    const before = h.violations.length;
    assert.deepEqual(await avatar('mallory', 'https://img.example.com/a.png'), {
      text: 'M',
      img: false,
      width: 0,
      hasImg: false,
      ref: '',
    });
    assert.ok(
      await until(() => h.violations.slice(before).some((v) => v.directive === 'img-src')),
      'the foreign picture was refused by the policy',
    );
    assert.deepEqual(await avatar('bob', 'http://' + IMAGE_HOST.slice(8) + '/b.png'), {
      text: 'B',
      img: false,
      width: 0,
      hasImg: false,
      ref: '',
    });
    assert.equal((await avatar('  ', '')).text, '?');
    assert.equal((await avatar('张三', null)).text, '张');
  });

  it('shows the user: nickname first, else username, else nothing', async () => {
    const shown = (u) =>
      run((x) => {
        setUser(x);
        return [$('acc-name').textContent, $('acc-av').textContent, $('s-av').textContent, app.user === null];
      }, u);
    assert.deepEqual(await shown({ nickname: '小明', username: 'xm', avatar_url: null }), ['小明', '小', '小', false]);
    assert.deepEqual(await shown({ nickname: '', username: 'alice' }), ['alice', 'A', 'A', false]);
    assert.deepEqual(await shown(null), ['', '?', '?', true]);
  });

  it('shows the size line as nodes and the progress box', async () => {
    const dlg = await run(() => {
      dialogOpen({ title: '下载', size: ['共 ', { b: fmtBytes(1.5e9) }, '，<b>可用</b> ', { b: '<i>1</i>' }] });
      const size = $('dlg-size');
      const out = { html: size.innerHTML, shown: !size.hidden };
      dialogProgress('正在下载', 42.56, '还剩 约 2 分钟');
      out.fill = $('dlg-fill').style.width;
      out.pct = $('dlg-pct').textContent;
      out.sub = $('dlg-sub').textContent;
      out.btns = !$('dlg-btns').hidden;
      out.prog = !$('dlg-prog').hidden;
      dialogProgress(null, null, null);
      out.nullFill = $('dlg-fill').style.width;
      out.nullPct = $('dlg-pct').textContent;
      out.title = $('dlg-title').textContent;
      dialogClose();
      return out;
    });
    assert.deepEqual(dlg, {
      html: '共 <b>1.50 GB</b>，&lt;b&gt;可用&lt;/b&gt; <b>&lt;i&gt;1&lt;/i&gt;</b>',
      shown: true,
      fill: '42.6%',
      pct: '42%',
      sub: '还剩 约 2 分钟',
      btns: false,
      prog: true,
      nullFill: '0%',
      nullPct: '',
      title: '正在下载',
    });
  });

  it('forwards commands, failures, events and the window buttons', async () => {
    h.backend.on('echo', (args) => ({ got: args })).on('refuse', () => {
      throw 'NOT_LOGGED_IN';
    });
    assert.deepEqual(await run(() => invoke('echo', { a: [1, '二'] })), { got: { a: [1, '二'] } });
    assert.deepEqual(await run(() => invoke('echo')), { got: {} });
    assert.equal(await run(() => invoke('refuse').catch((e) => 'rejected: ' + errText(e))), 'rejected: NOT_LOGGED_IN');
    assert.equal(await run(() => invoke('missing').catch((e) => e)), 'Command missing not found');
    await run(() => {
      window.seen = [];
      listen('progress', (e) => window.seen.push(e.payload));
    });
    await h.emit('progress', { done: 1, total: 2, note: '<b>x</b>' });
    assert.deepEqual(await run(() => window.seen), [{ done: 1, total: 2, note: '<b>x</b>' }]);
    await h.page.click('#min');
    await h.page.click('#close');
    await until(() => h.backend.windowOps.length >= 2);
    assert.deepEqual(h.backend.windowOps, ['minimize', 'close']);
  });

  // A misspelt view or part is a fault of the page, never a request to do
  // nothing: it throws, and what a flow throws reaches the errors that the
  // page tests check.
  it('throws on a view or part that no file registered', async () => {
    const cases = [
      ['dll', 'refresh', 'no view "dll" is registered'],
      ['dl', 'refesh', 'view "dl" has no part "refesh"'],
      ['play', 'refresh', 'view "play" has no part "refresh"'],
      ['dl', 'toString', 'view "dl" has no part "toString"'],
    ];
    const thrown = await run(
      (rows) =>
        rows.map(([view, part]) => {
          try {
            askView(view, part);
            return null;
          } catch (e) {
            return e.message;
          }
        }),
      cases,
    );
    cases.forEach(([view, part, message], i) => assert.equal(thrown[i], message, `${view}.${part}`));
    assert.equal(await run(() => Promise.resolve().then(() => registerView('dl', {})).catch((e) => e.message)), 'view "dl" is registered twice');

    h.errors.length = 0;
    await run(() => {
      setTimeout(() => askView('dl', 'refesh'));
      (async () => askView('dll', 'refresh'))();
    });
    assert.ok(await until(() => h.errors.length >= 2), 'the page reported no error');
    assert.deepEqual(
      h.errors.map((e) => e.replace(/^Error: /, '')).sort(),
      ['no view "dll" is registered', 'view "dl" has no part "refesh"'],
    );
    h.errors.length = 0;
  });
});

describe('the page under the launcher policy', () => {
  let h;
  before(async () => {
    h = await openPage(new MockBackend());
  });
  after(() => h.close());

  it('runs no inline script and opens no connection, but applies inline style', async () => {
    const ipcHost = 'http://ipc.localhost/';
    const got = await h.page.evaluate(async (ipc) => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.body.appendChild(s);
      const p = document.createElement('p');
      p.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(p);
      const fetched = [];
      for (const url of [location.origin.replace('127.0.0.1', 'localhost') + '/index.html', ipc])
        fetched.push(await fetch(url).then(() => 'fetched', () => 'refused'));
      return { inline: window.inlineRan === true, style: getComputedStyle(p).color, fetched };
    }, ipcHost);
    assert.deepEqual(got, { inline: false, style: 'rgb(1, 2, 3)', fetched: ['refused', 'refused'] });
    // The reports arrive on their own. The host that some webviews give their
    // command channel is refused by the policy itself (the harness's router
    // refuses it too, but reports nothing).
    await until(() => h.violations.length >= 3);
    const directives = h.violations.map((v) => v.directive).sort();
    assert.deepEqual(directives, ['connect-src', 'connect-src', 'script-src-elem']);
    assert.ok(h.violations.some((v) => v.directive === 'connect-src' && v.blocked === ipcHost), JSON.stringify(h.violations));
  });

  it('moves the window on a press on the title bar, not on its buttons', async () => {
    const box = await h.page.locator('.top .spacer').boundingBox();
    await h.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await h.page.click('#min');
    // The bar's own padding, left of the (hidden) tabs.
    await h.page.mouse.click(5, 22);
    // The press is posted without waiting for an answer.
    await until(() => h.backend.windowOps.length >= 3);
    assert.deepEqual(h.backend.windowOps, ['drag', 'minimize', 'drag']);
  });
});

describe('the shared dialog', () => {
  let h;
  before(async () => {
    h = await openPage(new MockBackend());
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);

  it('OK resolves true and stays open; cancel hides and resolves false', async () => {
    await run(() => {
      window.answer = dialogOpen({ title: '发现新版本', from: '26.1115.1', to: '26.1120.1', lines: ['一', '二'] });
    });
    const shown = await run(() => ({
      cancel: $('dlg-cancel').textContent,
      ok: $('dlg-ok').textContent,
      notes: [...$('dlg-notes').children].map((li) => li.textContent),
      ver: !$('dlg-ver').hidden,
      from: $('dlg-from').textContent,
      icon: !document.querySelector('.dlg-icon').hidden,
      focused: document.activeElement.id,
    }));
    assert.deepEqual(shown, { cancel: '取消', ok: '确定', notes: ['一', '二'], ver: true, from: '26.1115.1', icon: true, focused: 'dlg-ok' });
    await h.page.click('#dlg-ok');
    assert.equal(await run(() => window.answer), true);
    assert.equal(await run(() => $('dlg-overlay').hidden), false);
    await run(() => dialogClose());

    await run(() => {
      window.answer = askConfirm('删除游戏', ['确定要删除吗？'], '删除', '留着', '');
    });
    assert.equal(await run(() => $('dlg-cancel').textContent), '留着');
    await h.page.click('#dlg-cancel');
    assert.equal(await run(() => window.answer), false);
    assert.equal(await run(() => $('dlg-overlay').hidden), true);
  });

  it('without a cancel label shows only OK; danger and focus options apply', async () => {
    const got = await run(() => {
      dialogOpen({ title: '必须更新', cancel: null, danger: true, noIcon: true });
      const r = {
        cancel: $('dlg-cancel').hidden,
        danger: $('dlg-ok').classList.contains('danger'),
        icon: document.querySelector('.dlg-icon').hidden,
        ver: $('dlg-ver').hidden,
        notes: $('dlg-notes').hidden,
        size: $('dlg-size').hidden,
      };
      dialogOpen({ title: '再问一次', cancel: '稍后', focusCancel: true });
      r.focused = document.activeElement.id;
      r.dangerAfter = $('dlg-ok').classList.contains('danger');
      dialogClose();
      return r;
    });
    assert.deepEqual(got, { cancel: true, danger: true, icon: true, ver: true, notes: true, size: true, focused: 'dlg-cancel', dangerAfter: false });
  });

  it('a dialog taken over by another flow settles as displaced, never as cancel', async () => {
    await run(() => {
      window.results = [];
      dialogOpen({ title: '必须更新', cancel: null }).then((r) => window.results.push(['first', r]));
      dialogOpen({ title: '游戏有更新' }).then((r) => window.results.push(['second', r]));
    });
    assert.deepEqual(await run(() => window.results), [['first', null]]);
    assert.equal(await run(() => $('dlg-title').textContent), '游戏有更新');
    await h.page.click('#dlg-ok');
    // Closing a question that is still open settles it the same way.
    await run(() => {
      dialogOpen({ title: '第三个' }).then((r) => window.results.push(['third', r]));
      dialogClose();
    });
    assert.deepEqual(await run(() => window.results), [
      ['first', null],
      ['second', true],
      ['third', null],
    ]);
    assert.equal(await run(() => DIALOG_DISPLACED), null);
  });
});

describe('timers', () => {
  it('a second toast replaces the first and stays 2600 ms from its own start', async () => {
    const h = await openPage(new MockBackend(), { clock: true });
    try {
      const toastState = () => h.page.evaluate(() => [$('toast').hidden, $('toast').textContent]);
      await h.page.evaluate(() => toast('已复制'));
      assert.deepEqual(await toastState(), [false, '已复制']);
      await h.page.clock.runFor(1000);
      await h.page.evaluate(() => toast('已保存'));
      assert.deepEqual(await toastState(), [false, '已保存']);
      await h.page.clock.runFor(2599);
      assert.deepEqual(await toastState(), [false, '已保存']);
      await h.page.clock.runFor(1);
      assert.deepEqual(await toastState(), [true, '已保存']);
    } finally {
      await h.close();
    }
  });
});

describe('text only', () => {
  it('markup in every backend string is shown literally and runs nothing', async () => {
    const evil = '<img src=x onerror="window.__ran=1">';
    const backend = new MockBackend({
      restore_session: () => ({ user: { nickname: evil, username: evil, avatar_url: 'javascript:alert(1)' } }),
      boom: () => {
        throw 'NEW_CODE: {"message":' + JSON.stringify(evil) + '}';
      },
    });
    const h = await openPage(backend);
    try {
      await h.page.evaluate(async (e) => {
        toast(humanError(await invoke('boom').catch((x) => x)));
        dialogOpen({ title: e, from: e, to: e, lines: [e, e], ok: e, cancel: e, size: [e, { b: e }] });
        setText('svc-msg', e);
      }, evil);
      const got = await h.page.evaluate(() => ({
        name: $('acc-name').textContent,
        toast: $('toast').textContent,
        title: $('dlg-title').textContent,
        from: $('dlg-from').textContent,
        notes: [...$('dlg-notes').children].map((li) => li.textContent),
        ok: $('dlg-ok').textContent,
        size: $('dlg-size').textContent,
        svc: $('svc-msg').textContent,
        planted: document.querySelectorAll('img[src="x"], i, [onerror]').length,
        ran: window.__ran === 1,
      }));
      assert.deepEqual(got, {
        name: evil,
        toast: evil,
        title: evil,
        from: evil,
        notes: [evil, evil],
        ok: evil,
        size: evil + evil,
        svc: evil,
        planted: 0,
        ran: false,
      });
      assert.equal(await h.page.evaluate(() => $('acc-av').textContent), '<');
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});
