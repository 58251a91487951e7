// The play button's road to a started game: the launcher-update gate, the
// game-settings gate, the quick file check with its offer to update, the
// runtime gate, then the launch. Failed checks never block the start; a
// declined update or a refused runtime installation does.
const playView = { runtimeBusy: false };

const LAUNCH_HOLD_MS = 5000;
const UPDATE_GATE_MS = 5000;

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// The dialog's OK answer as given; a displaced question ends its flow quietly.
const dialogAnswered = (r) => r === true || r === false;

const settingsWhy = (issue) => {
  const otherVersion = issue.version !== null && issue.version !== undefined && issue.version !== issue.expected;
  if (issue.readonly === true && otherVersion) return '游戏设置文件是只读的，而且来自别的版本的游戏';
  if (issue.readonly === true) return '游戏设置文件是只读的，游戏改不了它';
  return '游戏设置文件来自别的版本的游戏';
};

const checkGameSettings = async () => {
  const issue = await invoke('settings_check').catch(() => null);
  if (!issue || typeof issue !== 'object') return;
  const fix = await dialogOpen({
    title: '游戏设置每次都会被重置',
    lines: [
      settingsWhy(issue) + '，所以每次启动都会恢复默认设置。',
      '要不要把它改名备份，让游戏重新生成？',
      '如果你同时在玩其他服，切换后可能还会出现。',
    ],
    ok: '备份并修复',
    cancel: '这次不管',
    noIcon: true,
  });
  if (fix === true) {
    dialogClose();
    try {
      const name = await invoke('settings_fix');
      toast('已备份为 ' + textOf(name) + '，游戏会重新生成设置');
    } catch (e) {
      toast('备份没成功：' + playErrorText(e));
    }
  } else if (fix === false) {
    await invoke('settings_dismiss').catch(() => {});
  }
};

const RUNTIME_LINE = '这台电脑缺少游戏需要的系统组件（DirectX / VC++ 运行库），';

// Answers true when the game may start, false when it may not, and
// DIALOG_DISPLACED when another flow took the dialog over.
const runtimeGate = async (forLaunch) => {
  if (playView.runtimeBusy) return false;
  let check;
  try {
    check = await invoke('runtime_check');
  } catch {
    return true;
  }
  if (!check || !Array.isArray(check.missing) || check.missing.length === 0) return true;
  if (check.installer === false) {
    const r = await dialogOpen({
      title: '缺少游戏运行库',
      lines: [
        RUNTIME_LINE + '游戏会一启动就退出。',
        '游戏文件里的运行库安装程序也不见了：请到「下载」页点「校验文件」，修好后再点出击。',
      ],
      ok: '知道了',
      cancel: null,
      noIcon: true,
    });
    if (!dialogAnswered(r)) return DIALOG_DISPLACED;
    dialogClose();
    return false;
  }
  const r = await dialogOpen({
    title: '缺少游戏运行库',
    lines: [
      RUNTIME_LINE + '不装的话游戏会一启动就退出。',
      '点「一键安装」会运行游戏自带的安装程序，Windows 询问是否允许时请选「是」，大约需要 1–3 分钟。',
    ],
    ok: '一键安装',
    cancel: '取消',
    noIcon: true,
  });
  if (!dialogAnswered(r)) return DIALOG_DISPLACED;
  if (r === false) return false;
  return runtimeInstall(forLaunch);
};

const runtimeFailLine = (res) => {
  if (res.result === 'cancelled') return '安装被取消了（Windows 询问时需要选「是」）。';
  if (res.result === 'ok_reboot') return '安装程序要求重启电脑，重启后再点出击。';
  const detail = res.code !== null && res.code !== undefined ? '代码 ' + textOf(res.code) : textOf(res.result);
  return '安装没有完成（' + detail + '）。可以重启电脑后再试，或者在右上角菜单里「提交反馈」。';
};

const runtimeInstall = async (forLaunch) => {
  playView.runtimeBusy = true;
  // The installation takes the dialog over; a question still open there ends.
  settleDialog(DIALOG_DISPLACED);
  show('dlg-overlay', true);
  dialogProgress('正在安装运行库…', null, '请在弹出的窗口里允许安装，装完会自动继续');
  let res;
  try {
    res = await invoke('runtime_install');
  } catch (e) {
    res = { result: humanError(e), missing: ['?'] };
  }
  playView.runtimeBusy = false;
  dialogClose();
  const r = res && typeof res === 'object' ? res : { result: textOf(res), missing: ['?'] };
  if (Array.isArray(r.missing) && r.missing.length === 0) {
    toast(forLaunch ? '运行库已装好，正在启动游戏…' : '运行库已装好');
    return true;
  }
  const shown = await dialogOpen({
    title: '运行库还没装好',
    lines: [runtimeFailLine(r)],
    ok: '知道了',
    cancel: null,
    noIcon: true,
  });
  if (shown === true) dialogClose();
  return false;
};

// The update gate answers whether the start may go on.
const goUpdateGate = async () => {
  const upd = await checkUpdateWithTimeout(UPDATE_GATE_MS);
  if (!upd || upd.optional === true) return true;
  await runUpdateFlowOnce(upd);
  return false;
};

