// A loopback stand-in for the project's server, for the page's roads over
// the real backend: the launcher API (login, status, service, news, game
// file list, launch configuration) and the game's files as a download
// source. Only 127.0.0.1; nothing leaves the machine.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');

const USER = { id: '1', username: 'road-player', nickname: '路测玩家' };
const GAME_EXE = 'MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe';

const envelope = (d) => ({ e: 'NONE', d });

// Sends `bytes` in pieces at `pace()` bytes per second (0: at once), until
// the client goes away.
const sendPaced = (res, bytes, pace) => {
  let at = 0;
  const next = () => {
    if (res.destroyed) return;
    const bps = pace();
    if (!bps) {
      res.end(bytes.subarray(at));
      return;
    }
    const piece = bytes.subarray(at, at + (64 << 10));
    at += piece.length;
    if (at >= bytes.length) res.end(piece);
    else res.write(piece, () => setTimeout(next, (piece.length / bps) * 1000));
  };
  next();
};

// files: { 'rel/path': Buffer }; launchExe: the program the launch
// configuration names. Answers { url, hits, close, pace(bps) }: pace sets
// the speed of the file bodies from then on (0, the start: no limit).
async function startApi({ files = {}, release = '2026-11-06-r1', news = null, launchExe = GAME_EXE } = {}) {
  const hits = [];
  let base = '';
  let filesBps = 0;
  const manifest = () => ({
    version: 2,
    release,
    sources: [base + '/files/'],
    files: Object.entries(files).map(([p, bytes]) => ({
      path: p,
      size: bytes.length,
      sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    })),
  });
  const routes = {
    'GET /launcher/api/game-files': () => manifest(),
    'GET /launcher/api/status': () => ({ ok: true, players_online: 42 }),
    'GET /launcher/api/service': () => envelope({ state: 'open' }),
    'GET /launcher/api/news': () =>
      news || { news: [{ tab: '公告', title: '路测公告', date: '2026-11-15' }, { tab: '活动', title: '路测活动', date: '' }] },
    'GET /launcher/api/hosts': () => ({ ip: '127.0.0.1', domains: ['game.calderine-test.cn'] }),
    'GET /launcher/api/ping': () => envelope('pong'),
    'GET /launcher/api/launch-config': () => envelope({ executable: launchExe, args: ['-ticket={cl_ticket}'] }),
    'POST /auth/kook-bot/redeem': () => envelope({ token: 'road-session', expires_at: 4102444800, user: USER }),
    'GET /auth/me': () => envelope(USER),
    'POST /auth/cl-ticket': () => envelope({ cl_ticket: 'road-ticket' }),
    'POST /auth/logout': () => envelope(null),
    'POST /auth/device': () => envelope(null),
    'POST /launcher/api/dl-probe': () => envelope(null),
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    hits.push(req.method + ' ' + url.pathname);
    req.resume();
    if (req.method === 'GET' && url.pathname.startsWith('/files/')) {
      const bytes = files[decodeURIComponent(url.pathname.slice('/files/'.length))];
      if (!bytes) {
        res.writeHead(404).end();
        return;
      }
      // Whole files and single byte ranges, as a download source answers.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      if (range) {
        const from = Number(range[1]);
        const to = range[2] === '' ? bytes.length - 1 : Math.min(Number(range[2]), bytes.length - 1);
        res.writeHead(206, {
          'Content-Range': `bytes ${from}-${to}/${bytes.length}`,
          'Content-Length': to - from + 1,
          'Content-Type': 'application/octet-stream',
        });
        sendPaced(res, bytes.subarray(from, to + 1), () => filesBps);
        return;
      }
      res.writeHead(200, { 'Content-Length': bytes.length, 'Content-Type': 'application/octet-stream' });
      sendPaced(res, bytes, () => filesBps);
      return;
    }
    const route = routes[req.method + ' ' + url.pathname];
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'application/json' }).end(JSON.stringify({ e: 'NOT_FOUND', d: null }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(route()));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: base,
    hits,
    pace: (bps) => {
      filesBps = bps;
    },
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections();
        server.close(ok);
      }),
  };
}

module.exports = { startApi, USER, GAME_EXE };
