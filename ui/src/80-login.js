// Login view: a one-time code from the chat platform's bot, checked here
// before it is sent, with the spacing and cool-down that keep a player from
// hammering the server.
const KK_LEN = 8;
const KK_BAD = /[01OIL]/;
const KK_BAD_TEXT = '登录码里没有 0、O、1、I、L 这几个字符，请对照 KOOK 里的登录码再看一下（建议直接复制粘贴）';
const KK_REMEMBERED = /^KOOK_CODE_(?:INVALID|EXPIRED|USED|FORMAT)/;
const KK_RAW_CODE = /^[A-Z][A-Z0-9_]{2}/;

const loginView = {
  busy: false,
  lockUntil: 0,
  lockTimer: null,
  failedCode: '', // the code the server refused, and what it said
  failedMsg: '',
  lastSubmit: 0,
  clipTimer: null,
  clipChecking: false,
  clipLast: 0,
};

// Full-width forms (input methods, chat programs) become their plain forms.
const kkHalf = (v) =>
  textOf(v).replace(/[\uFF01-\uFF5E\u3000]/g, (c) =>
    c === '\u3000' ? ' ' : String.fromCharCode(c.charCodeAt(0) - 0xfee0),
  );

const kkNormalize = (v) =>
  kkHalf(v)
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, KK_LEN);

// From a pasted sentence, the first run of exactly eight letters and digits.
const kkExtract = (text) => {
  const runs = kkHalf(text).toUpperCase().match(/[A-Z0-9]+/g) || [];
  const exact = runs.find((r) => r.length === KK_LEN);
  return exact !== undefined ? exact : kkNormalize(text);
};

const kkLocked = () => Date.now() < loginView.lockUntil;

const kkSync = () => {
  $('kk-go').disabled = loginView.busy || kkLocked() || kkNormalize($('kk-code').value).length !== KK_LEN;
};

const kkSetErr = (text) => {
  setText('kk-err', text);
  delete $('kk-err').dataset.lock;
};

const kkLockText = () => {
  const left = Math.max(1, Math.ceil((loginView.lockUntil - Date.now()) / 1000));
  const wait = left >= 90 ? Math.ceil(left / 60) + ' 分钟' : left + ' 秒';
  return '尝试次数过多，请 ' + wait + '后再试';
};

const kkShowLock = () => {
  setText('kk-err', kkLockText());
  $('kk-err').dataset.lock = '1';
};

const kkLockTick = () => {
  if (kkLocked()) {
    kkShowLock();
    return;
  }
  clearInterval(loginView.lockTimer);
  loginView.lockTimer = null;
  if ($('kk-err').dataset.lock !== undefined) kkSetErr('');
  kkSync();
};

// No length, 0 or no number: 60 s. Any other length, a negative one too,
// is held between 5 s and an hour.
const kkStartLock = (secs) => {
  const n = numberOf(secs);
  const len = Math.min(3600, Math.max(5, n === null || n === 0 ? 60 : n));
  loginView.lockUntil = Date.now() + len * 1000;
  clearInterval(loginView.lockTimer);
  kkLockTick();
  loginView.lockTimer = setInterval(kkLockTick, 1000);
  kkSync();
};

const kkHideClipHint = () => {
  clearTimeout(loginView.clipTimer);
  loginView.clipTimer = null;
  show('kk-clip', false);
};

const kkFail = async (e, code) => {
  const s = errText(e);
  if (s.startsWith('BANNED')) {
    setText('kk-banner', humanError(s));
    show('kk-banner', true);
  } else if (s.startsWith('LOCKED') || s.startsWith('RATE_LIMITED')) {
    kkStartLock(svcErrData(s).retry_after);
  } else if (s.startsWith('MAINTENANCE')) {
    const d = svcErrData(s);
    const answer = await dialogOpen({
      title: lineOf(d.title) || SVC_FALLBACK,
      lines: [lineOf(d.message) || SVC_FALLBACK],
      ok: '知道了',
      cancel: null,
      noIcon: true,
    });
    if (answer === true) dialogClose();
  } else {
    const m = humanError(s);
    const shown = m === errorLine(s) && KK_RAW_CODE.test(s) ? '登录失败，请稍后重试（' + m + '）' : m;
    kkSetErr(shown);
    if (KK_REMEMBERED.test(s)) {
      loginView.failedCode = code;
      loginView.failedMsg = shown;
    }
  }
};

