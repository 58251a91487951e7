// The settings overlay: the account, the game folder with its detected
// alternatives, and the launcher's version with its notices.
const TITLES = { acc: '账号', game: '游戏', about: '关于' };
const DIR_SRC = { saved: '已选择', config: '配置文件', detected: '自动找到' };

const settingsTab = (t) => {
  for (const name of Object.keys(TITLES)) show('tab-' + name, name === t);
  for (const b of document.querySelectorAll('#settings .side [data-tab]')) b.classList.toggle('on', b.dataset.tab === t);
  setText('set-title', TITLES[t]);
};

const closeSettings = () => show('settings', false);

const orDash = (v) => (filled(v) ? v : '—');

const setDirLine = (dir) => {
  const el = $('s-dir');
  if (filled(dir)) setPath(el, dir);
  else {
    setText('s-dir', '未找到');
    el.title = '';
  }
};

const openSettings = async (t) => {
  settingsTab(TITLES[t] ? t : 'acc');
  setText('s-nick', orDash(app.user && app.user.nickname));
  setText('s-user', orDash(app.user && app.user.username));
  try {
    const info = await invoke('app_info');
    const i = info || {};
    setDirLine(filled(mainView.gameDir && mainView.gameDir.dir) ? mainView.gameDir.dir : filled(i.game_dir) ? i.game_dir : '');
    const src = mainView.gameDir && DIR_SRC[mainView.gameDir.source];
    setText('s-dir-src', src || '');
    show('s-dir-src', !!src);
    setText('s-ver', fmtLauncherVer(i.version));
  } catch {
    // The lines keep what they showed before.
  }
  renderCands();
  show('settings', true);
};

const renderCands = () => {
  const list = $('s-cand-list');
  list.textContent = '';
  const cands = mainView.gameDir && Array.isArray(mainView.gameDir.candidates) ? mainView.gameDir.candidates : [];
  for (const path of cands) {
    const li = document.createElement('li');
    const p = document.createElement('span');
    p.className = 'dl-path';
    p.textContent = textOf(path);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn sm';
    const inUse = !!mainView.gameDir && mainView.gameDir.dir === path;
    b.textContent = inUse ? '使用中' : '使用';
    b.disabled = inUse;
    b.addEventListener('click', async () => {
      if (await useCandidate(path)) {
        closeSettings();
        runSync();
      }
    });
    li.append(p, b);
    list.appendChild(li);
  }
  show('s-cands', cands.length > 0);
};

for (const b of document.querySelectorAll('#settings .side [data-tab]')) b.addEventListener('click', () => settingsTab(b.dataset.tab));
$('set-close').addEventListener('click', closeSettings);
$('settings').addEventListener('mousedown', (e) => {
  if (e.target === $('settings')) closeSettings();
});
$('logout').addEventListener('click', () => doLogout());

$('s-pick').addEventListener('click', async () => {
  if (mainView.syncing) {
    toast('请等检查完成');
    return;
  }
  if (await pickDir()) {
    closeSettings();
    runSync();
  }
});

$('s-rescan').addEventListener('click', async () => {
  await loadGameDir(true);
  renderCands();
  setDirLine(filled(mainView.gameDir && mainView.gameDir.dir) ? mainView.gameDir.dir : '');
  const n = mainView.gameDir && Array.isArray(mainView.gameDir.candidates) ? mainView.gameDir.candidates.length : 0;
  toast(n ? '找到 ' + n + ' 个游戏目录' : '没有自动找到游戏');
});

$('s-verify').addEventListener('click', () => {
  closeSettings();
  runSync(true);
});

registerView('settings', { open: openSettings });
