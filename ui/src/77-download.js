// The download page: where the game lives, its installation, pause and
// resume, the full check, the update, moving and uninstalling. The page
// renders what the backend reports; its jobs' progress arrives as events.
const dlView = {
  busy: null, // null, "download", "sync" or "move"
  pausing: false, // true: a pause asked for; "stop": a stop of a check
  gen: 0, // the newest refresh; an older one drops what it learns
  uninstallBusy: false,
  // The highest share of the game, and the most bytes, shown for the
  // installation under way or paused: the bar, its percentage and the byte
  // count never go back, also across a pause (the engine takes back the
  // bytes of the parts a pause cut off, and a resume fetches them again)
  // and through a resume's check.
  installPct: 0,
  installDone: 0,
};

const PRESS_HOLD_MS = 1500;
const STEP_WORDS = { wait: '等待', run: '进行中', ok: '完成', pause: '已暂停' };
const DL_BUTTONS = { pause: 'dl-pause', resume: 'dl-resume', update: 'dl-update', verify: 'dl-verify', uninstall: 'dl-uninstall' };

const dlSteps = (...states) => {
  states.forEach((st, i) => {
    const el = $('dl-s' + (i + 1));
    el.className = 's-' + st;
    el.querySelector('em').textContent = STEP_WORDS[st];
  });
};

const dlShow = (pct, text, cls, sub) => {
  const p = pct === null || pct === undefined ? null : Number(pct);
  setText('dl-pct', p === null ? '—' : Math.floor(p) + '%');
  $('dl-fill').style.width = (p === null ? 0 : Math.min(100, p)).toFixed(1) + '%';
  setText('dl-state', text);
  $('dl-state').className = 'dl-state' + (cls ? ' ' + cls : '');
  setText('dl-sub', sub);
};

const dlButtons = (names) => {
  for (const [name, id] of Object.entries(DL_BUTTONS)) show(id, names.includes(name));
};

const setDlErr = (text) => {
  setText('dl-err', text);
  show('dl-err', filled(text));
};

// A plan's problem is "CODE: message for the player".
const problemText = (p) => {
  const s = textOf(p);
  const m = /^[A-Z][A-Z0-9_]*: ([\s\S]*)$/.exec(s);
  return m ? m[1] : s;
};

const sizesLine = (done, total) => fmtBytes(done) + ' / ' + fmtBytes(total);

const dlJobRunning = () => !!dlView.busy || mainView.syncing;

// ---- progress

const installPct = (pct) => {
  dlView.installPct = Math.max(dlView.installPct, Math.min(100, Number(pct) || 0));
  return dlView.installPct;
};

// The installation's byte count as shown: never below what was shown
// before, never above the game's size.
const installDone = (done, total) => {
  dlView.installDone = Math.max(dlView.installDone, Number(done) || 0);
  return total ? Math.min(dlView.installDone, total) : dlView.installDone;
};

const forgetInstallShown = () => {
  dlView.installPct = 0;
  dlView.installDone = 0;
};

const dlProgress = (p) => {
  if (dlView.busy !== 'move' && p.phase !== 'done') setText('dl-pause', p.phase === 'verify' ? '停止' : '暂停');
  const installing = dlView.busy === 'download';
  if (p.phase === 'verify') {
    const total = Number(p.check_total) || 0;
    let sub = '';
    if (total) {
      sub = textOf(p.checked) + ' / ' + total + ' 个文件';
      if (Number(p.check_bytes_total)) sub += ' · ' + sizesLine(p.check_bytes, p.check_bytes_total);
    }
    dlSteps('run', 'wait', 'wait');
    // An installation's bar is the game's share on disk; its check only counts files.
    dlShow(installing ? dlView.installPct : checkPct(p), '正在检查文件', 'on', sub);
  } else if (p.phase === 'done' && installing) {
    dlSteps('ok', 'ok', 'ok');
    dlShow(100, '已完成', 'on', '');
  } else if (p.phase === 'done') {
    // A check or update sends its last event also when files failed: it is
    // finished only once its answer says how it ended, so the bar and the
    // steps stay where its work left them.
    setText('dl-state', '正在收尾');
  } else {
    const total = Number(p.total) || 0;
    const done = installing ? installDone(p.done, total) : Number(p.done) || 0;
    const parts = [sizesLine(done, total)];
    if (Number(p.bps) > 0) parts.push(fmtBytes(p.bps) + '/s', '剩余' + fmtEta(p.eta_secs));
    dlSteps('ok', 'run', 'wait');
    const pct = total ? (done / total) * 100 : 100;
    dlShow(installing ? installPct(pct) : pct, dlView.pausing ? '正在暂停…' : '正在下载', 'on', parts.join(' · '));
  }
};