const doKookLogin = async () => {
  if (loginView.busy) return;
  if (kkLocked()) {
    kkShowLock();
    return;
  }
  const code = kkNormalize($('kk-code').value);
  if (code !== '' && code === loginView.failedCode) {
    kkSetErr(loginView.failedMsg);
    return;
  }
  const now = Date.now();
  if (now - loginView.lastSubmit < 1000) return;
  loginView.lastSubmit = now;
  kkSetErr('');
  show('kk-banner', false);
  kkHideClipHint();
  if (code.length < KK_LEN) {
    kkSetErr('请输入 ' + KK_LEN + ' 位登录码');
    return;
  }
  if (KK_BAD.test(code)) {
    kkSetErr(KK_BAD_TEXT);
    return;
  }
  loginView.busy = true;
  $('kk-go').disabled = true;
  setText('kk-go', '登录中…');
  try {
    const u = await invoke('kook_redeem', { code });
    $('kk-code').value = '';
    enterMain(u);
    // The desktop's keyring refused the session, did not answer in time, or
    // there is none: the session holds for this run only.
    if (u && u.remembered === false) toast('已登录，但系统密钥环未能保存登录状态，下次启动需要重新登录');
  } catch (e) {
    await kkFail(e, code);
  } finally {
    loginView.busy = false;
    setText('kk-go', '登录');
    kkSync();
  }
};

// Never submits: a code copied by accident from someone else must not log
// the player into another account.
const kkCheckClipboard = async () => {
  const now = Date.now();
  if (loginView.clipChecking || loginView.busy || now - loginView.clipLast < 400) return;
  loginView.clipLast = now;
  if ($('login').hidden || $('kk-code').value !== '') return;
  loginView.clipChecking = true;
  try {
    const text = await invoke('kook_clipboard_code');
    const code = isText(text) ? kkNormalize(text) : '';
    // The player may have typed while the backend answered.
    if (code.length === KK_LEN && $('kk-code').value === '') {
      $('kk-code').value = code;
      kkSetErr('');
      kkSync();
      show('kk-clip', true);
      clearTimeout(loginView.clipTimer);
      loginView.clipTimer = setTimeout(kkHideClipHint, 3000);
    }
  } catch {
    // no code on the clipboard is nothing to report
  } finally {
    loginView.clipChecking = false;
  }
};

const enterLogin = () => {
  pollStatus();
  setUser(null);
  view('login');
  kkSetErr('');
  show('kk-banner', false);
};

const kkField = $('kk-code');
kkField.addEventListener('paste', (e) => {
  const text = e.clipboardData ? e.clipboardData.getData('text') : '';
  if (!text) return;
  e.preventDefault();
  kkField.value = kkExtract(text);
  kkField.dispatchEvent(new Event('input', { bubbles: true }));
});
kkField.addEventListener('input', () => {
  const normal = kkNormalize(kkField.value);
  if (kkField.value !== normal) kkField.value = normal;
  if (!kkLocked()) kkSetErr('');
  kkHideClipHint();
  kkSync();
});
kkField.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  if (e.repeat || loginView.busy) return;
  doKookLogin();
});
$('kk-go').addEventListener('click', doKookLogin);
$('login-report').addEventListener('click', () => askView('report', 'open'));
window.addEventListener('focus', kkCheckClipboard);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) kkCheckClipboard();
});

try {
  localStorage.removeItem('login-pane');
} catch {
  // storage may be unavailable; the old item then does no harm either
}

registerView('login', { enter: enterLogin });
