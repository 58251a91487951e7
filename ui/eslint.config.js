// Lints the page (src/*.js) and its tests. ESLint is installed beside
// playwright-core in tests/, and runs from there: `cd ui/tests && npm run lint`.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const fromTests = createRequire(path.join(__dirname, 'tests', 'package.json'));
const js = fromTests('@eslint/js');
const globals = fromTests('globals');

// The page's files are joined into one script in the order of their names
// (site.cmake), so they share one scope. What a file declares at its top and
// a later file uses is listed here. Each file sees the names of the files
// before it, never to assign, nor their members: state that an earlier file
// declares changes through that file's setters. A name of a later file is
// undefined to a file; a later page, dialog or service that an earlier file
// asks for something registers with registerView (10-bridge.js), and every
// askView below is checked against those registrations.
const EXPOSES = {
  '10-bridge.js': ['invoke', 'listen', 'win', '$', 'registerView', 'askView', 'show', 'isText', 'textOf', 'numberOf', 'listOf',
    'recordOf', 'BIDI_CONTROLS', 'clipText', 'lineOf', 'errText', 'setText'],
  '20-errors.js': ['errDetails', 'filled', 'errorLine', 'humanError'],
  '30-toast.js': ['toast'],
  '40-dialog.js': ['DIALOG_DISPLACED', 'settleDialog', 'dialogOpen', 'dialogProgress', 'dialogClose', 'askConfirm',
    'noteLines'],
  '50-format.js': ['fmtBytes', 'fmtKB', 'fmtEta', 'fmtLauncherVer', 'fmtRelease'],
  '60-view.js': ['app', 'setTab', 'view', 'closeAccMenu', 'setUser', 'setPath'],
  '65-service.js': ['SVC_FALLBACK', 'svcErrData', 'svcBlocked', 'pollStatus', 'renderNews', 'loadNews', 'relayCheck'],
  '70-main.js': ['mainView', 'setGameDir', 'forgetCopySource', 'setSyncing', 'setReady', 'setLastCheck', 'downloadPageBusy',
    'refreshDlIfShown', 'setGo', 'BUSY_GO', 'checkPct', 'setFoot', 'setMainErr', 'playErrorText', 'showPlayErr', 'dirText',
    'hasGameDir', 'loadGameDir', 'needInstall', 'pickDir', 'useCandidate', 'checkGame', 'checkFailed', 'runSync', 'enterMain'],
  '72-account.js': ['doLogout'],
  '75-update.js': ['checkUpdate', 'checkUpdateWithTimeout', 'runUpdateFlowOnce', 'deferUpdateUntilGameExits', 'setAskedOptional'],
  '76-play.js': ['runtimeGate', 'gamePoll'],
  '77-download.js': ['problemText', 'sizesLine', 'payloadOf', 'holdButton'],
  '78-copy.js': [],
  '80-login.js': ['enterLogin'],
  '84-settings.js': [],
  '86-report.js': [],
  '90-start.js': [],
};

const src = path.join(__dirname, 'src');
const texts = Object.fromEntries(fs.readdirSync(src).filter((f) => f.endsWith('.js')).map((f) => [f, fs.readFileSync(path.join(src, f), 'utf8')]));
const escape = (n) => n.replace(/\$/g, '\\$');

// The top-level names of a page file, as the page's style writes them: a
// declaration at the start of a line, or the bridge's one destructuring.
const topNames = (text) =>
  [...text.matchAll(/^(?:const|let|function) (?:([\w$]+)|\{([^}]*)\})/gm)].flatMap((m) =>
    m[1] !== undefined ? [m[1]] : m[2].split(',').map((part) => part.split(':').pop().trim()),
  );