const payloadOf = (ev) => (ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {});

listen('dl-progress', (ev) => {
  if (dlView.busy === 'download') dlProgress(payloadOf(ev));
});
listen('progress', (ev) => {
  if (app.tab === 'dl' && (dlView.busy === 'sync' || mainView.syncing)) dlProgress(payloadOf(ev));
});

// ---- refresh

const refreshDl = async () => {
  if (dlView.busy) return;
  const gen = ++dlView.gen;
  const stale = () => gen !== dlView.gen || !!dlView.busy;
  if (!mainView.gameDir) await loadGameDir(false);
  if (stale()) return;
  setDlErr('');
  const g = mainView.gameDir || {};
  const place = [g.dir, g.installing, g.install_to].find(filled);
  if (filled(place)) setPath($('dl-dir'), place);
  else {
    setText('dl-dir', '—');
    $('dl-dir').title = '';
  }
  $('dl-open').disabled = !(filled(g.dir) || filled(g.installing));
  $('dl-move').disabled = mainView.syncing;
  show('dl-ver', false);
  const showChip = (release) => {
    setText('dl-ver', '版本 ' + fmtRelease(release));
    show('dl-ver', true);
  };

  if (filled(g.dir)) {
    forgetInstallShown();
    show('dl-choose', false);
    show('dl-status', true);
    if (mainView.syncing) {
      setText('dl-pause', '停止');
      dlButtons(['pause']);
      dlSteps('run', 'wait', 'wait');
      dlShow(0, '正在检查文件', 'on', '');
    } else if (mainView.lastCheck && filled(mainView.lastCheck.failed)) {
      dlButtons(['verify', 'uninstall']);
      dlSteps('wait', 'wait', 'wait');
      dlShow(null, '检查失败', '', mainView.lastCheck.failed);
    } else if (mainView.lastCheck && Number(mainView.lastCheck.need_files) > 0) {
      let sub = '需要下载 ' + fmtBytes(mainView.lastCheck.need_bytes) + '（' + textOf(mainView.lastCheck.need_files) + ' 个文件）';
      if (filled(mainView.lastCheck.release)) sub += ' · 新版本 ' + fmtRelease(mainView.lastCheck.release);
      dlButtons(['update', 'verify', 'uninstall']);
      dlSteps('ok', 'wait', 'wait');
      dlShow(null, '有更新', 'on', sub);
    } else {
      dlButtons(['verify', 'uninstall']);
      dlSteps('ok', 'ok', 'ok');
      dlShow(100, '已安装', '', '位于 ' + textOf(g.dir));
    }
    const release = await invoke('game_release').catch(() => null);
    if (!stale() && filled(release)) showChip(release);
    return;
  }

  let info = null;
  try {
    info = await invoke('install_info');
  } catch (e) {
    if (stale()) return;
    setDlErr(humanError(e));
  }
  if (stale()) return;
  if (info && filled(info.release)) showChip(info.release);

  if (filled(g.installing)) {
    show('dl-choose', false);
    show('dl-status', true);
    const total = info ? Number(info.total_bytes) || 0 : 0;
    const done = installDone(total - (Number(info && info.remaining_bytes) || 0), total);
    dlSteps('ok', 'pause', 'wait');
    dlShow(total ? installPct((done / total) * 100) : null, '已暂停', '', total ? sizesLine(done, total) : '');
    if (info && filled(info.problem)) setDlErr(problemText(info.problem));
    dlButtons(['resume', 'uninstall']);
    return;
  }

  forgetInstallShown();
  show('dl-status', false);
  show('dl-choose', true);
  dlButtons([]);
  const available = !!info && info.available === true;
  setText('dl-opt-size', available ? '约 ' + ((Number(info.total_bytes) || 0) / 1e9).toFixed(1) + ' GB' : '暂未开放');
  $('dl-opt-dl').disabled = !available;
  setText(
    'dl-space',
    available ? '需要 ' + fmtBytes(info.need_bytes) + ' · 可用 ' + (info.free_bytes === null || info.free_bytes === undefined ? '未知' : fmtBytes(info.free_bytes)) : '',
  );
  if (available && filled(info.problem)) setDlErr(problemText(info.problem));
  const from = filled(g.copy_from);
  setText('dl-opt-src', from ? '已检测到：' + textOf(g.copy_from) : '未检测到已安装的游戏');
  setText('dl-opt-copy', from ? '复制' : '选择游戏文件夹…');
};

