// Main view: the play button, the dock's progress box and status line, the
// quick check and the synchronisation of the game files.

// The game's state as the backend last reported it, and whether the dock's
// own check or synchronisation runs. The dock, the download page, the play
// flow, the copy wizard, the settings and the launcher update read it; only
// the setters below change it.
const mainView = {
  gameDir: null, // the backend's answer on the game folder
  syncing: false, // a check or an update of the dock runs
  ready: false, // the last check or update left the game current
  lastCheck: null, // what it found, or { failed } with the player's message
};

// Every command that answers on the game folder replaces it.
const setGameDir = (info) => {
  mainView.gameDir = info;
};
// The player chose another place than the detected installation to copy.
const forgetCopySource = () => {
  mainView.gameDir.copy_from = null;
};
const setSyncing = (on) => {
  mainView.syncing = on;
};
const setReady = (on) => {
  mainView.ready = on;
};
const setLastCheck = (check) => {
  mainView.lastCheck = check;
};

// The dock's own estimate of a synchronisation's speed: when it last took a
// sample, the bytes done then, and bytes per second.
const speed = { t: 0, done: 0, bps: 0 };

// The download page's job belongs to that page; the dock only asks whether
// one runs, and has a pause request cleared when it starts its own work.
const downloadPageBusy = () => askView('dl', 'isBusy') === true;
const clearDownloadPause = () => askView('dl', 'gameWorkStarts');
const refreshDlIfShown = () => {
  if (app.tab === 'dl') askView('dl', 'refresh');
};
const afterGameWork = () => askView('play', 'poll');

// "出击" is held back while the service does not allow play.
const setGo = (label, opts) => {
  const o = opts || {};
  const go = $('go');
  go.textContent = label;
  const blocked = label === '出击' && svcBlocked();
  go.disabled = !!o.disabled || blocked;
  const dark = !!o.dark || blocked;
  go.classList.toggle('dark', dark);
  go.closest('.btn-row').classList.toggle('dim', dark);
};

const BUSY_GO = { disabled: true, dark: true };

const setProgress = (label, pct, sub) => {
  show('prog', true);
  const p = pct === null || pct === undefined ? null : Number(pct);
  setText('prog-label', label);
  setText('prog-pct', p === null ? '' : Math.floor(p) + '%');
  setText('prog-sub', sub === null || sub === undefined ? '' : sub);
  $('bar-fill').style.width = (p === null ? 0 : p).toFixed(1) + '%';
};

const checkPct = (ev) => {
  const e = ev || {};
  const bytesTotal = numberOf(e.check_bytes_total);
  const filesTotal = numberOf(e.check_total);
  if (bytesTotal) return ((numberOf(e.check_bytes) || 0) / bytesTotal) * 100;
  if (filesTotal) return ((numberOf(e.checked) || 0) / filesTotal) * 100;
  return 0;
};

// `dir`, when given, follows the text as a folder cut to the line.
const setFoot = (text, dir) => {
  const el = $('foot-msg');
  el.title = '';
  el.classList.toggle('with-path', dir !== undefined);
  if (dir === undefined) {
    setText('foot-msg', text);
    return;
  }
  const path = document.createElement('span');
  setPath(path, dir);
  el.replaceChildren(document.createTextNode(text), path);
};
// `detail`: the backend's own words, under the message in small print; cut
// and cleaned like every server text, since a failure may carry a whole reply.
const setMainErr = (text, detail) => {
  setText('main-err', text);
  show('main-err', filled(text));
  const more = filled(text) ? lineOf(detail) : '';
  const shown = more !== text ? more : '';
  setText('main-err-detail', shown);
  show('main-err-detail', shown !== '');
};

// What the play button's work may fail with that `humanError` would show as
// the backend's English words: the page says what to do, and the cause goes
// to the details line. A text that `humanError` has a sentence for keeps it.
const PLAY_FAILURES = [
  [
    /^launch: .*\bWine\b/,
    '游戏要在 Wine 里运行，但 Wine 没能准备好。请确认系统已安装 Wine 后再试；原因见下方，还不行请在右上角菜单里「提交反馈」。',
  ],
  [
    /^launch: .*(permission denied|operation not permitted)/i,
    '游戏程序没有运行权限，没能启动。请到「下载」页点「校验文件」修复；装了杀毒软件的话，请把游戏目录加入信任后再试。',
  ],
  [/^launch: game executable not found/, '找不到游戏程序，请到「下载」页点「校验文件」修复后再试。'],
  [
    /^launch: (unresolved placeholder|executable escapes|invalid (environment variable|argument))/,
    '服务器给的启动设置有误，游戏没能启动。请稍后再试，还不行请在右上角菜单里「提交反馈」。',
  ],
  [/^launch: /, '游戏没能启动。请到「下载」页点「校验文件」后再试，还不行请在右上角菜单里「提交反馈」。'],
  [/^(all download sources failed|sha256 mismatch)/, '部分游戏文件下载失败，请检查网络后重试'],
  [
    /^(invalid manifest|unsafe path in manifest|json: |api error |config: )/,
    '服务器的回答有误，请稍后再试；还不行请在右上角菜单里「提交反馈」。',
  ],
];

