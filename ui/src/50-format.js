// Sizes, speeds, times and versions as the player reads them.

// Sizes in decimal units: GB with two decimals above 1,000,000,000 bytes,
// MB with one decimal otherwise. The backend writes the sizes of its space
// refusal by the same rule.
const fmtBytes = (bytes) => {
  const b = Number(bytes) || 0;
  return b > 1e9 ? (b / 1e9).toFixed(2) + ' GB' : (b / 1e6).toFixed(1) + ' MB';
};

// The report's items are cut in binary units (the last 8 MiB of a log), and
// its sizes read in them: the cut reads 8.0 MB, as the note in the file says.
const fmtKB = (bytes) => {
  const b = Number(bytes) || 0;
  return b >= 1048576 ? (b / 1048576).toFixed(1) + ' MB' : Math.max(1, Math.round(b / 1024)) + ' KB';
};

const fmtEta = (secs) => {
  if (secs === null || secs === undefined) return '';
  const s = Number(secs) || 0;
  if (s >= 5400) return '约 ' + (s / 3600).toFixed(1) + ' 小时';
  if (s >= 90) return '约 ' + Math.ceil(s / 60) + ' 分钟';
  return '约 ' + Math.max(1, Math.round(s)) + ' 秒';
};

// "26.1115.1": two-digit year, month and day without a leading zero, build.
const fmtLauncherVer = (ver) => {
  const s = ver === undefined || ver === null ? '' : String(ver);
  const m = /^(\d{2})\.(\d{3,4})\.(\d+)$/.exec(s);
  if (!m || Number(m[1]) < 20) return s;
  const md = m[2].padStart(4, '0');
  return '20' + m[1] + '-' + md.slice(0, 2) + '-' + md.slice(2) + ' 第 ' + m[3] + ' 版';
};

const fmtRelease = (rel) => {
  const s = rel === undefined || rel === null ? '' : String(rel);
  const m = /^(\d{4}-\d{2}-\d{2})-r(\d+)$/.exec(s);
  return m ? m[1] + ' r' + m[2] : s;
};
