// Report dialog: the player describes a problem, sees every item that will
// be uploaded, agrees once to the privacy notice and sends the report with
// progress, ending with a code to pass on to the administrators.
const REP_LS = 'report-privacy-ok';
const REP_NOTE_MAX = 500;
const REP_PRIVACY = [
  [
    '上传的内容',
    '游戏和启动器的日志文件（每类最近 3 个，游戏补丁日志全部）、当前的游戏设置文件（画质、分辨率、按键：GameUserSettings.ini、Input.ini）、Brightmere网络组件的日志（quillane_net.log）、系统与硬件信息（Windows 版本、CPU、内存、显卡、屏幕分辨率、系统盘剩余空间、时区）、游戏补丁文件清单、hosts 里和游戏域名相关的行、到服务器的网络延迟，以及你填写的说明。勾选「附带崩溃信息」时，还包括最近一次崩溃的现场文件（崩溃转储可能含有崩溃时的部分程序内存）。',
  ],
  ['用途', '只用于排查你反馈的问题。'],
  [
    '已为你做的保护',
    '打包前已在你的电脑上自动抹掉密码、令牌等登录凭据、Windows 用户名和邮箱；不会上传你的密码，也不会上传浏览器数据或其它文件夹里的文件。你可以在上一页展开清单，逐项预览将要上传的内容。',
  ],
  ['保留时间', '服务器保存 30 天后自动删除，只有管理员能查看。'],
];

const rep = {
  step: 'form',
  busy: false,
  listGen: 0, // a list answer for an older crash-box state is dropped
};

// The note is counted and limited in characters (code points), as the
// backend counts it: a character outside the basic plane is one, not two.
const repChars = (s) => Array.from(s).length;

const repNote = () => $('rep-note').value;
const repCrash = () => $('rep-crash').checked;
const repErr = (text) => setText('rep-err', text);

// A failed read of the stored consent counts as not agreed.
const repAgreed = () => {
  try {
    return localStorage.getItem(REP_LS) === '1';
  } catch {
    return false;
  }
};

const repRememberAgreed = () => {
  try {
    localStorage.setItem(REP_LS, '1');
  } catch {
    // not stored: the player is asked again next time
  }
};

const repRenderPrivacy = () => {
  const box = $('rep-priv-text');
  box.textContent = '';
  for (const [head, text] of REP_PRIVACY) {
    const p = document.createElement('p');
    const b = document.createElement('b');
    b.textContent = head + '：';
    p.append(b, text);
    box.appendChild(p);
  }
};

const repSync = () => {
  setText('rep-count', repChars(repNote()) + '/' + REP_NOTE_MAX);
  if (rep.step === 'form') $('rep-ok').disabled = rep.busy || repNote().trim() === '';
};

const REP_BUTTONS = {
  form: ['上传', '取消'],
  privacy: ['同意并上传', '返回'],
  sending: ['上传中…', '取消'],
  done: ['关闭', '取消'],
  failed: ['重试', '关闭'],
};

const repStep = (step) => {
  rep.step = step;
  show('rep-form', step === 'form' || step === 'failed');
  show('rep-privacy', step === 'privacy');
  show('rep-prog', step === 'sending');
  show('rep-done', step === 'done');
  const ok = $('rep-ok');
  const cancel = $('rep-cancel');
  ok.disabled = false;
  cancel.disabled = false;
  cancel.hidden = false;
  [ok.textContent, cancel.textContent] = REP_BUTTONS[step];
  if (step === 'form') repSync();
  else if (step === 'sending') {
    ok.disabled = true;
    cancel.disabled = true;
  } else if (step === 'done') cancel.hidden = true;
};

const repProgress = (sub, pct) => {
  setText('rep-sub', sub);
  $('rep-fill').style.width = (pct === null ? 0 : pct) + '%';
  setText('rep-pct', pct === null ? '' : pct + '%');
};

const repSizeText = (entry) => {
  if (entry.size === null || entry.size === undefined) return '上传时生成';
  let text = fmtKB(entry.included);
  if (entry.truncated === true) text += '（只取末尾，共 ' + fmtKB(entry.size) + '）';
  return text;
};

const repToggle = async (item, button, name) => {
  const open = item.querySelector('.rep-view');
  if (open) {
    open.remove();
    button.textContent = '预览';
    button.setAttribute('aria-expanded', 'false');
    return;
  }
  const view = document.createElement('pre');
  view.className = 'rep-view preview';
  view.textContent = '读取中…';
  item.appendChild(view);
  button.textContent = '收起';
  button.setAttribute('aria-expanded', 'true');
  item.scrollIntoView({ block: 'nearest' });
  try {
    view.textContent = textOf(await invoke('report_preview_content', { includeCrash: repCrash(), name }));
  } catch (e) {
    view.textContent = humanError(e);
  }
};

const repRow = (entry) => {
  const item = document.createElement('li');
  item.className = 'rep-item';
  const row = document.createElement('div');
  row.className = 'rep-row';
  const name = document.createElement('span');
  name.className = 'rep-name en';
  name.textContent = textOf(entry.name);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn sm';
  button.textContent = '预览';
  button.setAttribute('aria-expanded', 'false');
  button.addEventListener('click', () => repToggle(item, button, entry.name));
  const size = document.createElement('span');
  size.className = 'rep-size mut';
  size.textContent = repSizeText(entry);
  row.append(name, button, size);
  const purpose = document.createElement('div');
  purpose.className = 'rep-purpose hint mut';
  purpose.textContent = textOf(entry.purpose);
  item.append(row, purpose);
  return item;
};