// ---- installation

const dlStart = async () => {
  if (dlJobRunning()) return;
  dlView.busy = 'download';
  dlView.pausing = false;
  setDlErr('');
  show('dl-status', true);
  show('dl-choose', false);
  dlSteps('run', 'wait', 'wait');
  dlShow(dlView.installPct > 0 ? dlView.installPct : null, '正在准备', 'on', '');
  setText('dl-pause', '暂停');
  dlButtons(['pause']);
  $('dl-move').disabled = true;
  needInstall();
  setGo('正在安装', BUSY_GO);
  try {
    await invoke('start_download');
    dlView.busy = null;
    forgetInstallShown();
    toast('游戏已安装好');
    await loadGameDir(true);
    setLastCheck({ need_files: 0, need_bytes: 0 });
    refreshDl();
    checkGame();
    // A fresh machine most often lacks the prerequisites: ask once now.
    runtimeGate(false);
  } catch (e) {
    dlView.busy = null;
    await loadGameDir(true);
    await refreshDl();
    if (!errText(e).startsWith('CANCELLED')) setDlErr(humanError(e));
    needInstall();
  }
};

const dlVerify = async () => {
  if (dlJobRunning()) return;
  dlView.busy = 'sync';
  dlView.pausing = false;
  setDlErr('');
  dlSteps('run', 'wait', 'wait');
  dlShow(0, '正在检查文件', 'on', '');
  setText('dl-pause', '停止');
  dlButtons(['pause']);
  setGo('校验中', BUSY_GO);
  let held = '';
  try {
    await invoke('sync_game', { full: true });
    setLastCheck({ need_files: 0, need_bytes: 0 });
    setReady(true);
    toast('校验完成');
  } catch (e) {
    if (errText(e).startsWith('CANCELLED')) toast(dlView.pausing === 'stop' ? '已停止检查' : '已暂停');
    else held = humanError(e);
  }
  dlView.busy = null;
  setGo('出击');
  // The quick check that follows draws the page: drawn before it, the page
  // would show the last check's state (often "已安装") for a moment.
  await checkGame();
  if (held) setDlErr(held);
};

// Pause, stop, or (during a move) cancel; held off for a moment after a
// press so that repeated presses do not queue requests.
const holdButton = (id) => {
  $(id).disabled = true;
  setTimeout(() => {
    $(id).disabled = false;
  }, PRESS_HOLD_MS);
};

$('dl-pause').addEventListener('click', () => {
  if (dlView.busy === 'move') {
    invoke('cancel_copy').catch(() => {});
    holdButton('dl-pause');
    return;
  }
  const stop = $('dl-pause').textContent === '停止';
  dlView.pausing = stop ? 'stop' : true;
  holdButton('dl-pause');
  setText('dl-state', stop ? '正在停止…' : '正在暂停…');
  invoke('pause_download').catch(() => {});
});

$('dl-opt-dl').addEventListener('click', dlStart);
$('dl-resume').addEventListener('click', dlStart);
$('dl-verify').addEventListener('click', dlVerify);
$('dl-update').addEventListener('click', () => {
  setTab('play');
  runSync(false);
});

$('dl-opt-copy').addEventListener('click', async () => {
  if (dlJobRunning()) return;
  if (!(mainView.gameDir && filled(mainView.gameDir.copy_from))) {
    if (!(await pickDir())) return;
    if (hasGameDir()) {
      refreshDl();
      checkGame();
      return;
    }
  }
  askView('copy', 'open');
});

// The folder is shown by the desktop's file manager; the system's words for
// a failure are the log's, the player reads what to do.
$('dl-open').addEventListener('click', () => {
  invoke('open_game_dir').catch((e) => {
    const s = errText(e);
    if (s.startsWith('NO_OPENER')) toast('电脑上没有能打开文件夹的程序：请安装一个文件管理器，或自己打开游戏文件夹');
    else if (s.startsWith('NO_GAME_DIR')) toast(humanError(e));
    else toast('游戏文件夹打不开，它可能已被移动或删除：请在「下载」页重新选择游戏文件夹');
  });
});

