// The copy wizard: installs the game by copying an existing installation,
// then brings the copy up to date with a synchronisation.
const copyView = {
  busy: false,
  target: null, // null lets the backend propose a target
  planGen: 0,
};

const setCopyErr = (text) => {
  setText('cp-err', text);
  show('cp-err', filled(text));
};

const copyLinks = (on) => {
  $('cp-src-change').disabled = !on;
  $('cp-change').disabled = !on;
};

const copyReset = () => {
  setCopyErr('');
  setText('cp-note', '');
  show('cp-prog', false);
  setText('cp-start', '开始复制');
  $('cp-start').disabled = true;
  delete $('cp-start').dataset.recheck;
  setText('cp-cancel', '取消');
  $('cp-cancel').disabled = false;
  copyLinks(true);
};

const openCopyWizard = () => {
  copyReset();
  copyView.target = null;
  setText('cp-src', mainView.gameDir && mainView.gameDir.copy_from);
  setText('cp-dst', mainView.gameDir && mainView.gameDir.copy_to);
  show('copy', true);
  refreshCopyPlan();
};

const refreshCopyPlan = async () => {
  copyReset();
  const gen = ++copyView.planGen;
  let plan;
  try {
    plan = await invoke('copy_plan', { target: copyView.target });
  } catch (e) {
    if (gen !== copyView.planGen || copyView.busy) return;
    setCopyErr(errText(e).startsWith('io:') ? '读取游戏文件夹失败，请点「更换…」选择游戏所在的文件夹' : humanError(e));
    return;
  }
  if (gen !== copyView.planGen || copyView.busy || !plan || typeof plan !== 'object') return;
  copyView.target = plan.target;
  setText('cp-src', plan.source);
  setText('cp-dst', plan.target);
  setText('cp-total', fmtBytes(plan.total_bytes));
  setText('cp-need', fmtBytes(plan.need_bytes));
  setText('cp-free', plan.free_bytes === null || plan.free_bytes === undefined ? '未知' : fmtBytes(plan.free_bytes));
  if (plan.resuming === true) setText('cp-note', '将继续上次的复制');
  const start = $('cp-start');
  if (filled(plan.problem)) {
    setCopyErr(problemText(plan.problem));
    // A running game blocks only until it is closed: check again.
    const running = textOf(plan.problem).startsWith('GAME_RUNNING');
    if (running) {
      setText('cp-start', '重新检查');
      start.dataset.recheck = '1';
    }
    start.disabled = !running;
  } else {
    start.disabled = false;
  }
};

const closeCopyWizard = () => {
  show('copy', false);
  // The player only wanted another place and changed their mind.
  if (mainView.gameDir && filled(mainView.gameDir.dir)) forgetCopySource();
  else needInstall();
};

$('cp-src-change').addEventListener('click', async () => {
  if (copyView.busy) return;
  setCopyErr('');
  try {
    const picked = await invoke('pick_game_dir');
    if (!picked) return;
    setGameDir(picked);
    if (filled(picked.dir) && !filled(picked.copy_from)) {
      closeCopyWizard();
      toast('已改用这个位置的游戏');
      refreshDlIfShown();
      checkGame();
      return;
    }
    copyView.target = null;
    setText('cp-src', picked.copy_from);
    refreshCopyPlan();
  } catch (e) {
    setCopyErr(humanError(e));
  }
});

$('cp-change').addEventListener('click', async () => {
  if (copyView.busy) return;
  try {
    const picked = await invoke('pick_copy_target');
    if (picked === null || picked === undefined) return;
    copyView.target = picked;
    setText('cp-dst', picked);
    refreshCopyPlan();
  } catch (e) {
    setCopyErr(humanError(e));
  }
});

$('cp-start').addEventListener('click', async () => {
  if (copyView.busy) return;
  if ($('cp-start').dataset.recheck) {
    refreshCopyPlan();
    return;
  }
  copyView.busy = true;
  setCopyErr('');
  $('cp-start').disabled = true;
  copyLinks(false);
  setText('cp-cancel', '取消复制');
  show('cp-prog', true);
  setText('cp-label', '正在复制');
  setText('cp-pct', '0%');
  $('cp-fill').style.width = '0%';
  setText('cp-sub', '');
  setText('cp-file', '');
  try {
    await invoke('start_copy', { target: copyView.target });
    copyView.busy = false;
    closeCopyWizard();
    toast('游戏文件已准备好');
    await loadGameDir(true);
    refreshDlIfShown();
    runSync();
  } catch (e) {
    copyView.busy = false;
    show('cp-prog', false);
    setCopyErr(humanError(e));
    setText('cp-cancel', '关闭');
    copyLinks(true);
    setText('cp-start', '重试');
    $('cp-start').disabled = false;
  }
});

$('cp-cancel').addEventListener('click', () => {
  if (!copyView.busy) {
    closeCopyWizard();
    return;
  }
  invoke('cancel_copy').catch(() => {});
  holdButton('cp-cancel');
});

const copyEta = (secs) => {
  const s = numberOf(secs) || 0;
  return s >= 90 ? Math.ceil(s / 60) + ' 分钟' : Math.max(1, Math.round(s)) + ' 秒';
};

listen('copy-progress', (ev) => {
  if (!copyView.busy) return;
  const p = payloadOf(ev);
  const copied = numberOf(p.copied) || 0;
  const total = numberOf(p.total) || 0;
  const pct = total ? Math.min(100, (copied / total) * 100) : 100;
  setText('cp-label', '正在复制');
  setText('cp-pct', Math.floor(pct) + '%');
  $('cp-fill').style.width = pct.toFixed(1) + '%';
  setText('cp-file', p.file);
  let sub = sizesLine(copied, total);
  if (numberOf(p.bytes_per_sec) > 0) sub += ' · ' + fmtBytes(p.bytes_per_sec) + '/s';
  if (p.eta_secs !== null && p.eta_secs !== undefined) sub += ' · 剩余约 ' + copyEta(p.eta_secs);
  sub += ' · ' + textOf(p.files_done) + '/' + textOf(p.files_total) + ' 个文件';
  setText('cp-sub', sub);
});

registerView('copy', { open: openCopyWizard });
