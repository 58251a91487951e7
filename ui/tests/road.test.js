// Roads over the real backend (the `command_host` executable) and a loopback
// stand-in for the server: what the player does, end to end, with a
// screenshot of each view under build/artifacts/.
'use strict';

const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until, CommandHostBackend } = require('./harness');
const crypto = require('node:crypto');
const { startApi, USER, GAME_EXE } = require('./api_server');

after(closeBrowser);

const missing = CommandHostBackend.available()
  ? false
  : `no command host at ${CommandHostBackend.executable()} (build it, or point BM_COMMAND_HOST at one)`;

// A home of the road's own: the install target and the search roots live
// there, never in the real home.
const makeHome = () => fs.mkdtempSync(path.join(os.tmpdir(), 'bm-road-home-'));
// The road's game runs under a name of its own: other programs named like
// the real game on the same machine (other tests' fake games) are not ours.
const ROAD_EXE = `MarrowgateGame/Binaries/Win64/RoadGame-${process.pid}.exe`;
const hostEnv = (home, extra = {}) => ({
  HOME: home,
  QUILLANE_TESTS_SEARCH_ROOTS: home,
  QUILLANE_TESTS_ALLOW_TEMP: '1',
  BM_COMMAND_HOST_GAME_EXE: path.basename(ROAD_EXE),
  ...extra,
});

