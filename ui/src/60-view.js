// The two views, the title bar's tabs, the logged-in player and the avatars.
const app = { user: null, tab: 'play' };

// The download tab is drawn afresh whenever it is shown; the play tab's dock
// is kept current by its own work.
const setTab = (name) => {
  app.tab = name;
  document.body.classList.toggle('tab-dl', name === 'dl');
  for (const b of document.querySelectorAll('#tabs [data-tab]')) {
    const on = b.dataset.tab === name;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  show('dlpage', name === 'dl');
  if (name === 'dl') askView('dl', 'refresh');
};

for (const b of document.querySelectorAll('#tabs [data-tab]')) b.addEventListener('click', () => setTab(b.dataset.tab));

const view = (name) => {
  document.body.classList.toggle('v-login', name === 'login');
  document.body.classList.toggle('v-main', name === 'main');
  show('login', name === 'login');
  for (const id of ['main', 'acc-btn', 'tabs']) show(id, name === 'main');
  show('settings', false);
  if (name !== 'main') setTab('play');
};

const renderAvatar = (el, name, url) => {
  el.textContent = '';
  el.classList.remove('has-img');
  const trimmed = textOf(name).trim();
  const letter = Array.from(trimmed || '?')[0].toUpperCase();
  const fallBack = () => {
    el.textContent = letter;
    el.classList.remove('has-img');
  };
  if (typeof url !== 'string' || !url.startsWith('https://')) {
    fallBack();
    return;
  }
  const img = new Image();
  img.alt = '';
  img.draggable = false;
  img.referrerPolicy = 'no-referrer';
  // A later drawing of the same element owns it; a stale picture's failure
  // must not overwrite it.
  const stillOurs = () => img.parentNode === el;
  img.addEventListener('error', () => stillOurs() && fallBack());
  img.addEventListener('load', () => stillOurs() && img.naturalWidth === 0 && fallBack());
  img.src = url;
  el.appendChild(img);
  el.classList.add('has-img');
};

// The account menu under the title bar's account button; it belongs to the
// player shown there, so a change of player closes it.
const closeAccMenu = (focusButton) => {
  show('acc-menu', false);
  $('acc-btn').setAttribute('aria-expanded', 'false');
  if (focusButton) $('acc-btn').focus();
};

const setUser = (u) => {
  const user = u || null;
  app.user = user;
  const name = user ? (filled(user.nickname) ? user.nickname : filled(user.username) ? user.username : '') : '';
  setText('acc-name', name);
  const url = user && typeof user.avatar_url === 'string' ? user.avatar_url : '';
  renderAvatar($('acc-av'), name, url);
  renderAvatar($('s-av'), name, url);
  closeAccMenu(false);
};

// A folder on one line: cut in the middle so that its last name stays
// readable, the whole path in the tooltip.
const setPath = (el, path) => {
  const s = path === undefined || path === null ? '' : String(path);
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  const head = document.createElement('span');
  head.className = 'path-head';
  head.textContent = cut > 0 ? s.slice(0, cut) : s;
  const tail = document.createElement('span');
  tail.className = 'path-tail';
  tail.textContent = cut > 0 ? s.slice(cut) : '';
  el.replaceChildren(head, tail);
  el.classList.add('path');
  el.title = s;
};
