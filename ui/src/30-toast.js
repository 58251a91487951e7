// One toast for the whole page: a newer notice replaces the shown one at once.
const toastState = { timer: null };

const toast = (text) => {
  setText('toast', text);
  show('toast', true);
  clearTimeout(toastState.timer);
  toastState.timer = setTimeout(() => {
    toastState.timer = null;
    show('toast', false);
  }, 2600);
};
