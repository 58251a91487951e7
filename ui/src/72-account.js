// Account menu.
const closeAccMenu = (focusButton) => {
  show('acc-menu', false);
  $('acc-btn').setAttribute('aria-expanded', 'false');
  if (focusButton) $('acc-btn').focus();
};
