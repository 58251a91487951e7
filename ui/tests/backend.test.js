// The page over the real backend: the `command_host` executable (or the one
// BM_COMMAND_HOST names) behind the same injected interface.
'use strict';

const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, CommandHostBackend } = require('./harness');

after(closeBrowser);

const missing = CommandHostBackend.available()
  ? false
  : `no command host at ${CommandHostBackend.executable()} (build it, or point BM_COMMAND_HOST at one)`;

it('starts on the login view when the backend has no saved session', { skip: missing }, async () => {
  const backend = await new CommandHostBackend().start();
  const h = await openPage(backend);
  try {
    // The page asks for an update first, then for the stored session.
    const cmds = backend.calls.map((c) => c.cmd);
    assert.equal(cmds[0], 'check_update');
    assert.ok(cmds.indexOf('restore_session') > 0, cmds.join(','));
    assert.equal(await h.page.evaluate(() => document.body.classList.contains('v-login')), true);
    // A command's answer and a failure text come back unchanged.
    const info = await h.page.evaluate(() => invoke('app_info'));
    assert.equal(typeof info, 'object');
    assert.equal(await h.page.evaluate(() => invoke('no_such_command').catch((e) => e)), 'Command no_such_command not found');
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});