const playFlow = async () => {
  if (mainView.syncing || svcBlocked()) return;
  if (downloadPageBusy() || !hasGameDir()) {
    setTab('dl');
    return;
  }
  setMainErr('');
  setGo('检查中', BUSY_GO);
  if (!(await goUpdateGate())) {
    setGo('出击');
    return;
  }
  await checkGameSettings();

  let foot = null; // a foot line of the gates' own, else the folder
  let goLabel = '出击';
  try {
    setGo('检查中', BUSY_GO);
    let check = null;
    try {
      check = await invoke('check_game');
      setLastCheck(check);
    } catch (e) {
      // A file list or download host that is down must not keep an
      // installed game from starting; the dock still never shows such a
      // check as current, and both tabs say it failed.
      checkFailed(e);
      toast('检查失败：' + playErrorText(e));
      goLabel = '重试';
      foot = '检查失败，可以重试';
    }
    if (check && Number(check.need_files) > 0) {
      // Files only to move aside or delete: nothing to download, nothing to ask.
      if (numberOf(check.need_bytes) !== 0) {
        setGo('出击');
        const ok = await askConfirm('发现游戏更新', ['更新后才能开始游戏'], '立即更新', '取消', [
          '需要下载 ',
          { b: fmtBytes(check.need_bytes) },
        ]);
        if (ok === DIALOG_DISPLACED) return;
        dialogClose();
        if (ok === false) {
          foot = '需要先更新游戏';
          return;
        }
      }
      await runSync();
      if (!mainView.ready) {
        foot = $('foot-msg').textContent; // "已暂停" or "更新失败，可以重试", as the update left it
        return;
      }
    }
    const runtime = await runtimeGate(true);
    if (runtime === DIALOG_DISPLACED) return;
    if (runtime !== true) {
      foot = '需要先安装游戏运行库';
      return;
    }
    setGo('正在启动游戏…', BUSY_GO);
    setFoot('正在启动游戏，请稍候…');
    await invoke('launch_game');
    toast('正在启动游戏…');
    setFoot('游戏启动中…');
    // The game's window takes a moment; the button stays off meanwhile so
    // that it does not invite a second start.
    await sleep(LAUNCH_HOLD_MS);
  } catch (e) {
    showPlayErr(e);
  } finally {
    setSyncing(false);
    show('prog', false);
    setGo(goLabel);
    if (foot !== null) setFoot(foot);
    else setFoot('游戏目录：', dirText());
    gamePoll();
  }
};

// Whatever its label, a press of the play button runs the play flow.
$('go').addEventListener('click', playFlow);

// ---- the game's own events after a launch

listen('game-patch-retry', (ev) => {
  toast('游戏补丁没能加载，正在重新启动游戏（第 ' + textOf(ev && ev.payload) + ' 次）');
});

listen('game-patch-failed', async () => {
  const again = await dialogOpen({
    title: '游戏补丁没能加载',
    lines: [
      '请关闭远程控制（向日葵等）、加速器注入、覆盖层（MSI Afterburner/RTSS、Steam/Discord/NVIDIA 覆盖层）、其他服的启动器后重试',
    ],
    ok: '再试一次',
    cancel: '知道了',
    noIcon: true,
  });
  if (again !== true) return;
  dialogClose();
  if (!$('go').disabled) $('go').click();
});

const exitLine = (p) => {
  const code = filled(p.code) ? textOf(p.code) : '未知';
  const name = filled(p.name) ? '（' + textOf(p.name) + '）' : '';
  const secs = Math.round((Number(p.alive_ms) || 0) / 1000);
  return '退出码 ' + code + name + '，运行了 ' + secs + ' 秒。';
};

listen('game-exited-early', async (ev) => {
  const p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  const missing = Array.isArray(p.missing) && p.missing.length > 0;
  const lines = [exitLine(p)];
  if (missing) {
    lines.push('这台电脑缺少游戏运行库（DirectX / VC++），这是最常见的原因。');
  } else {
    lines.push(
      '常见原因：杀毒软件（360、火绒、电脑管家等）拦截了游戏文件——请把游戏目录加入信任后再试；Windows「智能应用控制」拦截；系统缺组件。',
      '还是不行请在右上角菜单里「提交反馈」，反馈里会带上 Windows 记录的原因。',
    );
  }
  const ok = await dialogOpen({
    title: '游戏启动后很快就退出了',
    lines,
    ok: missing ? '一键安装运行库' : '提交反馈',
    cancel: '知道了',
    noIcon: true,
  });
  if (ok !== true) return;
  if (missing) {
    if (await runtimeInstall(false)) toast('运行库已装好，请再点出击');
    return;
  }
  dialogClose();
  askView('report', 'open');
});

// ---- new game releases

const gamePoll = async () => {
  if (!document.body.classList.contains('v-main') || mainView.syncing || downloadPageBusy()) return;
  if ((await invoke('game_is_running').catch(() => false)) === true) return;
  const release = await invoke('game_update_available').catch(() => null);
  if (mainView.syncing || downloadPageBusy()) return;
  const has = filled(release);
  setText('game-upd', has ? '游戏有新版本 ' + fmtRelease(release) + '，点出击时自动更新' : '');
  $('game-upd').title = $('game-upd').textContent;
  show('game-upd', has);
};

registerView('play', { poll: gamePoll });
