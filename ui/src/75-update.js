// Launcher updates: the timed check, the update dialog, the title-bar note
// of a put-off or deferred update, and the installation's progress.
const updateView = {
  flowBusy: false,
  lastCheck: Date.now(),
  askedOptional: null, // the optional version already offered in this run
  deferTimer: null,
  speed: { t: 0, done: 0, bps: 0 },
  installing: false,
};

const UPD_PERIOD_MS = 600000;
const UPD_VISIBLE_GAP_MS = 300000;
const UPD_PERIODIC_WAIT_MS = 15000;
const DEFER_POLL_MS = 10000;
const UPD_SPEED_SAMPLE_MS = 800;

const gameIsRunning = async () => (await invoke('game_is_running').catch(() => false)) === true;

// The answer, however long the backend's lookup takes (each endpoint has a
// limit of its own there); a failure counts as none.
const checkUpdate = async () => {
  updateView.lastCheck = Date.now();
  const v = await invoke('check_update').catch(() => null);
  return v && typeof v === 'object' ? v : null;
};

// Whichever comes first: the answer (a failure counts as none) or null
// after `ms`.
const checkUpdateWithTimeout = (ms) => {
  updateView.lastCheck = Date.now();
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    invoke('check_update').then(
      (v) => {
        clearTimeout(timer);
        resolve(v && typeof v === 'object' ? v : null);
      },
      () => {
        clearTimeout(timer);
        resolve(null);
      },
    );
  });
};

// Another flow, a job or an open dialog has the player's attention.
const updateMustWait = () => updateView.flowBusy || downloadPageBusy() || mainView.syncing || !$('dlg-overlay').hidden;

const setUpdateNote = (text, onClick) => {
  const note = $('update');
  setText('update', text);
  note.title = textOf(text);
  note.style.cursor = onClick ? 'pointer' : 'default';
  note.onclick = onClick;
  show('update', true);
};

// Answers nothing when the backend answered (it found no update to install
// any more: the launcher goes on), the error on failure. On success the
// backend ends the launcher and nothing answers.
const installLauncherUpdate = async (info) => {
  updateView.speed = { t: 0, done: 0, bps: 0 };
  updateView.installing = true;
  settleDialog(DIALOG_DISPLACED);
  show('dlg-overlay', true);
  dialogProgress('正在更新启动器 ' + fmtLauncherVer(info.version), 0, '正在下载…');
  try {
    await invoke('install_update');
    dialogClose();
    return undefined;
  } catch (e) {
    dialogClose();
    return e;
  } finally {
    updateView.installing = false;
  }
};

// What the player can do about a failed update; the updater's own words
// follow on the next line.
const updateFailLine = (s) => {
  if (s.startsWith('BUSY')) return humanError(s);
  if (/signature/i.test(s)) return '下载的更新包没有通过安全校验，已经丢弃。请稍后点「重试」；一直不行的话，请在 KOOK 社区告诉管理员。';
  return '启动器没能更新。请检查网络后点「重试」；一直不行的话，请在 KOOK 社区告诉管理员。';
};

// Answers true when the launcher closes (or restarts) for the update.
const runUpdateFlow = async (info) => {
  const optional = info.optional === true;
  const notes = noteLines(info.notes);
  for (;;) {
    const ok = await dialogOpen({
      title: '发现启动器新版本',
      from: fmtLauncherVer(info.current),
      to: fmtLauncherVer(info.version),
      lines: notes.length ? notes : ['问题修复与体验优化'],
      size: optional ? '' : '更新后才能继续使用',
      ok: '立即更新',
      cancel: optional ? '稍后再说' : '退出启动器',
    });
    if (ok === DIALOG_DISPLACED) return displacedUpdate(info);
    if (ok === false) {
      if (optional) break;
      win.close();
      return true;
    }
    const err = await installLauncherUpdate(info);
    if (err === undefined) return false;
    const retry = await dialogOpen({
      title: '启动器更新失败',
      lines: [updateFailLine(errText(err)), lineOf(errText(err))].filter(filled),
      ok: '重试',
      cancel: '退出启动器',
    });
    if (retry === DIALOG_DISPLACED) return displacedUpdate(info);
    if (retry === false) {
      win.close();
      return true;
    }
  }
  setUpdateNote('启动器有新版本 ' + fmtLauncherVer(info.version) + '，点这里更新', () => {
    if (!updateView.installing) installLauncherUpdate(info);
  });
  return false;
};

// Another flow took the dialog over: a mandatory update is asked again once
// the dialog is free, never skipped; an optional one waits for its note.
const displacedUpdate = (info) => {
  if (info.optional !== true) deferUpdateUntilGameExits(info);
  return false;
};

const runUpdateFlowOnce = async (info) => {
  if (updateView.flowBusy) return false;
  updateView.flowBusy = true;
  try {
    return await runUpdateFlow(info);
  } finally {
    updateView.flowBusy = false;
  }
};

const deferUpdateUntilGameExits = (info) => {
  clearInterval(updateView.deferTimer);
  setUpdateNote('启动器有新版本 ' + fmtLauncherVer(info.version) + '，游戏退出后自动更新', null);
  let asking = false;
  const timer = setInterval(async () => {
    if (asking || updateMustWait()) return;
    asking = true;
    const running = await gameIsRunning();
    asking = false;
    if (running || updateMustWait() || updateView.deferTimer !== timer) return;
    clearInterval(timer);
    updateView.deferTimer = null;
    show('update', false);
    runUpdateFlowOnce(info);
  }, DEFER_POLL_MS);
  updateView.deferTimer = timer;
};

// An optional version is offered once a run, also when the start-up check
// found it first.
const setAskedOptional = (version) => {
  updateView.askedOptional = version;
};

const runtimeUpdateCheck = async () => {
  if (updateMustWait()) return;
  const info = await checkUpdateWithTimeout(UPD_PERIODIC_WAIT_MS);
  if (!info || updateMustWait()) return;
  if (info.optional === true) {
    if (info.version === updateView.askedOptional) return;
    updateView.askedOptional = info.version;
  }
  if (await gameIsRunning()) {
    if (info.optional !== true) deferUpdateUntilGameExits(info);
    return;
  }
  if (updateMustWait()) return;
  runUpdateFlowOnce(info);
};

setInterval(runtimeUpdateCheck, UPD_PERIOD_MS);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden && Date.now() - updateView.lastCheck >= UPD_VISIBLE_GAP_MS) runtimeUpdateCheck();
});

listen('update-progress', (ev) => {
  if (!updateView.installing) return;
  const p = recordOf(ev && ev.payload);
  if (p.phase === 'installing') {
    dialogProgress('正在安装', 100, '完成后自动重启');
    return;
  }
  const done = numberOf(p.done) || 0;
  if (p.total === null || p.total === undefined) {
    dialogProgress(null, null, fmtBytes(done));
    return;
  }
  const total = numberOf(p.total) || 0;
  const now = Date.now();
  if (!updateView.speed.t) updateView.speed = { t: now, done, bps: 0 };
  else if (now - updateView.speed.t >= UPD_SPEED_SAMPLE_MS) {
    updateView.speed = { t: now, done, bps: ((done - updateView.speed.done) * 1000) / (now - updateView.speed.t) };
  }
  let sub = fmtBytes(done) + ' / ' + fmtBytes(total);
  if (updateView.speed.bps > 0) sub += ' · ' + fmtBytes(updateView.speed.bps) + '/s';
  dialogProgress(null, total ? Math.min(100, (done / total) * 100) : 0, sub);
});
