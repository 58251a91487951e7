// Account menu: under its button in the title bar, reached by the keyboard
// only through its own keys.
const accItems = () => Array.from(document.querySelectorAll('#acc-menu [role="menuitem"]'));

const placeAccMenu = () => {
  const b = $('acc-btn').getBoundingClientRect();
  const menu = $('acc-menu');
  menu.style.top = Math.round(b.bottom + 6) + 'px';
  menu.style.right = Math.round(Math.max(8, window.innerWidth - b.right)) + 'px';
  menu.style.left = 'auto';
};

const openAccMenu = () => {
  placeAccMenu();
  show('acc-menu', true);
  $('acc-btn').setAttribute('aria-expanded', 'true');
  accItems()[0].focus();
};

const accMenuOpen = () => !$('acc-menu').hidden;

$('acc-btn').addEventListener('mousedown', (e) => e.stopPropagation());
$('acc-btn').addEventListener('click', (e) => {
  e.stopPropagation();
  if (accMenuOpen()) closeAccMenu(false);
  else openAccMenu();
});
$('acc-btn').addEventListener('keydown', (e) => {
  if (e.key === 'ArrowDown' && !accMenuOpen()) {
    e.preventDefault();
    openAccMenu();
  }
});
window.addEventListener('resize', () => {
  if (accMenuOpen()) placeAccMenu();
});
document.addEventListener('mousedown', (e) => {
  if (!accMenuOpen() || $('acc-menu').contains(e.target) || $('acc-btn').contains(e.target)) return;
  closeAccMenu(false);
});

$('acc-menu').addEventListener('keydown', (e) => {
  const items = accItems();
  const at = items.indexOf(document.activeElement);
  const go = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
  if (e.key === 'Tab') {
    closeAccMenu(false);
    return;
  }
  if (go === undefined) return;
  e.preventDefault();
  items[(go + items.length) % items.length].focus();
});

for (const item of accItems()) {
  item.addEventListener('click', () => {
    const act = item.dataset.act;
    closeAccMenu(act === 'logout');
    if (act === 'settings') askView('settings', 'open', 'acc');
    else if (act === 'report') askView('report', 'open');
    else if (act === 'logout') doLogout();
  });
}

const doLogout = async () => {
  if (mainView.syncing) {
    toast('请等更新完成再退出登录');
    return;
  }
  await invoke('logout').catch(() => {});
  askView('login', 'enter');
};

// Escape closes the report dialog (by its own rule), else the account menu,
// else the settings overlay. It never answers a question: the shared dialog
// and the copy wizard stay until a button says what the player wants.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (!$('rep').hidden) {
    askView('report', 'close');
  } else if (accMenuOpen()) {
    closeAccMenu(true);
  } else {
    show('settings', false);
  }
});
