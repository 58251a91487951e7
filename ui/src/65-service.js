// Server status, service notice, news and the relay warning. Every text that
// comes from the server is set as text; only the built-in icons are markup.
const SVC_FALLBACK = '服务器暂时不可用';
const DEFAULT_NEWS = { news: [{ tab: '公告', title: '欢迎来到Brightmere', date: '' }], links: {} };
const serviceView = {
  svc: null, // the service's state as last reported, or null
  skew: 0, // server clock minus local clock
  countdownTimer: null,
  statusTimer: null,
  statusGen: 0,
  news: DEFAULT_NEWS,
  newsTab: '公告',
  relayLast: 0,
};

const svcErrData = (s) => errDetails(textOf(s)) || {};

const svcErrMessage = (s) => {
  const d = svcErrData(s);
  if (filled(d.message)) return lineOf(d.message);
  if (serviceView.svc && filled(serviceView.svc.message)) return lineOf(serviceView.svc.message);
  return SVC_FALLBACK;
};

const svcBlocked = () => !!serviceView.svc && serviceView.svc.allow_play === false;

const inAView = () => document.body.classList.contains('v-main') || document.body.classList.contains('v-login');

// 59 → "0:59", 3600 → "1:00:00", 90061 → "1 天 1:01:01".
const fmtCountdown = (secs) => {
  const t = Math.max(0, Math.floor(Number(secs) || 0));
  const d = Math.floor(t / 86400);
  const h = Math.floor((t % 86400) / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const two = (n) => String(n).padStart(2, '0');
  const clock = h || d ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
  return d ? d + ' 天 ' + clock : clock;
};

const svcCountdownTarget = () => {
  if (!serviceView.svc) return null;
  const starts = numberOf(serviceView.svc.starts_at);
  const ends = numberOf(serviceView.svc.ends_at);
  if (serviceView.svc.state === 'notice' && starts !== null) return { at: starts, suffix: ' 后开始' };
  if (serviceView.svc.state === 'prelaunch' && ends !== null) return { at: ends, suffix: ' 后开服' };
  return null;
};

const svcTick = () => {
  const target = svcCountdownTarget();
  const left = target ? target.at - (Date.now() + serviceView.skew) : NaN;
  setText('svc-cd', left > 0 ? fmtCountdown(left / 1000) + target.suffix : '');
  if (!(left > 0) && serviceView.countdownTimer !== null) {
    clearInterval(serviceView.countdownTimer);
    serviceView.countdownTimer = null;
  }
};

const renderSvc = (s) => {
  const wasBlocked = svcBlocked();
  serviceView.svc = filled(recordOf(s).state) ? s : null;
  const serverTime = serviceView.svc ? numberOf(serviceView.svc.server_time) : null;
  if (serverTime !== null) serviceView.skew = serverTime - Date.now();
  const on = !!serviceView.svc && serviceView.svc.state !== 'open';
  document.body.classList.toggle('has-svc', on);
  show('svc', on);
  $('svc').className = 'svc' + (on ? ' s-' + textOf(serviceView.svc.state) : '');
  if (on) {
    const t = lineOf(serviceView.svc.title);
    const m = lineOf(serviceView.svc.message);
    const bold = m === '' ? t || SVC_FALLBACK : t !== '' && !m.startsWith(t) ? t : '';
    setText('svc-title', bold);
    show('svc-title', bold !== '');
    setText('svc-msg', m);
    $('svc').title = [t, m].filter((x) => x !== '').join('\n');
  }
  clearInterval(serviceView.countdownTimer);
  serviceView.countdownTimer = null;
  svcTick();
  if (on && svcCountdownTarget()) serviceView.countdownTimer = setInterval(svcTick, 1000);
  if (wasBlocked !== svcBlocked()) askView('main', 'playAllowedChanged');
};

const renderStatus = (st) => {
  const line = $('status');
  const held = !!serviceView.svc && serviceView.svc.state !== 'open';
  line.classList.toggle('up', !!st && st.ok === true);
  line.classList.toggle('down', !!st && st.ok !== true && (st.rtt_ms === null || st.rtt_ms === undefined));
  line.classList.toggle('svc-on', held);
  let text;
  if (!st) text = '状态未知';
  else if (held) text = filled(serviceView.svc.title) ? lineOf(serviceView.svc.title) : SVC_FALLBACK;
  else if (st.ok === true) text = '服务器正常';
  else if (st.rtt_ms === null || st.rtt_ms === undefined) text = '无法连接服务器';
  else text = '服务器维护中';
  setText('st-text', text);
  setText('st-online', st && st.ok === true ? textOf(st.players_online) + ' 人在线' : '');
};

// One polling chain: a newer call takes it over and an older one that
// resumes later drops its answer and schedules nothing.
const pollStatus = async () => {
  clearTimeout(serviceView.statusTimer);
  serviceView.statusTimer = null;
  const gen = ++serviceView.statusGen;
  const st = await invoke('net_status').catch(() => null);
  if (gen !== serviceView.statusGen) return;
  const answer = st && typeof st === 'object' ? st : null;
  renderSvc(answer ? answer.service : null);
  renderStatus(answer);
  const slow = document.hidden || (await invoke('game_is_running').catch(() => false)) === true;
  if (gen !== serviceView.statusGen) return;
  clearTimeout(serviceView.statusTimer);
  serviceView.statusTimer = inAView() ? setTimeout(pollStatus, slow ? 120000 : 30000) : null;
};

// ---- news and the link rail

const NEWS_TABS = ['公告', '活动', '资讯'];
const NEWS_ROWS = 4;
const LINKS = [
  { key: 'kook', label: 'KOOK 社区' },
  { key: 'tournament', label: '赛事' },
  { key: 'live', label: '直播' },
  { key: 'site', label: '官网' },
];
const ICONS = {
  tournament:
    '<path d="M7 4h8v5a4 4 0 0 1-8 0zM7 6H4v1a3 3 0 0 0 3 3M15 6h3v1a3 3 0 0 1-3 3M11 13v4M7.5 19h7"/>',
  live: '<rect x="3" y="4.5" width="16" height="11" rx="1.5"/><path d="M9.5 7.5v5l4-2.5zM8 18.5h6"/>',
  site: '<circle cx="11" cy="11" r="8"/><path d="M3 11h16M11 3c2.5 2.4 2.5 13.6 0 16M11 3c-2.5 2.4-2.5 13.6 0 16"/>',
};

const webUrl = (u) => isText(u) && (u.startsWith('http://') || u.startsWith('https://'));
const openLink = (url) =>
  invoke('open_link', { url }).catch((e) =>
    toast(
      errText(e).startsWith('NO_OPENER')
        ? '电脑上没有能打开网页的程序：请安装一个浏览器后再试'
        : '这个链接打不开，请稍后再试',
    ),
  );

// A feed holds a few items: only its head is read, so that a feed of a
// hundred thousand tab names cannot hold up the main view.
const NEWS_MAX_ITEMS = 200;

// An item as shown: a field that is no text or number shows as nothing, and
// a link that is no text leaves a plain row; the item itself stays.
const newsItem = (it) => {
  const r = recordOf(it);
  return { tab: lineOf(r.tab), title: lineOf(r.title), date: lineOf(r.date), url: isText(r.url) ? r.url : '' };
};

const newsItems = (feed) => listOf(recordOf(feed).news).slice(0, NEWS_MAX_ITEMS).map(newsItem);

const newsTabs = (items) => {
  const carried = new Set(items.map((it) => it.tab));
  const tabs = NEWS_TABS.filter((t) => carried.has(t));
  for (const t of carried) if (t !== '' && !tabs.includes(t)) tabs.push(t);
  return tabs.length ? tabs : ['公告'];
};

const newsRow = (it) => {
  const li = document.createElement('li');
  const ti = document.createElement('span');
  ti.className = 'ti';
  ti.textContent = it.title;
  const dt = document.createElement('span');
  dt.className = 'dt en';
  dt.textContent = it.date;
  li.append(ti, dt);
  if (webUrl(it.url)) {
    const url = it.url;
    li.classList.add('link');
    li.addEventListener('click', () => openLink(url));
  }
  return li;
};

const railButton = (link, url) => {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'rb' + (link.key === 'kook' ? ' kook' : '');
  b.title = link.label;
  b.setAttribute('aria-label', link.label);
  if (link.key === 'kook') {
    const img = document.createElement('img');
    img.src = 'assets/kook.png';
    img.alt = '';
    img.draggable = false;
    b.appendChild(img);
  } else {
    // The icons are the page's own constants, never server data.
    b.innerHTML =
      '<svg viewBox="0 0 22 22" width="22" height="22" fill="none" stroke="currentColor" stroke-width="1.8" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      ICONS[link.key] +
      '</svg>';
  }
  b.addEventListener('click', () => openLink(url));
  return b;
};

const renderNews = (data) => {
  if (data !== undefined) serviceView.news = data;
  const items = newsItems(serviceView.news);
  const tabs = newsTabs(items);
  if (!tabs.includes(serviceView.newsTab)) serviceView.newsTab = tabs[0];

  const row = document.querySelector('#main .news-tabs');
  row.replaceChildren(
    ...tabs.map((t) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'nt' + (t === serviceView.newsTab ? ' on' : '');
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', t === serviceView.newsTab ? 'true' : 'false');
      b.textContent = t;
      b.addEventListener('click', () => {
        serviceView.newsTab = t;
        renderNews();
      });
      return b;
    }),
  );

  const shown = [];
  for (const it of items) {
    if (shown.length === NEWS_ROWS) break;
    if (it.tab === serviceView.newsTab) shown.push(newsRow(it));
  }
  if (shown.length === 0) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = '暂无内容';
    shown.push(li);
  }
  $('news-list').replaceChildren(...shown);

  const links = recordOf(recordOf(serviceView.news).links);
  const buttons = LINKS.filter((l) => webUrl(links[l.key])).map((l) => railButton(l, links[l.key]));
  $('rail').replaceChildren(...buttons);
  show('rail', buttons.length > 0);
};

