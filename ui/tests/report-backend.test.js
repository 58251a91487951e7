// The report dialog over the real backend: the command host packs a report
// from a log folder of the test's and uploads it to a loopback server, which
// receives the archive; the page shows the code the server gave.
'use strict';

const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { openPage, closeBrowser, until, CommandHostBackend } = require('./harness');

after(closeBrowser);

const missing = CommandHostBackend.available()
  ? false
  : `no command host at ${CommandHostBackend.executable()} (build it, or point BM_COMMAND_HOST at one)`;

// The project's server as far as a report needs it.
async function reportServer() {
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const json = (body) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      if (req.url === '/launcher/api/report' && req.method === 'POST') {
        received.push({ headers: req.headers, body: Buffer.concat(chunks) });
        json({ e: 'NONE', d: { code: 'RPT-ROAD-1' } });
      } else if (req.url === '/launcher/api/hosts') json({ e: 'NONE', domains: [] });
      else json({ e: 'NONE', d: {} });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, received, close: () => new Promise((ok) => server.close(ok)) };
}

it('sends a report through the command host to the server', { skip: missing }, async () => {
  const server = await reportServer();
  const backend = await new CommandHostBackend({
    server: server.base,
    env: (dir) => ({ LOCALAPPDATA: path.join(dir, 'local'), SystemRoot: path.join(dir, 'win') }),
  });
  const logs = path.join(backend.dir, 'local', 'MarrowgateGame', 'Saved', 'Logs');
  fs.mkdirSync(logs, { recursive: true });
  fs.writeFileSync(path.join(logs, 'QuillaneClient.log'), 'LogInit: started\nLogNet: connected\n');
  await backend.start();
  const h = await openPage(backend);
  try {
    const events = [];
    await h.page.exposeBinding('__repEvent', (_s, p) => events.push(p));
    await h.page.evaluate(() => listen('report-progress', (ev) => window.__repEvent(ev.payload)));
    await h.page.click('#login-report');
    await h.page.fill('#rep-note', '  大厅卡住了  ');
    await h.page.click('#rep-ok');
    assert.equal(await h.page.evaluate(() => rep.step), 'privacy');
    await h.page.click('#rep-ok');
    await h.page.waitForFunction(() => rep.step !== 'sending');
    assert.equal(await h.page.evaluate(() => [rep.step, $('rep-err').textContent].join('|')), 'done|');
    assert.equal(await h.page.evaluate(() => $('rep-code').textContent), 'RPT-ROAD-1');
    assert.ok(await until(() => events.some((e) => e.phase === 'done')));
    assert.deepEqual([...new Set(events.map((e) => e.phase))], ['collecting', 'uploading', 'done']);

    assert.equal(server.received.length, 1);
    const { headers, body } = server.received[0];
    const meta = JSON.parse(Buffer.from(headers['x-report-meta'], 'base64').toString('utf8'));
    assert.deepEqual([meta.kind, meta.note], ['hang', '大厅卡住了']);
    // A ZIP archive whose first entry is the information document.
    assert.equal(body.readUInt32LE(0), 0x04034b50);
    const nameLength = body.readUInt16LE(26);
    assert.equal(body.subarray(30, 30 + nameLength).toString(), 'report-info.json');
    // Nothing of the report stays in the data folder.
    assert.deepEqual(fs.readdirSync(path.join(backend.dir, 'data', 'report-tmp')), []);
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
    await server.close();
  }
});
