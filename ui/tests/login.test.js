// The login view over the scripted backend, with the page's clock in the
// test's hand for the spacing, cool-down and clipboard-hint timers.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');

after(closeBrowser);

const redeems = (h) => h.backend.calls.filter((c) => c.cmd === 'kook_redeem');

describe('login view', () => {
  let h;
  let redeem; // what kook_redeem does next
  before(async () => {
    const backend = new MockBackend({ kook_redeem: (args) => redeem(args) });
    h = await openPage(backend, { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  // A fresh view: no lock, no remembered code, the spacing long past.
  beforeEach(async () => {
    redeem = () => {
      throw 'KOOK_ROLE_REQUIRED: {}';
    };
    await run(() => {
      loginView.lockUntil = 0;
      loginView.failedCode = '';
      loginView.failedMsg = '';
      $('kk-code').value = '';
      dialogClose();
      enterLogin();
    });
    await h.page.clock.runFor(2000);
    h.backend.calls.length = 0;
  });
  const typeCode = (code) => h.page.fill('#kk-code', code);
  const errLine = () => run(() => $('kk-err').textContent);
  const press = () => h.page.click('#kk-go', { force: true });
  const settle = () => until(() => true, 0).then(() => run(() => loginView.busy === false));

  it('extracts the code from pasted text and normalises what is typed', async () => {
    const cases = [
      ['请在启动器输入 AB3D7K9M，3 分钟内有效', 'AB3D7K9M'],
      ['AB3D 7K9M', 'AB3D7K9M'],
      ['ＡＢ３Ｄ７Ｋ９Ｍ', 'AB3D7K9M'],
      ['ab3d\u30007k9m', 'AB3D7K9M'],
      ['码 XY 是 ab3d7k9m 哦 QWERTYUIOP', 'AB3D7K9M'],
      ['AB-12', 'AB12'],
      ['', ''],
    ];
    for (const [text, want] of cases) {
      await run(() => {
        $('kk-code').value = '';
      });
      // A real paste event with the text on its clipboard data.
      await run((t) => {
        const data = new DataTransfer();
        data.setData('text/plain', t);
        $('kk-code').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, text);
      assert.equal(await run(() => $('kk-code').value), want, JSON.stringify(text));
    }
    await h.page.fill('#kk-code', '');
    await h.page.type('#kk-code', 'ab3d 7k9m-xyz');
    assert.equal(await run(() => $('kk-code').value), 'AB3D7K9M');
    assert.equal(await run(() => $('kk-go').disabled), false);
  });

  it('refuses short codes and confusable characters without a request', async () => {
    await typeCode('AB3D7K9O');
    await press();
    assert.equal(
      await errLine(),
      '登录码里没有 0、O、1、I、L 这几个字符，请对照 KOOK 里的登录码再看一下（建议直接复制粘贴）',
    );
    await h.page.clock.runFor(1000);
    // The button is disabled for a short code; Enter is not.
    await typeCode('AB3D');
    await h.page.press('#kk-code', 'Enter');
    assert.equal(await errLine(), '请输入 8 位登录码');
    assert.equal(redeems(h).length, 0);
  });

  it('spaces submissions a second apart', async () => {
    await typeCode('AB3D7K9M');
    await press();
    await settle();
    await press();
    await settle();
    assert.equal(redeems(h).length, 1);
    await h.page.clock.runFor(1000);
    await press();
    await settle();
    assert.deepEqual(redeems(h).map((c) => c.args), [{ code: 'AB3D7K9M' }, { code: 'AB3D7K9M' }]);
    assert.equal(await errLine(), '你暂时没有内测资格');
  });

  it('shows each refusal and remembers a refused code until the field changes', async () => {
    const cases = [
      ['network: connection refused', '网络连接失败，请检查网络后重试'],
      ['WEIRD_STATE: {"x":1}', '登录失败，请稍后重试（WEIRD_STATE: {"x":1}）'],
      ['oops', 'oops'],
      ['KOOK_CODE_USED: {}', '登录码已用过，请回到 KOOK 重新获取'],
    ];
    await typeCode('AB3D7K9M');
    for (const [failure, shown] of cases) {
      redeem = () => {
        throw failure;
      };
      await h.page.clock.runFor(1000);
      await press();
      await settle();
      assert.equal(await errLine(), shown, failure);
    }
    const sent = redeems(h).length;
    await h.page.clock.runFor(1000);
    await typeCode('AB3D7K9M');
    await press();
    assert.equal(await errLine(), '登录码已用过，请回到 KOOK 重新获取');
    assert.equal(redeems(h).length, sent);
    await typeCode('AB3D7K9N');
    await press();
    await settle();
    assert.equal(redeems(h).length, sent + 1);
  });

  it('counts a cool-down down and unlocks when it runs out', async () => {
    const cases = [
      [{ retry_after: 2 }, '尝试次数过多，请 5 秒后再试', 5],
      [{ retry_after: 7200 }, '尝试次数过多，请 60 分钟后再试', 3600],
      [{ retry_after: 95 }, '尝试次数过多，请 2 分钟后再试', 95],
      [{}, '尝试次数过多，请 60 秒后再试', 60],
      [{ retry_after: 'x' }, '尝试次数过多，请 60 秒后再试', 60],
      // A negative wait is a wait all the same: the shortest one.
      [{ retry_after: -30 }, '尝试次数过多，请 5 秒后再试', 5],
      [{ retry_after: -30 }, '尝试次数过多，请 5 秒后再试', 5, 'RATE_LIMITED'],
    ];
    for (const [body, text, secs, code = 'LOCKED'] of cases) {
      redeem = () => {
        throw code + ': ' + JSON.stringify(body);
      };
      await run(() => {
        loginView.lockUntil = 0;
      });
      await h.page.clock.runFor(1000);
      await typeCode('AB3D7K9M');
      await press();
      await settle();
      assert.equal(await errLine(), text, JSON.stringify(body));
      assert.equal(await run(() => $('kk-go').disabled), true);
      await h.page.clock.runFor((secs - 1) * 1000);
      assert.equal(await run(() => $('kk-go').disabled), true);
      await h.page.clock.runFor(1000);
      assert.equal(await errLine(), '');
      assert.equal(await run(() => $('kk-go').disabled), false);
    }
    // RATE_LIMITED locks the same way; one second later the text counts down.
    redeem = () => {
      throw 'RATE_LIMITED: {"retry_after":30}';
    };
    await h.page.clock.runFor(1000);
    await press();
    await settle();
    assert.equal(await errLine(), '尝试次数过多，请 30 秒后再试');
    await h.page.clock.runFor(1000);
    assert.equal(await errLine(), '尝试次数过多，请 29 秒后再试');
    await h.page.press('#kk-code', 'Enter');
    assert.equal(redeems(h).length, 8);
  });

  it('shows a ban in the banner', async () => {
    redeem = () => {
      throw 'BANNED: {"reason":"<b>外挂</b>"}';
    };
    await typeCode('AB3D7K9M');
    await press();
    await settle();
    assert.deepEqual(await run(() => [$('kk-banner').hidden, $('kk-banner').textContent, $('kk-banner').children.length]), [
      false,
      '该账号或设备已被封禁：<b>外挂</b>。如有疑问请联系管理员。',
      0,
    ]);
  });

  it('keeps the button busy under a maintenance dialog until it is answered', async () => {
    redeem = () => {
      throw 'MAINTENANCE: {"title":"停机维护","message":"预计 18:00 结束"}';
    };
    await typeCode('AB3D7K9M');
    await press();
    await until(() => true, 0);
    await h.page.waitForFunction(() => !$('dlg-overlay').hidden);
    assert.deepEqual(
      await run(() => [$('dlg-title').textContent, $('dlg-notes').textContent, $('dlg-ok').textContent, $('dlg-cancel').hidden]),
      ['停机维护', '预计 18:00 结束', '知道了', true],
    );
    assert.deepEqual(await run(() => [$('kk-go').textContent, $('kk-go').disabled, $('kk-err').textContent]), ['登录中…', true, '']);
    await h.page.click('#dlg-ok');
    await settle();
    assert.deepEqual(await run(() => [$('kk-go').textContent, $('kk-go').disabled, $('dlg-overlay').hidden]), ['登录', false, true]);
  });

  it('opens the main view with the user after a good code', async () => {
    redeem = () => ({ username: 'kk_user', nickname: '小明', avatar_url: null });
    h.backend.on('game_dir_info', () => ({ dir: null, source: null, candidates: [] }));
    await typeCode('AB3D7K9M');
    await press();
    await h.page.waitForFunction(() => document.body.classList.contains('v-main'));
    assert.deepEqual(await run(() => [$('acc-name').textContent, $('kk-code').value]), ['小明', '']);
  });

  it('says once that a login the keyring did not keep will not be remembered', async () => {
    h.backend.on('game_dir_info', () => ({ dir: null, source: null, candidates: [] }));
    for (const remembered of [true, false]) {
      await run(() => {
        clearTimeout(toastState.timer);
        show('toast', false);
        setText('toast', '');
      });
      redeem = () => ({ username: 'kk_user', nickname: '小明', avatar_url: null, remembered });
      await run(() => enterLogin());
      await h.page.clock.runFor(2000); // past the spacing between submissions
      await typeCode('AB3D7K9M');
      await press();
      await h.page.waitForFunction(() => document.body.classList.contains('v-main'));
      const shown = await run(() => (!$('toast').hidden ? $('toast').textContent : ''));
      if (remembered) assert.doesNotMatch(shown, /下次启动需要重新登录/);
      else assert.equal(shown, '已登录，但系统密钥环未能保存登录状态，下次启动需要重新登录');
    }
  });
});

describe('clipboard probe', () => {
  let h;
  let clip; // what kook_clipboard_code does next
  before(async () => {
    h = await openPage(new MockBackend({ kook_clipboard_code: () => clip() }), { clock: true });
  });
  after(() => h.close());
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  const probes = () => h.backend.calls.filter((c) => c.cmd === 'kook_clipboard_code').length;
  const focus = async () => {
    await h.page.clock.runFor(400);
    await run(() => window.dispatchEvent(new Event('focus')));
  };

  it('fills an empty field, shows the hint for 3 s and never submits', async () => {
    clip = () => 'AB3D7K9M';
    await focus();
    await h.page.waitForFunction(() => $('kk-code').value === 'AB3D7K9M');
    assert.equal(await run(() => $('kk-clip').hidden), false);
    await h.page.clock.runFor(2999);
    assert.equal(await run(() => $('kk-clip').hidden), false);
    await h.page.clock.runFor(1);
    assert.equal(await run(() => $('kk-clip').hidden), true);
    assert.equal(h.backend.calls.filter((c) => c.cmd === 'kook_redeem').length, 0);
  });

  it('does not probe over a typed code, and a late answer never overwrites typing', async () => {
    await h.page.fill('#kk-code', 'QWER');
    const before = probes();
    await focus();
    assert.equal(probes(), before);

    await h.page.fill('#kk-code', '');
    let answer;
    clip = () => new Promise((ok) => (answer = ok));
    await focus();
    await until(() => answer !== undefined);
    await h.page.type('#kk-code', 'ZXCV');
    answer('AB3D7K9M');
    await h.page.waitForFunction(() => loginView.clipChecking === false);
    assert.equal(await run(() => $('kk-code').value), 'ZXCV');
  });

  it('ignores a null answer, a malformed one and a failure', async () => {
    for (const c of [() => null, () => 'AB3D', () => 42, () => Promise.reject('io: no clipboard')]) {
      await h.page.fill('#kk-code', '');
      clip = c;
      await focus();
      await h.page.waitForFunction(() => loginView.clipChecking === false);
      assert.deepEqual(await run(() => [$('kk-code').value, $('kk-err').textContent, $('kk-clip').hidden]), ['', '', true]);
    }
    assert.deepEqual(h.errors, []);
  });
});