$('dl-move').addEventListener('click', async () => {
  if (dlJobRunning()) return;
  if (hasGameDir()) {
    dlMove();
    return;
  }
  try {
    const picked = await invoke('pick_install_parent');
    if (!picked) return;
    setGameDir(picked);
    if (hasGameDir()) {
      toast('已改用这个位置的游戏');
      refreshDl();
      checkGame();
    } else {
      refreshDl();
    }
  } catch (e) {
    setDlErr(humanError(e));
  }
});

// ---- move

const dlMove = async () => {
  setDlErr('');
  let plan;
  try {
    plan = await invoke('pick_move_target');
  } catch (e) {
    setDlErr(humanError(e));
    return;
  }
  if (!plan) return;
  if (filled(plan.problem)) {
    setDlErr(problemText(plan.problem));
    return;
  }
  const otherDrive = plan.same_drive !== true;
  const free = plan.free_bytes === null || plan.free_bytes === undefined ? '未知' : fmtBytes(plan.free_bytes);
  const size = otherDrive ? ['需要空间 ', { b: fmtBytes(plan.need_bytes) }, '，目标盘可用 ' + free] : '';
  const ok = await askConfirm('移动游戏', [['从：', { path: textOf(plan.from) }], ['到：', { path: textOf(plan.to) }]], '开始移动', '取消', size);
  if (ok !== true) return;
  dialogClose();
  if (dlJobRunning()) return;

  dlView.busy = 'move';
  show('dl-choose', false);
  show('dl-status', true);
  dlSteps('ok', 'run', 'wait');
  dlShow(otherDrive ? 0 : null, '正在移动', 'on', '');
  setText('dl-pause', '取消移动');
  dlButtons(otherDrive ? ['pause'] : []);
  $('dl-move').disabled = true;
  setGo('正在移动游戏', BUSY_GO);
  let held = '';
  try {
    const r = await invoke('move_game', { to: plan.to });
    toast(r === 'copied_old_left' ? '已移动，旧目录没能删除，可以手动删除' : '已移动');
  } catch (e) {
    held = errText(e).startsWith('CANCELLED') ? '已取消移动' : humanError(e);
  }
  dlView.busy = null;
  setText('dl-pause', '暂停');
  await loadGameDir(true);
  await refreshDl();
  setGo('出击');
  await checkGame();
  if (held) setDlErr(held);
};

listen('copy-progress', (ev) => {
  if (dlView.busy !== 'move') return;
  const p = payloadOf(ev);
  const copied = Number(p.copied) || 0;
  const total = Number(p.total) || 0;
  const parts = [sizesLine(copied, total)];
  if (Number(p.bytes_per_sec) > 0) parts.push(fmtBytes(p.bytes_per_sec) + '/s');
  if (p.eta_secs !== null && p.eta_secs !== undefined) parts.push('剩余' + fmtEta(p.eta_secs));
  dlShow(total ? (copied / total) * 100 : 100, '正在移动', 'on', parts.join(' · '));
});

// ---- uninstall

$('dl-uninstall').addEventListener('click', async () => {
  if (dlJobRunning() || dlView.uninstallBusy) return;
  dlView.uninstallBusy = true;
  try {
    await uninstall();
  } finally {
    dlView.uninstallBusy = false;
  }
});

const uninstall = async () => {
  let info;
  try {
    info = await invoke('uninstall_info');
  } catch (e) {
    setDlErr(humanError(e));
    return;
  }
  const i = info || {};
  const ok = await dialogOpen({
    title: '卸载游戏',
    lines: [['将删除 ', { path: textOf(i.dir) }, '（' + fmtBytes(i.bytes) + '），删除后无法恢复']],
    ok: '确认卸载',
    cancel: '取消',
    danger: true,
    focusCancel: true,
    noIcon: true,
  });
  if (ok !== true) return;
  dialogClose();
  let held = '';
  try {
    setGameDir(await invoke('uninstall_game'));
    setLastCheck(null);
    toast('已卸载');
    needInstall();
  } catch (e) {
    if (errText(e).startsWith('CANCELLED')) toast('已取消卸载');
    else held = humanError(e);
  }
  await refreshDl();
  if (held) setDlErr(held);
};

// The dock asks whether a job of this page runs, and its own work clears a
// pause asked for here.
const dlJobBusy = () => !!dlView.busy;
const clearDlPause = () => {
  dlView.pausing = false;
};

registerView('dl', { refresh: refreshDl, isBusy: dlJobBusy, gameWorkStarts: clearDlPause });
