// Main view: the title bar's tabs.
let tab = 'play';

const setTab = (name) => {
  tab = name;
  document.body.classList.toggle('tab-dl', name === 'dl');
  for (const b of document.querySelectorAll('#tabs [data-tab]')) {
    const on = b.dataset.tab === name;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  show('dlpage', name === 'dl');
  if (name === 'dl' && typeof refreshDl === 'function') refreshDl();
};

for (const b of document.querySelectorAll('#tabs [data-tab]')) b.addEventListener('click', () => setTab(b.dataset.tab));