// The row of a text, unless a row of `humanError` knows it better.
const playFailure = (s) =>
  s.includes('NET_MODULE_MISSING') || s.includes('files failed') ? undefined : PLAY_FAILURES.find(([re]) => re.test(s));

// A code the page has no sentence for (NOT_LOGGED_IN, a server's new code)
// reads as it comes, never as a general sentence that hides it.
const playErrorText = (e) => {
  const row = playFailure(errText(e));
  return row ? row[1] : humanError(e);
};

const showPlayErr = (e) => {
  const s = errText(e);
  setMainErr(playErrorText(e), playFailure(s) ? s : '');
};
const dirText = () => textOf(mainView.gameDir && mainView.gameDir.dir);
const hasGameDir = () => dirText() !== '';

const loadGameDir = async (rescan) => {
  try {
    setGameDir(await invoke('game_dir_info', { rescan: !!rescan }));
  } catch {
    setGameDir({ dir: null, source: null, candidates: [] });
  }
  return mainView.gameDir;
};

const needInstall = () => {
  setReady(false);
  show('prog', false);
  show('resync', false);
  const interrupted = !!(mainView.gameDir && filled(mainView.gameDir.installing));
  setGo(interrupted ? '继续安装' : '去安装游戏', { dark: true });
  setFoot(interrupted ? '游戏还没装完，请到「下载」页继续' : '还没有安装游戏，请先在「下载」页安装游戏');
  setMainErr('');
};

const pickDir = async () => {
  setMainErr('');
  try {
    const picked = await invoke('pick_game_dir');
    if (!picked) return false;
    setGameDir(picked);
    toast('已选择游戏目录');
    return true;
  } catch (e) {
    setMainErr(humanError(e));
    return false;
  }
};

const useCandidate = async (path) => {
  try {
    setGameDir(await invoke('use_game_dir', { path }));
    return true;
  } catch (e) {
    toast(humanError(e));
    return false;
  }
};

// Answers false (after putting the dock into its not-installed state) when
// there is no game folder even after a rescan.
const ensureGameDir = async () => {
  if (!hasGameDir()) await loadGameDir(true);
  if (hasGameDir()) return true;
  needInstall();
  setTab('dl');
  return false;
};

const startGameWork = () => {
  setSyncing(true);
  setReady(false);
  setMainErr('');
  show('resync', false);
  setFoot('已找到游戏：', dirText());
  setGo('检查中', BUSY_GO);
  setProgress('正在检查游戏文件', null, '');
  clearDownloadPause();
};

// A stop by the player ("CANCELLED") is no error: it gets its own button
// label and foot line, and no message.
const showWorkFailure = (e, [stoppedGo, stoppedFoot], [failedGo, failedFoot]) => {
  show('prog', false);
  const stopped = errText(e).startsWith('CANCELLED');
  if (stopped) setMainErr('');
  else showPlayErr(e);
  setGo(stopped ? stoppedGo : failedGo);
  setFoot(stopped ? stoppedFoot : failedFoot);
};

const endGameWork = () => {
  setSyncing(false);
  refreshDlIfShown();
  afterGameWork();
};

const checkGame = async () => {
  if (mainView.syncing || downloadPageBusy()) return;
  if (!(await ensureGameDir())) return;
  startGameWork();
  refreshDlIfShown();
  try {
    const r = await invoke('check_game');
    setLastCheck(r);
    show('prog', false);
    setGo('出击');
    show('resync', true);
    if (!r || numberOf(r.need_files) === 0) {
      setReady(true);
      setFoot('游戏目录：', dirText());
    } else {
      setReady(false);
      setFoot('有游戏更新（' + fmtBytes(r.need_bytes) + '）');
    }
  } catch (e) {
    if (!errText(e).startsWith('CANCELLED')) checkFailed(e);
    showWorkFailure(e, ['出击', '已停止检查'], ['重试', '检查失败，可以重试']);
  }
  endGameWork();
};

// A check that failed leaves the game's state unknown: both tabs say so
// (never "current", never an older check's update), and the status line is
// asked again, since the failure is most often the server's.
const checkFailed = (e) => {
  setReady(false);
  setLastCheck({ failed: playErrorText(e) });
  pollStatus();
};

