// One shared dialog for the whole page. A flow that opens it while another
// flow's question is still open takes it over; the earlier question then
// settles with DIALOG_DISPLACED, which its caller treats as "end quietly and
// put your state back" (never as a cancel: on a mandatory update a cancel
// closes the launcher). Only `=== true` is OK and only `=== false` is cancel.
// No key answers it, Escape included: a way out may last (a settings problem
// let be is never asked about again), so only a button press gives one.
const DIALOG_DISPLACED = null;

// pending settles the open question's promise
const dialogState = { pending: null };

const settleDialog = (result) => {
  const settle = dialogState.pending;
  dialogState.pending = null;
  if (settle) settle(result);
};

// The size line is built from nodes: a text is a text node, {b: text} an
// emphasised text. Values never become markup.
const sizeNodes = (size) => {
  const parts = Array.isArray(size) ? size : [size];
  return parts
    .filter((p) => p !== undefined && p !== null && p !== '')
    .map((p) => {
      if (p && typeof p === 'object') {
        const b = document.createElement('b');
        b.textContent = textOf(p.b);
        return b;
      }
      return document.createTextNode(textOf(p));
    });
};

// A folder in running text, wrapped only after its separators.
const pathNodes = (path) =>
  String(path === undefined || path === null ? '' : path)
    .split(/(?<=[/\\])/)
    .flatMap((part, i) => (i === 0 ? [document.createTextNode(part)] : [document.createElement('wbr'), document.createTextNode(part)]));

const dialogOpen = (opts) => {
  const o = opts || {};
  settleDialog(DIALOG_DISPLACED);
  setText('dlg-title', o.title);
  document.querySelector('#dlg-overlay .dlg-icon').hidden = !!o.noIcon;

  const hasFrom = filled(o.from);
  show('dlg-ver', hasFrom || filled(o.to));
  show('dlg-from', hasFrom);
  setText('dlg-from', hasFrom ? o.from : '');
  setText('dlg-to', filled(o.to) ? o.to : '');

  const lines = Array.isArray(o.lines) ? o.lines : [];
  const notes = $('dlg-notes');
  notes.textContent = '';
  // A line is a text, or a list of texts and {path} parts.
  for (const line of lines) {
    const li = document.createElement('li');
    if (Array.isArray(line)) li.append(...line.flatMap((p) => (p && typeof p === 'object' ? pathNodes(p.path) : [textOf(p)])));
    else li.textContent = textOf(line);
    notes.appendChild(li);
  }
  show('dlg-notes', lines.length > 0);

  const nodes = sizeNodes(o.size);
  $('dlg-size').replaceChildren(...nodes);
  show('dlg-size', nodes.length > 0);

  show('dlg-prog', false);
  show('dlg-btns', true);
  const ok = $('dlg-ok');
  const cancel = $('dlg-cancel');
  ok.textContent = filled(o.ok) ? textOf(o.ok) : '确定';
  ok.classList.toggle('danger', !!o.danger);
  cancel.textContent = filled(o.cancel) ? textOf(o.cancel) : '取消';
  cancel.hidden = o.cancel === null;

  return new Promise((resolve) => {
    dialogState.pending = resolve;
    ok.onclick = () => settleDialog(true);
    cancel.onclick = () => {
      show('dlg-overlay', false);
      settleDialog(false);
    };
    show('dlg-overlay', true);
    (o.focusCancel && !cancel.hidden ? cancel : ok).focus();
  });
};

const dialogProgress = (title, pct, sub) => {
  if (title !== null && title !== undefined) setText('dlg-title', title);
  for (const id of ['dlg-btns', 'dlg-notes', 'dlg-size', 'dlg-ver']) show(id, false);
  show('dlg-prog', true);
  const p = pct === null || pct === undefined ? null : Number(pct);
  $('dlg-fill').style.width = (p === null ? 0 : p).toFixed(1) + '%';
  setText('dlg-pct', p === null ? '' : Math.floor(p) + '%');
  setText('dlg-sub', sub);
};

// Closing settles a question still open, so its flow never waits forever.
const dialogClose = () => {
  show('dlg-overlay', false);
  settleDialog(DIALOG_DISPLACED);
};

const askConfirm = (title, lines, ok, cancel, size) => dialogOpen({ title, lines, ok, cancel, size });

// Release notes arrive as one text; each line of the dialog is one piece.
// The notes box shows a few lines, so only the head of the notes becomes
// lines (a megabyte of them would be half a million list items), and a cut
// ends in "…".
const NOTE_MAX_CHARS = 4000;
const NOTE_MAX_LINES = 30;
const noteLines = (text) => {
  const t = textOf(text);
  const pieces = t
    .slice(0, NOTE_MAX_CHARS)
    .split(/[\n；;]+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
  const lines = pieces.slice(0, NOTE_MAX_LINES).map(lineOf);
  const cut = t.length > NOTE_MAX_CHARS || pieces.length > NOTE_MAX_LINES;
  if (cut && lines.length > 0 && !lines[lines.length - 1].endsWith('…')) lines[lines.length - 1] += '…';
  return lines;
};