// The list is checked against the files, so that it cannot hide a name gone
// missing (no-undef would trust it) or keep one nobody uses any more.
const problems = [];
for (const file of Object.keys(texts)) if (!(file in EXPOSES)) problems.push(`src/${file} is not listed in ui/eslint.config.js`);
for (const [file, names] of Object.entries(EXPOSES)) {
  if (!(file in texts)) {
    problems.push(`src/${file} is listed in ui/eslint.config.js but does not exist`);
    continue;
  }
  const own = topNames(texts[file]);
  for (const name of names) {
    const used = new RegExp(`(?<![\\w$.'"-])${escape(name)}(?![\\w$'"-])`);
    if (!own.includes(name)) problems.push(`src/${file} does not declare ${name}`);
    else if (!Object.keys(texts).some((later) => later > file && used.test(texts[later])))
      problems.push(`src/${file} lists ${name}, which no later file uses`);
  }
}
// What an earlier file asks for (askView) is what a later file registers
// (registerView), each registered part is asked for, and a file asks only a
// later one: an earlier or its own part it calls by name. The names are
// quoted where they are used, and a registration is a flat list of named
// parts, so that a misspelt one shows here.
const registered = new Map(); // "view part" -> the registering file
for (const [file, text] of Object.entries(texts)) {
  for (const m of text.matchAll(/\bregisterView\(([^{)]*)(?:\{([^}]*)\})?/g)) {
    const view = /^'([\w-]+)',\s*$/.exec(m[1]);
    const parts = (m[2] ?? '').split(',').map((p) => p.trim()).filter(Boolean);
    if (!view || parts.length === 0 || !parts.every((p) => /^[\w$]+(?:\s*:\s*[\w$]+)?$/.test(p))) {
      problems.push(`src/${file}: registerView takes a quoted view name and a flat list of named parts: ${m[0]}`);
      continue;
    }
    for (const part of parts) registered.set(`${view[1]} ${part.split(':')[0].trim()}`, file);
  }
}
const asked = new Set();
for (const [file, text] of Object.entries(texts)) {
  for (const m of text.matchAll(/\baskView\((?:'([\w-]+)', '([\w$]+)'[,)])?/g)) {
    const key = `${m[1]} ${m[2]}`;
    if (m[1] === undefined) problems.push(`src/${file}: askView takes a quoted view and part name`);
    else if (!registered.has(key)) problems.push(`src/${file} asks for ${key.replace(' ', '.')}, which no file registers`);
    else if (registered.get(key) <= file) problems.push(`src/${file} asks for ${key.replace(' ', '.')} of src/${registered.get(key)}: call it by name`);
    asked.add(key);
  }
}
for (const [key, file] of registered) if (!asked.has(key)) problems.push(`src/${file} registers ${key.replace(' ', '.')}, which no file asks for`);
if (problems.length) throw new Error(problems.join('\n'));

// A file changes only the state it declares: writing a member of a name that
// an earlier file declares (mainView.syncing = ...) is left to that file's
// setters, so that each piece of shared state has one writer.
const ownState = {
  meta: { type: 'problem', schema: [{ type: 'array', items: { type: 'string' } }] },
  create(context) {
    const earlier = new Set(context.options[0]);
    const declaredHere = (id) => {
      for (let scope = context.sourceCode.getScope(id); scope; scope = scope.upper) {
        const v = scope.set.get(id.name);
        if (v) return v.defs.length > 0;
      }
      return false;
    };
    const check = (target) => {
      let root = target;
      while (root.type === 'MemberExpression') root = root.object;
      if (root === target || root.type !== 'Identifier' || !earlier.has(root.name) || declaredHere(root)) return;
      context.report({ node: target, message: `${root.name} belongs to an earlier file: change it through that file's setters` });
    };
    return {
      AssignmentExpression: (n) => check(n.left),
      UpdateExpression: (n) => check(n.argument),
      UnaryExpression: (n) => n.operator === 'delete' && check(n.argument),
    };
  },
};

const earlierOf = (file) =>
  Object.fromEntries(
    Object.entries(EXPOSES)
      .filter(([f]) => f < file)
      .flatMap(([, names]) => names.map((n) => [n, 'readonly'])),
  );

// Every top-level name of the page, as the tests' page.evaluate callbacks
// see it.
const pageNames = Object.fromEntries(Object.values(texts).flatMap(topNames).map((n) => [n, 'readonly']));
const pagePlugin = { rules: { 'own-state': ownState } };

module.exports = [
  { ...js.configs.recommended, files: ['src/*.js', 'tests/*.js'] },
  {
    files: ['src/*.js'],
    languageOptions: { sourceType: 'script', ecmaVersion: 'latest', globals: globals.browser },
    rules: { 'no-undef': 'error', 'no-unused-vars': 'error' },
  },
  ...Object.keys(EXPOSES).map((file) => ({
    files: [`src/${file}`],
    languageOptions: { globals: earlierOf(file) },
    plugins: { page: pagePlugin },
    rules: {
      'no-unused-vars': ['error', EXPOSES[file].length ? { varsIgnorePattern: `^(?:${EXPOSES[file].map(escape).join('|')})$` } : {}],
      'page/own-state': ['error', Object.keys(earlierOf(file))],
    },
  })),
  {
    files: ['tests/*.js', 'eslint.config.js'],
    languageOptions: { sourceType: 'commonjs', ecmaVersion: 'latest', globals: globals.node },
    rules: { 'no-undef': 'error', 'no-unused-vars': 'error' },
  },
  // The tests' callbacks run in the page, beside its own names.
  { files: ['tests/*.js'], languageOptions: { globals: { ...globals.browser, ...pageNames } } },
];