const loadNews = async () => {
  try {
    const feed = await invoke('news');
    renderNews(feed);
  } catch {
    // the held feed stays shown
  }
};

// ---- relay warning

const RELAY_PORT_WARNING =
  '你的网络连不上游戏服务器的 8080 端口，进游戏后可能无法连接服务器。可以尝试更换网络（比如手机热点）或关闭加速器 / 代理后再试';
const RELAY_PROXY_WARNING =
  '检测到本机的代理或加速器拦截了游戏服务器的连接，进游戏后可能无法连接服务器。请关闭代理 / 加速器后再试，或者把游戏和启动器设成不走代理';
const RELAY_RECHECK_MS = 600000;

const connectMs = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// Reaching the relay takes tens of milliseconds or more; a connect under
// 10 ms on 443 or 8080 while 80 takes normal time is a local proxy answering.
const relayIntercepted = (r) => {
  const t80 = connectMs(r.tcp_80);
  const t443 = connectMs(r.tcp_443);
  const t8080 = connectMs(r.tcp_8080);
  return t80 !== null && t80 > 50 && ((t443 !== null && t443 < 10) || (t8080 !== null && t8080 < 10));
};

const relayCheck = async () => {
  serviceView.relayLast = Date.now();
  let r;
  try {
    r = await invoke('relay_check');
  } catch {
    return;
  }
  let warning = '';
  if (r && typeof r === 'object') {
    if (connectMs(r.tcp_8080) === null) warning = RELAY_PORT_WARNING;
    else if (relayIntercepted(r)) warning = RELAY_PROXY_WARNING;
  }
  setText('net-warn', warning);
  show('net-warn', warning !== '');
};

document.addEventListener('visibilitychange', () => {
  if (document.hidden || !inAView()) return;
  pollStatus();
  if (document.body.classList.contains('v-main') && Date.now() - serviceView.relayLast >= RELAY_RECHECK_MS) relayCheck();
});

registerView('service', { maintenanceMessage: svcErrMessage });
