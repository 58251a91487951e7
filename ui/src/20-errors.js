// Error texts from the backend start with a code; the player sees a message
// chosen by it. A text without a known code is shown as it is, so a new
// server code is never swallowed.

// The JSON object from the first "{" of the text to its end, or null. Its
// members are the server's and may be of any kind: they are read only
// through the readers of the bridge.
const errDetails = (s) => {
  const at = s.indexOf('{');
  if (at < 0) return null;
  try {
    const v = JSON.parse(s.slice(at));
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
};

const filled = (v) => textOf(v) !== '';

const banMessage = (s) => {
  const d = recordOf(errDetails(s));
  let m = '该账号或设备已被封禁';
  if (filled(d.reason)) m += '：' + lineOf(d.reason);
  if (filled(d.until)) {
    const at = new Date(typeof d.until === 'number' ? d.until : lineOf(d.until));
    m += '（解封时间 ' + (Number.isNaN(at.getTime()) ? lineOf(d.until) : at.toLocaleString()) + '）';
  }
  return m + '。如有疑问请联系管理员。';
};

// Any non-zero wait, a negative one too, asks for at least a minute.
const rateLimitMessage = (s) => {
  const secs = numberOf(recordOf(errDetails(s)).retry_after);
  if (secs === null || secs === 0) return '上报太频繁';
  return '上报太频繁，请 ' + Math.max(1, Math.ceil(secs / 60)) + ' 分钟后再试';
};

// Refusals of the game-folder engine carry the player's message after the code.
const PLAYER_MESSAGE_CODES = new RegExp(
  '^(?:GAME_RUNNING|SOURCE_INVALID|TARGET_NESTED|TARGET_FOREIGN|NO_SPACE|VERIFY_FAILED|COPY_FAILED|NOT_MANAGED|' +
    'UNSAFE_DIR|FORBIDDEN_DIR|TARGET_READ_ONLY): ([\\s\\S]*)$',
);
// A server code the launcher does not know yet, with its own player message.
const SERVER_CODE = /^[A-Z][A-Z0-9_]*: (\{[\s\S]*)$/;

const serverMessage = (s) => {
  const m = SERVER_CODE.exec(s);
  if (!m) return null;
  let v;
  try {
    v = JSON.parse(m[1]);
  } catch {
    return null; // not a JSON object: the text is shown as it is
  }
  const message = recordOf(v).message;
  return isText(message) && message.trim() !== '' ? lineOf(message.trim()) : null;
};

const ERROR_ROWS = [
  [(s) => s.startsWith('BANNED'), banMessage],
  [(s) => s.startsWith('AUTH'), () => '登录已过期，请重新用 KOOK 登录'],
  [(s) => s.startsWith('PROVIDER'), () => 'KOOK 登录暂时不可用，请稍后再试'],
  [
    (s) => s.startsWith('KOOK_CODE_INVALID'),
    () => '登录码不对：请回到 KOOK 重新点【登录】获取新的码，复制粘贴到这里（每个码只能用一次，3 分钟内有效）',
  ],
  [(s) => s.startsWith('KOOK_CODE_FORMAT'), () => '登录码格式不对，请对照 KOOK 里的登录码检查（建议直接复制粘贴）'],
  [(s) => s.startsWith('KOOK_CODE_EXPIRED'), () => '登录码已过期，请回到 KOOK 重新获取'],
  [(s) => s.startsWith('KOOK_CODE_USED'), () => '登录码已用过，请回到 KOOK 重新获取'],
  [(s) => s.startsWith('KOOK_ROLE_REQUIRED'), () => '你暂时没有内测资格'],
  [(s) => s.startsWith('KOOK_GUILD_REQUIRED'), () => '请先加入【Brightmere国服社区】KOOK 服务器'],
  [(s) => s.startsWith('NOT_CONFIGURED') || s.startsWith('NOT_AVAILABLE'), () => 'KOOK 登录暂未开放，请稍后再试'],
  [(s) => s.startsWith('MAINTENANCE'), (s) => askView('service', 'maintenanceMessage', s)],
  [(s) => s.startsWith('BUSY'), () => '正在处理上一个操作，请稍等'],
  [(s) => s.includes('NET_MODULE_MISSING'), () => '游戏文件不完整，请到「下载」页点「校验文件」'],
  [(s) => s.startsWith('RATE_LIMITED'), rateLimitMessage],
  [(s) => s.startsWith('TOO_LARGE'), () => '日志太大，无法上传，请联系管理员'],
  [(s) => s.startsWith('BAD_ZIP') || s.startsWith('NOT_ZIP'), () => '上传失败（反馈包没通过检查），请联系管理员'],
  [(s) => s.startsWith('NOTE_REQUIRED'), () => '请先写一下问题说明'],
  [(s) => s.startsWith('NOTE_TOO_LONG'), () => '问题说明太长了（最多 500 字）'],
  [(s) => s.startsWith('NO_LOGS_DIR'), () => '没有找到游戏日志，可以只提交说明'],
  [(s) => s.startsWith('network:'), () => '网络连接失败，请检查网络后重试'],
  [(s) => s.startsWith('NO_GAME_DIR'), () => '还没有安装游戏，请到「下载」页安装'],
  [(s) => s.includes('FULL_DOWNLOAD_UNAVAILABLE'), () => '完整下载暂未开放'],
  [(s) => s.includes('files failed'), () => '部分文件下载失败，请检查网络后重试'],
  [(s) => PLAYER_MESSAGE_CODES.test(s), (s) => PLAYER_MESSAGE_CODES.exec(s)[1]],
  [(s) => s.startsWith('CANCELLED'), () => '已取消复制'],
  [(s) => s.startsWith('NOT_GAME_DIR'), () => '这个文件夹里没有游戏，请重新选择'],
  [(s) => s.startsWith('io:'), () => '读取文件失败，请重试或换一个文件夹'],
  [(s) => serverMessage(s) !== null, serverMessage],
];

// Whatever the row, the player reads a few lines at most: a text without a
// known code may carry the server's whole reply, and laying out a megabyte
// on one line freezes the page for seconds.
const ERROR_CHARS = 1000;
const errorLine = (t) => clipText(t, ERROR_CHARS).replace(BIDI_CONTROLS, '');

const humanError = (e) => {
  const s = errText(e);
  for (const [test, message] of ERROR_ROWS) if (test(s)) return errorLine(message(s));
  return errorLine(s);
};