// One road: a loopback server publishing `files`, a home of its own
// (prepared by `prepare(home)`), the command host and the page; `fn`
// walks it, and everything is taken down after.
async function road({ files = {}, prepare = () => {}, env = {} }, fn) {
  const api = await startApi({ files, launchExe: ROAD_EXE });
  const home = makeHome();
  let h = null;
  try {
    prepare(home);
    const extra = typeof env === 'function' ? env(home) : env;
    const backend = await new CommandHostBackend({ server: api.url, env: hostEnv(home, extra) }).start();
    h = await openPage(backend);
    // The real backend does real work; on a loaded machine it takes its time.
    h.page.setDefaultTimeout(Number(process.env.BM_ROAD_TIMEOUT_MS) || 120000);
    await fn({ h, api, home, run: (f, ...args) => h.page.evaluate(f, ...args) });
    assert.deepEqual(h.errors, []);
  } finally {
    if (h) await h.close();
    await api.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// Logs in through the login view with a code typed the way a player might.
async function logIn(h) {
  await h.page.fill('#kk-code', 'ab3d 7k9m');
  await h.page.click('#kk-go');
  await h.page.waitForFunction(() => document.body.classList.contains('v-main'));
}

// The game as the loopback server publishes it: the fake game as its
// executable (and as the program the launch starts), a pak and a small text file.
const gameFiles = () => {
  const fakeGame = fs.readFileSync(path.join(path.dirname(CommandHostBackend.executable()), 'fake_game'));
  return {
    [GAME_EXE]: fakeGame,
    [ROAD_EXE]: fakeGame,
    'MarrowgateGame/Binaries/Win64/CLProxyReal.dll': Buffer.from('MZ road net module'),
    'MarrowgateGame/Content/Paks/pakchunk0-WindowsClient.pak': crypto.randomBytes(6 << 20),
    'Engine/Binaries/ThirdParty/readme.txt': Buffer.from('road files\n'),
  };
};

// A Windows folder whose system folder holds the game's runtime libraries
// (so that the runtime gate lets the game start) and a hosts file.
const RUNTIME_DLLS = ['X3DAudio1_7.dll', 'D3DCompiler_43.dll', 'XAPOFX1_5.dll', 'MSVCP140.dll', 'VCRUNTIME140.dll', 'VCRUNTIME140_1.dll'];
const windowsFolder = (home) => {
  const system = path.join(home, 'Windows', 'System32');
  fs.mkdirSync(system, { recursive: true });
  for (const dll of RUNTIME_DLLS) fs.writeFileSync(path.join(system, dll), 'MZ');
  fs.mkdirSync(path.join(system, 'drivers', 'etc'), { recursive: true });
  fs.writeFileSync(path.join(system, 'drivers', 'etc', 'hosts'), '127.0.0.1 localhost\n');
};

// Answers a dialog if one asks, for the questions the road does not study.
const dismissDialog = (h) =>
  h.page.evaluate(() => {
    if (!$('dlg-overlay').hidden && !$('dlg-btns').hidden) $(!$('dlg-cancel').hidden ? 'dlg-cancel' : 'dlg-ok').click();
  });

it('logs in with a typed code and opens the main view with the player, the status and the news', { skip: missing }, async () => {
  await road({}, async ({ h, api }) => {
    assert.equal(await h.page.evaluate(() => document.body.classList.contains('v-login')), true);
    await logIn(h);
    await h.page.waitForFunction(() => $('status').classList.contains('up'));
    await h.page.waitForFunction(() => $('news-list').textContent.includes('路测公告'));
    const shown = await h.page.evaluate(() => ({
      name: $('acc-name').textContent,
      status: $('st-text').textContent,
      online: $('st-online').textContent,
      news: Array.from(document.querySelectorAll('#news-list li')).map((li) => li.textContent),
    }));
    assert.equal(shown.name, USER.nickname);
    assert.equal(shown.status, '服务器正常');
    assert.equal(shown.online, '42 人在线');
    assert.ok(shown.news.some((t) => t.includes('路测公告')), JSON.stringify(shown.news));
    assert.ok(api.hits.includes('POST /auth/kook-bot/redeem'), api.hits.join(','));
    // Without a game the main view opens on the download tab; the shot shows the play tab.
    await h.page.click('#tabs [data-tab="play"]');
    await h.screenshot('road-login-main.png');
    // The settings from the account menu, on the account tab.
    await h.page.click('#acc-btn');
    await h.page.click('#acc-menu [data-act="settings"]');
    await h.page.waitForFunction(() => !$('settings').hidden && $('s-ver').textContent !== '');
    assert.equal(await h.page.evaluate(() => $('s-nick').textContent), USER.nickname);
    await h.screenshot('road-settings.png');
  });
});

it('installs from the download tab, checks the game, plays it and uninstalls it', { skip: missing }, async () => {
  // The fake game ends at once with exit code 3, before its patch reports.
  const env = (home) => ({
    SystemRoot: path.join(home, 'Windows'),
    LOCALAPPDATA: path.join(home, 'LocalAppData'),
    FAKE_GAME_SCRIPT: 'exit:3',
    FAKE_GAME_LOG: 'none',
    FAKE_GAME_RECORD: path.join(home, 'game-runs.jsonl'),
  });
  await road({ files: gameFiles(), prepare: windowsFolder, env }, async ({ h, home, run }) => {
    await logIn(h);
    await h.page.waitForFunction(() => app.tab === 'dl' && !$('dl-choose').hidden && !$('dl-opt-dl').disabled);
    assert.equal(await run(() => $('dl-dir').textContent), path.join(home, 'Games', 'Calderine-CN'));
    await h.screenshot('road-dl-first.png');

    // Install: progress events up to "done", then the quick check.
    const seen = new Set();
    await h.page.exposeFunction('__roadState', (s) => seen.add(s));
    await run(() => new MutationObserver(() => window.__roadState($('dl-state').textContent)).observe($('dl-state'), { childList: true, characterData: true, subtree: true }));
    await h.page.click('#dl-opt-dl');
    await h.page
      .waitForFunction(() => dlView.busy === null && !mainView.syncing && $('dl-state').textContent === '已安装')
      .catch(async (e) => {
        const state = await run(() => [dlView.busy, mainView.syncing, $('dl-state').textContent, $('dl-sub').textContent, $('dl-err').textContent, $('dlg-title').textContent, $('dlg-overlay').hidden, mainView.lastCheck]);
        throw new Error(e.message + ' ' + JSON.stringify(state) + ' ' + JSON.stringify(h.backend.calls.map((c) => c.cmd)) + h.backend.stderr.slice(-1500));
      });
    assert.ok(seen.has('正在准备') && seen.has('已完成') && seen.has('已安装'), [...seen].join(','));
    await dismissDialog(h);
    const installed = path.join(home, 'Games', 'Calderine-CN');
    assert.ok(fs.existsSync(path.join(installed, GAME_EXE)));
    assert.equal(await run(() => $('dl-ver').textContent), '版本 2026-11-06 r1');
    await h.screenshot('road-dl-installed.png');

    // The play tab: the check found the files current.
    await h.page.click('#tabs [data-tab="play"]');
    await h.page.waitForFunction(() => !mainView.syncing && $('go').textContent === '出击' && !$('go').disabled);
    assert.equal(await run(() => $('foot-msg').textContent), '游戏目录：' + installed);
    assert.deepEqual(await run(() => mainView.lastCheck.need_files), 0);
    await h.screenshot('road-main-ready.png');

    // Play: the fake game starts and ends early; the page explains it.
    const exe = path.join(installed, ROAD_EXE);
    // A Windows game needs no execute bit; the fake game here is a Linux program.
    if ((fs.statSync(exe).mode & 0o100) === 0) fs.chmodSync(exe, 0o755);
    await h.page.click('#go');
    await h.page
      .waitForFunction(() => !$('dlg-overlay').hidden && $('dlg-title').textContent === '游戏启动后很快就退出了')
      .catch(async (e) => {
        const state = await run(() => [$('go').textContent, $('foot-msg').textContent, $('main-err').textContent, $('dlg-title').textContent, $('dlg-overlay').hidden]);
        throw new Error(e.message + ' ' + JSON.stringify(state) + ' ' + JSON.stringify(h.backend.calls.map((c) => c.cmd)) + h.backend.stderr.slice(-3000));
      });
    const exited = await run(() => Array.from($('dlg-notes').children).map((li) => li.textContent));
    assert.match(exited[0], /^退出码 0x00000003，运行了 \d+ 秒。$/);
    const runs = fs.readFileSync(path.join(home, 'game-runs.jsonl'), 'utf8').trim().split('\n');
    assert.equal(runs.length, 1);
    assert.ok(runs[0].includes('-ticket=road-ticket'), runs[0]);
    await h.screenshot('road-exited-early.png');
    await h.page.click('#dlg-cancel');
    await h.page.waitForFunction(() => $('go').textContent === '出击' && !$('go').disabled);
    assert.equal(await run(() => $('main-err').hidden), true);

    // Uninstall from the download tab.
    await h.page.click('#tabs [data-tab="dl"]');
    await h.page.waitForFunction(() => !$('dl-uninstall').hidden);
    await h.page.click('#dl-uninstall');
    await h.page.waitForFunction(() => !$('dlg-overlay').hidden && $('dlg-title').textContent === '卸载游戏');
    await h.page.click('#dlg-ok');
    await h.page.waitForFunction(() => !dlView.uninstallBusy && !$('dl-choose').hidden && $('dl-err').hidden);
    assert.equal(fs.existsSync(installed), false);
    await h.screenshot('road-dl-uninstalled.png');
  });
});

// The bytes a sizes line ("8.2 MB / 40.0 MB") shows done; none for other lines.
const shownBytes = (line) => {
  const m = /^([\d.]+) (KB|MB|GB) \/ /.exec(line);
  return m ? Number(m[1]) * { KB: 1e3, MB: 1e6, GB: 1e9 }[m[2]] : null;
};

it('pauses and resumes an installation: the bar and the byte count never go back and the resume starts from what is on disk', { skip: missing }, async () => {
  // One file in parts (a paused download keeps the parts it stored) and a small one.
  const files = {
    'MarrowgateGame/Content/Paks/pakchunk1-WindowsClient.pak': crypto.randomBytes(40 << 20),
    'Engine/Binaries/ThirdParty/readme.txt': Buffer.from('road files\n'),
  };
  const total = Object.values(files).reduce((n, b) => n + b.length, 0);
  await road({ files }, async ({ h, api, home, run }) => {
    api.pace(2e6);
    await logIn(h);
    await h.page.waitForFunction(() => app.tab === 'dl' && !$('dl-choose').hidden && !$('dl-opt-dl').disabled);
    // Every percentage the page shows, and every payload of the backend.
    await run(() => {
      window.__pcts = [];
      window.__subs = [];
      window.__payloads = [];
      new MutationObserver(() => window.__pcts.push($('dl-pct').textContent)).observe($('dl-pct'), { childList: true, characterData: true, subtree: true });
      new MutationObserver(() => window.__subs.push($('dl-sub').textContent)).observe($('dl-sub'), { childList: true, characterData: true, subtree: true });
      listen('dl-progress', (ev) => window.__payloads.push(ev.payload));
    });
    await h.page.click('#dl-opt-dl');
    // Paused once the download's resume record lists a stored part (the
    // last, 8 MiB one, comes first: the parts run side by side).
    const record = path.join(home, 'Games', 'Calderine-CN', 'MarrowgateGame', 'Content', 'Paks', 'pakchunk1-WindowsClient.pak.part.json');
    const stored = () => {
      try {
        return JSON.parse(fs.readFileSync(record, 'utf8')).done.includes(true);
      } catch {
        return false;
      }
    };
    assert.ok(await until(stored, 120000), 'a part is stored');
    await h.page.click('#dl-pause');
    await h.page.waitForFunction(() => dlView.busy === null && !$('dl-resume').hidden);
    await h.screenshot('road-dl-paused.png');
    const shownAtPause = await run(() => parseInt($('dl-pct').textContent, 10));
    const info = await run(() => invoke('install_info'));
    const onDisk = (info.total_bytes - info.remaining_bytes) / info.total_bytes;
    assert.equal(info.total_bytes, total);
    // The stored parts count as on disk.
    assert.ok(info.total_bytes - info.remaining_bytes >= 8 << 20, JSON.stringify(info));
    const before = await run(() => window.__payloads.length);

    await h.page.click('#dl-resume');
    await h.page.waitForFunction(() => dlView.busy === 'download');
    // The resumed download's first figures already hold what is on disk.
    await h.page.waitForFunction((n) => window.__payloads.slice(n).some((p) => p.phase === 'download'), before);
    api.pace(0);
    await h.page
      .waitForFunction(() => dlView.busy === null && $('dl-pct').textContent === '100%')
      .catch(async (e) => {
        const state = await run(() => [dlView.busy, mainView.syncing, $('dl-state').textContent, $('dl-pct').textContent, $('dl-sub').textContent, $('dl-err').textContent]);
        throw new Error(e.message + ' ' + JSON.stringify(state) + h.backend.stderr.slice(-1500));
      });
    const resumed = (await run(() => window.__payloads)).slice(before).filter((p) => p.phase === 'download');
    assert.ok(resumed.length > 0);
    assert.equal(resumed[0].total, total);
    assert.ok(resumed[0].done / resumed[0].total >= onDisk, JSON.stringify([resumed[0], info]));
    // Never back, from the first figure to the installed game.
    const pcts = (await run(() => window.__pcts)).map((t) => parseInt(t, 10)).filter((n) => !Number.isNaN(n));
    assert.ok(pcts.includes(shownAtPause) && pcts.at(-1) === 100, pcts.join(','));
    pcts.forEach((p, i) => assert.ok(i === 0 || p >= pcts[i - 1], pcts.join(',')));
    // The byte count beside it neither, through the pause's take-backs and the refetch of what it cut off.
    const subs = await run(() => window.__subs);
    const bytes = subs.map(shownBytes).filter((n) => n !== null);
    assert.ok(bytes.length > 2, subs.join(' | '));
    bytes.forEach((b, i) => assert.ok(i === 0 || b >= bytes[i - 1], subs.join(' | ')));
    await dismissDialog(h);
  });
});

it('copies an existing installation with the wizard', { skip: missing }, async () => {
  const files = gameFiles();
  let other = null;
  // Another server's installation of the same game, found by the search.
  const prepare = (home) => {
    other = path.join(home, 'OtherServer');
    for (const [rel, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(other, rel)), { recursive: true });
      fs.writeFileSync(path.join(other, rel), bytes);
    }
  };
  await road({ files, prepare }, async ({ h, home, run }) => {
    await logIn(h);
    await h.page.waitForFunction(() => app.tab === 'dl' && $('dl-opt-src').textContent.startsWith('已检测到：'));
    assert.equal(await run(() => $('dl-opt-src').textContent), '已检测到：' + other);
    await h.page.click('#dl-opt-copy');
    await h.page.waitForFunction(() => !$('copy').hidden && !$('cp-start').disabled);
    const target = path.join(home, 'Games', 'Calderine-CN');
    assert.deepEqual(await run(() => [$('cp-src').textContent, $('cp-dst').textContent, $('cp-err').hidden]), [other, target, true]);
    await h.screenshot('road-copy-wizard.png');
    await h.page.click('#cp-start');
    await h.page.waitForFunction(() => $('copy').hidden && !copyView.busy && $('cp-err').hidden);
    await h.page.waitForFunction(() => !mainView.syncing && $('dl-state').textContent === '已安装');
    assert.equal(await run(() => $('dl-dir').textContent), target);
    assert.ok(fs.existsSync(path.join(target, GAME_EXE)));
    // The player's own installation is untouched.
    assert.ok(fs.existsSync(path.join(other, GAME_EXE)));
    await h.screenshot('road-copy-done.png');
  });
});
