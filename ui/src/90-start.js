// Start-up: the window buttons, then the view the saved session leads to.
$('min').addEventListener('click', () => win.minimize());
$('close').addEventListener('click', () => win.close());

invoke('restore_session')
  .catch(() => null)
  .then((restored) => {
    if (!restored) {
      view('login');
      return;
    }
    if (restored.user) setUser(restored.user);
    view('main');
  });