const repLoadList = async () => {
  const gen = ++rep.listGen;
  const list = $('rep-list');
  list.textContent = '';
  setText('rep-total', '');
  let entries = [];
  let failure = null;
  try {
    const answer = await invoke('report_preview', { includeCrash: repCrash() });
    entries = Array.isArray(answer) ? answer : [];
  } catch (e) {
    failure = e;
  }
  if (gen !== rep.listGen) return;
  for (const entry of entries) list.appendChild(repRow(entry || {}));
  if (entries.length === 0) {
    const empty = document.createElement('li');
    empty.className = 'mut';
    empty.textContent = '没有找到日志文件';
    list.appendChild(empty);
  }
  // Without game logs the report still goes out with the launcher's own
  // part: a notice, never a refusal.
  const noLogs = humanError('NO_LOGS_DIR');
  if (failure !== null) {
    const missingLogs = String(failure).startsWith('NO_LOGS_DIR');
    setText('rep-total', missingLogs ? '（' + noLogs + '）' : '（读取失败：' + humanError(failure) + '）');
    return;
  }
  const files = entries.filter((e) => numberOf(e && e.size) !== null);
  const sum = files.reduce((n, e) => n + (numberOf(e.included) || 0), 0);
  if (files.length === 0) setText('rep-total', '（' + noLogs + '）');
  else setText('rep-total', sum > 0 ? '　共约 ' + fmtKB(sum) : '');
};

// Every opening starts on a hang, also after the game ended at once: such an
// end is not always a crash (a virus scanner or a missing runtime ends the
// game too), so the kind is the player's to pick.
const openReport = () => {
  if (rep.busy) {
    show('rep', true);
    return;
  }
  const note = $('rep-note');
  note.value = '';
  note.classList.remove('bad');
  repErr('');
  for (const radio of document.querySelectorAll('input[name="rep-kind"]')) radio.checked = radio.value === 'hang';
  $('rep-crash').checked = true;
  repRenderPrivacy();
  repStep('form');
  show('rep', true);
  repLoadList();
  note.focus();
};

// Refused while a report is being sent, so that its result is not lost.
const repClose = () => {
  if (rep.busy) return;
  show('rep', false);
  const account = $('acc-btn');
  const link = $('login-report');
  if (app.user && !account.hidden) account.focus();
  else if (link.offsetParent !== null) link.focus();
};

const repSend = async () => {
  if (rep.busy) return;
  rep.busy = true;
  repErr('');
  repProgress('正在打包…', null);
  repStep('sending');
  const kind = document.querySelector('input[name="rep-kind"]:checked');
  try {
    const code = await invoke('report_submit', {
      kind: kind ? kind.value : 'other',
      note: repNote().trim(),
      includeCrash: repCrash(),
    });
    setText('rep-code', lineOf(code));
    rep.busy = false;
    repStep('done');
  } catch (e) {
    rep.busy = false;
    repStep('failed');
    repErr(humanError(e));
  }
};

const repOk = () => {
  if (rep.step === 'done') repClose();
  else if (rep.step === 'form') {
    if (repNote().trim() === '') {
      $('rep-note').classList.add('bad');
      repErr(humanError('NOTE_REQUIRED'));
      return;
    }
    repErr('');
    if (repAgreed()) repSend();
    else repStep('privacy');
  } else if (rep.step === 'privacy') {
    repRememberAgreed();
    repSend();
  } else if (rep.step === 'failed') repSend();
};

// The note is cut to the limit in characters once typing settles, never in
// the middle of an input method's composition.
const repNoteTyped = (e) => {
  const note = $('rep-note');
  if (!e.isComposing && repChars(note.value) > REP_NOTE_MAX)
    note.value = Array.from(note.value).slice(0, REP_NOTE_MAX).join('');
  note.classList.remove('bad');
  repSync();
};

$('rep-ok').addEventListener('click', repOk);
$('rep-cancel').addEventListener('click', () => {
  if (rep.step === 'privacy') repStep('form');
  else repClose();
});
$('rep-note').addEventListener('input', repNoteTyped);
$('rep-note').addEventListener('compositionend', repNoteTyped);
$('rep-crash').addEventListener('change', repLoadList);
$('rep').addEventListener('mousedown', (e) => {
  if (e.target === $('rep')) repClose();
});
$('rep-copy').addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText($('rep-code').textContent);
    toast('已复制反馈编号');
  } catch {
    toast('复制失败，请手动复制');
  }
});

listen('report-progress', (ev) => {
  const p = recordOf(ev && ev.payload);
  if (p.phase === 'collecting') repProgress('正在打包…', null);
  else if (p.phase === 'uploading') {
    const done = numberOf(p.done) || 0;
    const total = numberOf(p.total) || 0;
    const pct = total ? Math.min(100, Math.floor((done / total) * 100)) : 0;
    repProgress('正在上传（' + fmtKB(done) + ' / ' + fmtKB(total) + '）', pct);
  }
});

registerView('report', { open: openReport, close: repClose });
