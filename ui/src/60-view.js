// The two views, the logged-in player and the avatars.
let user = null;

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

const setUser = (u) => {
  user = u || null;
  const name = user ? (filled(user.nickname) ? user.nickname : filled(user.username) ? user.username : '') : '';
  setText('acc-name', name);
  const url = user && typeof user.avatar_url === 'string' ? user.avatar_url : '';
  renderAvatar($('acc-av'), name, url);
  renderAvatar($('s-av'), name, url);
  closeAccMenu(false);
};
