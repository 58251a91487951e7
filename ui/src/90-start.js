// Start-up: the window buttons, the launcher-update check, then the view the
// saved session leads to.
const GAME_POLL_MS = 600000;

$('min').addEventListener('click', () => win.minimize());
$('close').addEventListener('click', () => win.close());
setInterval(gamePoll, GAME_POLL_MS);

// Answers true when the launcher closes or restarts for an update. Start-up
// waits for the lookup's answer: a mandatory update is never passed by
// because its endpoint was slow.
const startupUpdate = async () => {
  const upd = await checkUpdate();
  if (!upd) return false;
  if (upd.optional === true) setAskedOptional(upd.version);
  if ((await invoke('game_is_running').catch(() => false)) === true) {
    deferUpdateUntilGameExits(upd);
    return false;
  }
  return (await runUpdateFlowOnce(upd)) === true;
};

const startPage = async () => {
  if (await startupUpdate()) return;
  const restored = await invoke('restore_session').catch(() => null);
  if (restored && typeof restored === 'object') enterMain(restored.user || null);
  else enterLogin();
};

startPage();
