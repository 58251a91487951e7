// One toast for the whole page: a newer notice replaces the shown one at once.
let toastTimer = null;

const toast = (text) => {
  setText('toast', text);
  show('toast', true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    show('toast', false);
  }, 2600);
};