const runSync = async (full) => {
  if (mainView.syncing || downloadPageBusy()) return;
  if (!(await ensureGameDir())) return;
  Object.assign(speed, { t: 0, done: 0, bps: 0 });
  startGameWork();
  try {
    await invoke('sync_game', { full: full === true });
    setReady(true);
    setLastCheck({ need_files: 0, need_bytes: 0 });
    show('prog', false);
    setGo('出击');
    setFoot('游戏目录：', dirText());
    show('resync', true);
  } catch (e) {
    showWorkFailure(e, ['继续更新', '已暂停'], ['重试更新', '更新失败，可以重试']);
  }
  endGameWork();
};

const enterMain = (u) => {
  if (u) setUser(u);
  view('main');
  renderNews();
  loadNews();
  pollStatus();
  checkGame();
  relayCheck();
};

// ---- events

const downloadSub = (done, total) => {
  const now = Date.now();
  if (speed.t && now - speed.t >= 1000) speed.bps = ((done - speed.done) * 1000) / (now - speed.t);
  if (!speed.t || now - speed.t >= 1000) Object.assign(speed, { t: now, done });
  let sub = fmtBytes(done) + ' / ' + fmtBytes(total);
  if (speed.bps > 0) {
    const mins = Math.max(1, Math.ceil((total - done) / speed.bps / 60));
    sub += ' · ' + fmtBytes(speed.bps) + '/s · 约 ' + mins + ' 分钟';
  }
  return sub;
};

listen('progress', (ev) => {
  if (!mainView.syncing) return;
  const p = recordOf(ev && ev.payload);
  if (p.phase === 'verify') {
    const total = numberOf(p.check_total) || 0;
    setProgress('正在检查游戏文件', checkPct(p), total ? textOf(p.checked) + ' / ' + total + ' 个文件' : '');
  } else if (p.phase === 'done') {
    setProgress('正在收尾', 100, '');
  } else {
    const done = numberOf(p.done) || 0;
    const total = numberOf(p.total) || 0;
    setProgress('正在更新', total ? Math.min(100, (done / total) * 100) : 0, downloadSub(done, total));
  }
});

listen('extra-dlls-moved', (ev) => {
  const names = listOf(recordOf(ev && ev.payload).names).map(textOf);
  if (names.length === 0) return;
  const list = names.slice(0, 3).join('、') + (names.length > 3 ? ' 等' : '');
  toast('已移走 ' + names.length + ' 个不属于游戏的文件（' + list + '），保存在游戏目录 .quillane\\removed-dlls');
});

// Extra files the synchronisation could not move stay where the game may
// load them; the update itself went well, so this is said on the error line,
// which outlasts the start that may follow.
listen('extras-not-moved', (ev) => {
  const paths = listOf(recordOf(ev && ev.payload).paths).map(lineOf).filter(filled);
  if (paths.length === 0) return;
  const list = paths.slice(0, 3).join('、') + (paths.length > 3 ? ' 等' : '');
  setMainErr(
    '有 ' + paths.length + ' 个不属于游戏的文件没能移走（' + list + '），游戏可能还会加载它们。' +
      '请确认游戏目录可以写入，或者手动把它们移出游戏目录，然后点「校验文件」。',
  );
});

// The service allowing play or not changes what "出击" looks like.
const playAllowedChanged = () => {
  if ($('go').textContent === '出击') setGo('出击');
};

registerView('main', { playAllowedChanged });

// ---- the resync link and the small menu (a press of the play button is the
// play flow's, 76-play.js)

$('resync').addEventListener('click', () => runSync(true));

const closeMainMenu = () => {
  show('menu', false);
  $('menu-btn').setAttribute('aria-expanded', 'false');
};

$('menu-btn').addEventListener('click', (e) => {
  e.stopPropagation();
  const open = $('menu').hidden;
  show('menu', open);
  $('menu-btn').setAttribute('aria-expanded', open ? 'true' : 'false');
});

document.addEventListener('mousedown', (e) => {
  if ($('menu').hidden || $('menu').contains(e.target) || $('menu-btn').contains(e.target)) return;
  closeMainMenu();
});

for (const item of document.querySelectorAll('#menu [data-act]')) {
  item.addEventListener('click', async () => {
    closeMainMenu();
    const act = item.dataset.act;
    if (act === 'settings') {
      askView('settings', 'open', 'game');
    } else if (act === 'verify') {
      runSync(true);
    } else if (act === 'dir') {
      if (mainView.syncing) toast('请等检查完成');
      else if (await pickDir()) runSync();
    }
  });
}
