// The report dialog over the scripted backend: the form and its list, the
// note counter, the privacy notice asked once, sending with progress, the
// failure and retry, and the code's copy.
'use strict';

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, MockBackend } = require('./harness');

after(closeBrowser);

const ENTRIES = [
  { name: 'report-info.json', size: null, included: null, truncated: false, purpose: '本次反馈的说明' },
  { name: 'logs/game/MarrowgateGame.log', size: 9437184, included: 8388608, truncated: true, purpose: '游戏日志' },
  { name: 'logs/settings/Input.ini', size: 2048, included: 2048, truncated: false, purpose: '按键设置' },
];
const CRASH = { name: 'crash/x/CrashContext.runtime-xml', size: 4096, included: 4096, truncated: false, purpose: '崩溃' };

// A promise the test settles by hand.
const deferred = () => {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
};

describe('report dialog', () => {
  let h;
  let submit; // what report_submit does next
  let preview;
  const run = (fn, ...args) => h.page.evaluate(fn, ...args);
  const calls = (cmd) => h.backend.calls.filter((c) => c.cmd === cmd);
  const state = () =>
    run(() => ({
      step: rep.step,
      busy: rep.busy,
      shown: !$('rep').hidden,
      form: !$('rep-form').hidden,
      privacy: !$('rep-privacy').hidden,
      prog: !$('rep-prog').hidden,
      done: !$('rep-done').hidden,
      ok: $('rep-ok').textContent,
      okDisabled: $('rep-ok').disabled,
      cancel: $('rep-cancel').hidden ? null : $('rep-cancel').textContent,
      cancelDisabled: $('rep-cancel').disabled,
      err: $('rep-err').textContent,
      count: $('rep-count').textContent,
    }));
  const open = async () => {
    await h.page.click('#login-report');
    await until(() => calls('report_preview').length > 0);
    await h.page.waitForFunction(() => $('rep-list').children.length > 0);
  };
  const typeNote = (text) => h.page.fill('#rep-note', text);
  const ok = () => h.page.click('#rep-ok');

  before(async () => {
    const backend = new MockBackend({
      report_preview: (args) => (args.includeCrash ? [...ENTRIES, CRASH] : ENTRIES),
      report_preview_content: (args) => preview(args),
      report_submit: (args) => submit(args),
    });
    h = await openPage(backend);
  });
  after(() => h.close());
  beforeEach(async () => {
    submit = () => 'RPT-0001';
    preview = (args) => `tail of ${args.name}`;
    await run(() => {
      rep.busy = false;
      repClose();
      localStorage.clear();
    });
    h.backend.calls.length = 0;
  });

  it('opens on the form with its defaults and lists what goes along', async () => {
    await open();
    const s = await state();
    assert.deepEqual(
      [s.shown, s.form, s.privacy, s.prog, s.done, s.ok, s.okDisabled, s.cancel, s.count],
      [true, true, false, false, false, '上传', true, '取消', '0/500'],
    );
    assert.equal(await run(() => document.activeElement.id), 'rep-note');
    assert.equal(await run(() => document.querySelector('input[name="rep-kind"]:checked').value), 'hang');
    assert.deepEqual(calls('report_preview').map((c) => c.args), [{ includeCrash: true }]);
    // Each row's parts in markup order, and each part right of the one before.
    const rows = await run(() =>
      [...document.querySelectorAll('#rep-list .rep-row')].map((row) => {
        const parts = [...row.children];
        const lefts = parts.map((p) => p.getBoundingClientRect().left);
        return [...parts.map((p) => p.textContent), lefts.every((x, i) => i === 0 || x > lefts[i - 1])];
      }),
    );
    assert.deepEqual(rows, [
      ['report-info.json', '预览', '上传时生成', true],
      ['logs/game/MarrowgateGame.log', '预览', '8.0 MB（只取末尾，共 9.0 MB）', true],
      ['logs/settings/Input.ini', '预览', '2 KB', true],
      ['crash/x/CrashContext.runtime-xml', '预览', '4 KB', true],
    ]);
    // Binary units, as the launcher cuts a log to its last 8 MiB.
    assert.equal(await run(() => $('rep-total').textContent), '　共约 8.0 MB');

    // Unticking the crash box loads the list again without the crash files.
    await h.page.click('#rep-crash');
    await until(() => calls('report_preview').length === 2);
    await h.page.waitForFunction(() => $('rep-list').children.length === 3);
    assert.deepEqual(calls('report_preview')[1].args, { includeCrash: false });
    assert.deepEqual(h.errors, []);
  });

  it('shows a failed list and an empty one', async () => {
    h.backend.on('report_preview', () => Promise.reject('BUSY'));
    try {
      await open();
      assert.equal(await run(() => $('rep-total').textContent), '（读取失败：' + (await run(() => humanError('BUSY'))) + '）');
      assert.equal(await run(() => $('rep-list').textContent), '没有找到日志文件');
      h.backend.on('report_preview', () => []);
      await h.page.click('#rep-crash');
      await h.page.waitForFunction(() => $('rep-list').children.length === 1 && $('rep-total').textContent !== '' && !$('rep-total').textContent.startsWith('（读取失败'));
      assert.equal(await run(() => $('rep-list').textContent), '没有找到日志文件');
    } finally {
      h.backend.on('report_preview', (args) => (args.includeCrash ? [...ENTRIES, CRASH] : ENTRIES));
    }
  });

  // A player without a game log folder (no Wine prefix yet) is told so and
  // still sends the note with the launcher's own part.
  it('without game logs shows a notice and still sends', async () => {
    const notice = '（没有找到游戏日志，可以只提交说明）';
    for (const answer of [() => [ENTRIES[0]], () => Promise.reject('NO_LOGS_DIR')]) {
      h.backend.on('report_preview', answer);
      try {
        await open();
        await h.page.waitForFunction((t) => $('rep-total').textContent === t, notice);
        await typeNote('进不去游戏');
        await run(() => localStorage.setItem('report-privacy-ok', '1'));
        await ok();
        await h.page.waitForFunction(() => rep.step === 'done');
        assert.equal(await run(() => $('rep-code').textContent), 'RPT-0001');
        assert.equal(calls('report_submit').length, 1);
      } finally {
        h.backend.on('report_preview', (args) => (args.includeCrash ? [...ENTRIES, CRASH] : ENTRIES));
        await run(() => repClose());
        h.backend.calls.length = 0;
      }
    }
    assert.deepEqual(h.errors, []);
  });

  it('previews an item inline and collapses it again', async () => {
    const answer = deferred();
    preview = () => answer.promise;
    await open();
    const button = '#rep-list .rep-item:nth-child(2) button';
    await h.page.click(button);
    const view = () => run(() => document.querySelector('#rep-list .rep-item:nth-child(2) .rep-view')?.textContent ?? null);
    assert.equal(await view(), '读取中…');
    assert.equal(await run((b) => document.querySelector(b).getAttribute('aria-expanded'), button), 'true');
    assert.deepEqual(calls('report_preview_content')[0].args, { includeCrash: true, name: 'logs/game/MarrowgateGame.log' });
    answer.resolve('line 1\nline 2');
    await h.page.waitForFunction(() => document.querySelector('.rep-view').textContent === 'line 1\nline 2');
    await h.page.click(button);
    assert.equal(await view(), null);
    assert.equal(await run((b) => document.querySelector(b).textContent, button), '预览');
    // A failed read shows its message in the block.
    preview = () => Promise.reject('config: no such item: x');
    await h.page.click(button);
    await h.page.waitForFunction(() => document.querySelector('.rep-view').textContent !== '读取中…');
    assert.equal(await view(), 'config: no such item: x');
  });

  it('counts the note in characters and cuts it at 500 of them', async () => {
    await open();
    await typeNote('卡住了😀');
    assert.equal((await state()).count, '4/500');
    assert.equal((await state()).okDisabled, false);
    // 500 characters outside the basic plane are 1000 UTF-16 units: all stay.
    const astral = '😀'.repeat(500);
    await typeNote(astral);
    assert.equal(await run(() => $('rep-note').value.length), 1000);
    assert.equal((await state()).count, '500/500');
    await typeNote(astral + '多');
    assert.equal(await run(() => Array.from($('rep-note').value).length), 500);
    assert.equal((await state()).count, '500/500');
    // Blanks only: OK stays disabled.
    await typeNote(' \u3000\t ');
    assert.equal((await state()).okDisabled, true);
    // An empty note pressed through the keyboard path gets the mark and the line.
    await run(() => repOk());
    assert.equal(await run(() => $('rep-note').classList.contains('bad')), true);
    assert.equal((await state()).err, '请先写一下问题说明');
    await h.page.type('#rep-note', 'x');
    assert.equal(await run(() => $('rep-note').classList.contains('bad')), false);
  });

  it('asks for the privacy consent once, remembered across restarts, and sends with progress', async () => {
    const answer = deferred();
    submit = () => answer.promise;
    await open();
    await h.page.click('input[name="rep-kind"][value="crash"]');
    await typeNote('  游戏一进大厅就闪退  ');
    await ok();
    let s = await state();
    assert.deepEqual([s.step, s.privacy, s.form, s.ok, s.cancel], ['privacy', true, false, '同意并上传', '返回']);
    assert.match(await run(() => $('rep-priv-text').textContent), /^上传的内容：游戏和启动器的日志文件.*保留时间：服务器保存 30 天后自动删除，只有管理员能查看。$/s);
    assert.equal(await run(() => $('rep-priv-text').querySelectorAll('p > b').length), 4);
    // Back to the form and forward again.
    await h.page.click('#rep-cancel');
    assert.equal((await state()).step, 'form');
    await ok();
    await ok();
    s = await state();
    assert.deepEqual([s.step, s.prog, s.ok, s.okDisabled, s.cancelDisabled], ['sending', true, '上传中…', true, true]);
    assert.equal(await run(() => localStorage.getItem('report-privacy-ok')), '1');
    assert.deepEqual(calls('report_submit')[0].args, { kind: 'crash', note: '游戏一进大厅就闪退', includeCrash: true });
    assert.deepEqual(await run(() => [$('rep-sub').textContent, $('rep-pct').textContent]), ['正在打包…', '']);

    await h.emit('report-progress', { phase: 'uploading', done: 524288, total: 2097152 });
    assert.deepEqual(await run(() => [$('rep-sub').textContent, $('rep-pct').textContent, $('rep-fill').style.width]), [
      '正在上传（512 KB / 2.0 MB）',
      '25%',
      '25%',
    ]);
    await h.emit('report-progress', { phase: 'uploading', done: 10, total: 0 });
    assert.equal(await run(() => $('rep-pct').textContent), '0%');
    await h.emit('report-progress', { phase: 'done', done: 0, total: 0 });
    assert.equal(await run(() => $('rep-pct').textContent), '0%');

    answer.resolve('RPT-7Q2K');
    await h.page.waitForFunction(() => rep.step === 'done');
    s = await state();
    assert.deepEqual([s.done, s.form, s.ok, s.cancel, s.busy], [true, false, '关闭', null, false]);
    assert.equal(await run(() => $('rep-code').textContent), 'RPT-7Q2K');
    await ok();
    assert.equal((await state()).shown, false);
    assert.equal(await run(() => document.activeElement.id), 'login-report');

    // A later run of the launcher: the consent is still there, no question.
    await h.page.reload();
    await h.page.waitForFunction(() => document.body.classList.contains('v-login'));
    h.backend.calls.length = 0;
    submit = () => 'RPT-0002';
    await open();
    await typeNote('again');
    await ok();
    await h.page.waitForFunction(() => rep.step === 'done');
    assert.equal(calls('report_submit').length, 1);
    assert.equal(await run(() => $('rep-code').textContent), 'RPT-0002');
  });

  it('asks again each time when local storage refuses the consent', async () => {
    await run(() => {
      Storage.prototype.__setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = () => {
        throw new Error('quota');
      };
    });
    try {
      for (let i = 0; i < 2; i++) {
        await open();
        await typeNote('note');
        await ok();
        assert.equal((await state()).step, 'privacy');
        await ok();
        await h.page.waitForFunction(() => rep.step === 'done');
        await ok();
        h.backend.calls.length = 0;
      }
    } finally {
      await run(() => {
        Storage.prototype.setItem = Storage.prototype.__setItem;
      });
    }
  });

  it('keeps the dialog while sending and shows the running upload when reopened', async () => {
    await run(() => localStorage.setItem('report-privacy-ok', '1'));
    const answer = deferred();
    submit = () => answer.promise;
    await open();
    await typeNote('note');
    await ok();
    assert.equal((await state()).step, 'sending');
    await run(() => repClose());
    await h.page.click('#rep-cancel', { force: true });
    await h.page.mouse.click(5, 5); // the backdrop
    assert.equal((await state()).shown, true);
    // Hidden by other means, then reopened: the same upload, no new list.
    await run(() => show('rep', false));
    const lists = calls('report_preview').length;
    await run(() => openReport());
    let s = await state();
    assert.deepEqual([s.shown, s.step, s.prog], [true, 'sending', true]);
    assert.equal(calls('report_preview').length, lists);
    // A second press while sending starts nothing.
    await run(() => repSend());
    assert.equal(calls('report_submit').length, 1);
    answer.reject('BUSY');
    await h.page.waitForFunction(() => rep.step === 'failed');
    s = await state();
    assert.deepEqual([s.form, s.ok, s.cancel, s.err], [true, '重试', '关闭', '正在处理上一个操作，请稍等']);
    await h.page.mouse.click(5, 5);
    assert.equal((await state()).shown, false);
  });

  it('fails with the message, keeps the note, and retries anew', async () => {
    await run(() => localStorage.setItem('report-privacy-ok', '1'));
    submit = () => Promise.reject('RATE_LIMITED: {"retry_after":300}');
    await open();
    await typeNote('第一次');
    await ok();
    await h.page.waitForFunction(() => rep.step === 'failed');
    let s = await state();
    assert.deepEqual([s.err, s.okDisabled, s.ok], ['上报太频繁，请 5 分钟后再试', false, '重试']);
    assert.equal(await run(() => $('rep-note').value), '第一次');
    // The note typed during the failed step goes with the retry, even empty.
    await typeNote('');
    submit = (args) => (args.note === '' ? Promise.reject('NOTE_REQUIRED') : 'X');
    await ok();
    await h.page.waitForFunction(() => rep.step === 'failed' && $('rep-err').textContent !== '');
    assert.equal((await state()).err, '请先写一下问题说明');
    await typeNote('第二次');
    submit = () => 'RPT-9';
    await ok();
    await h.page.waitForFunction(() => rep.step === 'done');
    assert.deepEqual(calls('report_submit').map((c) => c.args.note), ['第一次', '', '第二次']);
  });

  it('copies the code or says it could not', async () => {
    await run(() => localStorage.setItem('report-privacy-ok', '1'));
    await open();
    await typeNote('n');
    await ok();
    await h.page.waitForFunction(() => rep.step === 'done');
    await run(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: { writeText: async (t) => window.__copied.push(t) },
      });
    });
    await h.page.click('#rep-copy');
    await h.page.waitForFunction(() => $('toast').textContent === '已复制反馈编号');
    assert.deepEqual(await run(() => window.__copied), ['RPT-0001']);
    await run(() => {
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: { writeText: async () => Promise.reject(new Error('denied')) },
      });
    });
    await h.page.click('#rep-copy');
    await h.page.waitForFunction(() => $('toast').textContent === '复制失败，请手动复制');
  });
});
