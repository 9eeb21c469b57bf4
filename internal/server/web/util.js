// The shared namespace RF and its helpers. Every piece of data reaches the page as plain text:
// nothing here (or anywhere in the dashboard) turns a string into markup.
(() => {
  'use strict';
  const RF = (window.RF = window.RF || {});

  const TOKEN_KEY = 'skeldrin.adminToken';
  const NOTICE_MS = 8000;
  // Times before this count as absent (the daemon writes 0001-01-01T00:00:00Z for "not set").
  const Y2000 = Date.UTC(2000, 0, 1);

  // Slot names with a recycle request in flight.
  RF.pending = new Set();
  // The admin token of this tab; the only copy when browser storage is unavailable.
  RF.memToken = '';

  function append(node, children) {
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      if (Array.isArray(child)) {
        append(node, child);
      } else if (child instanceof Node) {
        node.appendChild(child);
      } else {
        node.appendChild(document.createTextNode(String(child)));
      }
    }
  }

  // RF.el("td", {className, text, title, attrs}, ...children)
  RF.el = (tag, opts, ...children) => {
    const node = document.createElement(tag);
    const o = opts || {};
    if (o.className) node.className = o.className;
    if (o.text !== undefined && o.text !== null) node.textContent = String(o.text);
    if (o.title !== undefined && o.title !== null && o.title !== '') node.title = String(o.title);
    if (o.attrs) {
      for (const [name, value] of Object.entries(o.attrs)) {
        if (value === undefined || value === null || value === false) continue;
        node.setAttribute(name, value === true ? '' : String(value));
      }
    }
    append(node, children);
    return node;
  };

  RF.clear = (node) => {
    while (node.firstChild)
      node.removeChild(node.firstChild);
  };

  const TIME_RE =
      /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

  // Milliseconds since the epoch, or null when missing, malformed or before 2000.
  RF.parseTime = (text) => {
    if (typeof text !== 'string') return null;
    const m = TIME_RE.exec(text);
    if (!m) return null;
    const [year, month, day, hour, min, sec] = m.slice(1, 7).map(Number);
    if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 60) return null;
    const d = new Date(0);
    d.setUTCFullYear(year, month - 1, day);
    if (d.getUTCMonth() !== month - 1) return null;  // 2024-02-30 and the like
    const frac = m[7] ? Number((m[7] + '00').slice(0, 3)) : 0;
    d.setUTCHours(hour, min, sec, frac);
    let ms = d.getTime();
    if (!m[8]) {
      const offset = (Number(m[10]) * 60 + Number(m[11])) * 60000;
      ms += m[9] === '+' ? -offset : offset;
    }
    return ms < Y2000 ? null : ms;
  };

  RF.fmtDuration = (ms) => {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return '–';
    const s = Math.max(0, Math.floor(ms / 1000));
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    if (d > 0) return d + 'd ' + h + 'h';
    if (h > 0) return h + 'h ' + m + 'm';
    if (m > 0) return m + 'm ' + (s % 60) + 's';
    return s + 's';
  };

  RF.since = (text, now) => {
    const t = RF.parseTime(text);
    return t === null ? '–' : RF.fmtDuration(now - t);
  };

  RF.fmtClock = (text) => {
    const t = RF.parseTime(text);
    if (t === null) return '–';
    const d = new Date(t);
    const today = new Date();
    if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() &&
        d.getDate() === today.getDate()) {
      return d.toLocaleTimeString(undefined, {
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
        hourCycle: 'h23',
      });
    }
    return d.toLocaleString(undefined, {
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    });
  };

  // Counts characters, not UTF-16 units, so a cut never splits one.
  RF.truncate = (text, n) => {
    const s = text === null || text === undefined ? '' : String(text);
    const chars = Array.from(s);
    return chars.length > n ? chars.slice(0, Math.max(0, n - 1)).join('') + '…' : s;
  };

  // An http(s) link resolved against the page, else null: data never supplies a script URL.
  RF.safeURL = (text) => {
    if (typeof text !== 'string' || text.trim() === '') return null;
    let url;
    try {
      url = new URL(text, window.location.href);
    } catch (err) {
      return null;
    }
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  };

  // Admin token. Once storage has refused a write, the tab's memory copy is the truth.
  let storageFailed = false;
  let readWarned = false;

  RF.getToken = () => {
    if (!storageFailed) {
      try {
        return window.localStorage.getItem(TOKEN_KEY) || '';
      } catch (err) {
        if (!readWarned) console.warn('admin token: browser storage unavailable', err);
        readWarned = true;
      }
    }
    return RF.memToken || '';
  };

  // Stores (or, for "", removes) the token; false when it could only be kept in memory.
  RF.setToken = (token) => {
    const t = token || '';
    RF.memToken = t;
    try {
      if (t) {
        window.localStorage.setItem(TOKEN_KEY, t);
      } else {
        window.localStorage.removeItem(TOKEN_KEY);
      }
      storageFailed = false;
      return true;
    } catch (err) {
      console.warn('admin token: browser storage unavailable; kept for this tab only', err);
      storageFailed = true;
      return false;
    }
  };

  RF.authHeaders = () => {
    const headers = {'X-Skeldrin-Request': 'dashboard'};
    const token = RF.getToken();
    if (token) headers.Authorization = 'Bearer ' + token;
    return headers;
  };

  // The "error" member of a JSON body, else "HTTP <code> <text>".
  RF.readError = async (resp) => {
    try {
      const body = await resp.json();
      if (body && typeof body.error === 'string' && body.error !== '') return body.error;
    } catch (err) {
      // not JSON: fall through
    }
    return ('HTTP ' + resp.status + ' ' + (resp.statusText || '')).trim();
  };

  RF.errorText = (err) => (err && err.message ? err.message : String(err));

  // One notice at a time; each one restarts the timer that hides it.
  let noticeTimer = null;
  RF.notice = (text, tone) => {
    const box = document.getElementById('notice');
    if (!box) return;
    box.className = 'alert' + (tone ? ' ' + tone : '');
    box.textContent = text;
    box.hidden = false;
    if (noticeTimer !== null) clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => {
      noticeTimer = null;
      box.hidden = true;
      box.textContent = '';
    }, NOTICE_MS);
  };
})();
