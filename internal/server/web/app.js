// The polling loop, the staleness banner, the recycle action, the token dialog and the timers.
(() => {
  'use strict';
  const RF = window.RF;

  const POLL_MS = 3000;
  const TIMEOUT_MS = 2 * POLL_MS;
  const STALE_MS = 10000;
  const CLOCK_MS = 1000;

  const NOT_ALLOWED_RECYCLE =
      '. Recycling needs a request from the computer itself (localhost) or an admin token — use the “Admin token” button.';

  const state = {
    status: null,
    fetchedAt: null,
    serverSkew: 0,  // the daemon's clock minus the browser's, in ms
    lastError: null,
    inFlight: false,
  };

  const byId = (id) => document.getElementById(id);

  // The daemon's clock: ages match its view even when the two clocks differ.
  RF.now = () => Date.now() + state.serverSkew;

  function renderAll() {
    const s = state.status;
    const now = RF.now();
    RF.renderMode(s);
    RF.renderTiles(s);
    RF.renderSlots(s, now);
    RF.renderRuns(s, now);
    RF.renderPools(s, now);
    RF.renderEvents(s);
  }

  function setText(id, text) {
    const node = byId(id);
    if (node.textContent !== text) node.textContent = text;
  }

  function renderMeta() {
    const s = state.status;
    const browserNow = Date.now();
    const stale = s === null || browserNow - state.fetchedAt > STALE_MS;
    const age = s === null ? '' : RF.fmtDuration(browserNow - state.fetchedAt);

    setText('meta-host', (s && typeof s.host === 'string' && s.host) || '–');
    setText('meta-version', (s && typeof s.version === 'string' && s.version) || '–');
    setText('meta-uptime', s ? RF.since(s.startedAt, RF.now()) : '–');
    setText('meta-updated', s ? age + ' ago' : 'never');

    const dot = byId('live-dot');
    dot.className = 'dot ' + (state.lastError !== null ? 'bad' : stale ? 'warn' : 'ok');
    document.body.classList.toggle('stale', s !== null && stale);

    let text = '';
    if (state.lastError !== null && stale) {
      text = s !== null ? 'Data is stale (last updated ' + age + ' ago) — ' + state.lastError :
                          'Cannot load status — ' + state.lastError;
    } else if (state.lastError !== null) {
      text = 'Latest refresh failed — ' + state.lastError;
    } else if (stale && s !== null) {
      text = 'Data is stale: last updated ' + age + ' ago.';
    }
    const banner = byId('banner');
    if (text === '') {
      banner.hidden = true;
      banner.textContent = '';
    } else {
      banner.className = 'alert ' + (stale ? 'bad' : 'warn');
      setText('banner', text);
      banner.hidden = false;
    }
  }

  // A failure to make the request at all, as opposed to an answer that was an error.
  class Unreachable extends Error {}

  async function poll() {
    if (state.inFlight) return;
    state.inFlight = true;
    const abort = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, TIMEOUT_MS);
    try {
      let resp;
      try {
        resp = await fetch('/api/status', {cache: 'no-store', signal: abort.signal});
      } catch (err) {
        throw new Unreachable(RF.errorText(err));
      }
      if (!resp.ok) throw new Error('status request failed: ' + (await RF.readError(resp)));
      const doc = await resp.json();
      if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) {
        throw new Error('status answer is not a JSON object');
      }
      state.status = doc;
      state.fetchedAt = Date.now();
      const now = RF.parseTime(doc.now);
      state.serverSkew = now === null ? 0 : now - state.fetchedAt;
      state.lastError = null;
      renderAll();
    } catch (err) {
      if (timedOut) {
        state.lastError = 'daemon did not respond (timeout)';
      } else if (err instanceof Unreachable) {
        state.lastError = 'daemon unreachable: ' + err.message;
      } else {
        state.lastError = RF.errorText(err);
      }
      console.error('status poll failed: ' + state.lastError);
    } finally {
      clearTimeout(timer);
      state.inFlight = false;
      renderMeta();
    }
  }
  RF.poll = poll;

  function renderSlotsNow() {
    if (state.status !== null) RF.renderSlots(state.status, RF.now());
  }

  async function recycle(name) {
    if (RF.pending.has(name)) return;
    RF.pending.add(name);
    renderSlotsNow();
    const path = '/api/slots/' + encodeURIComponent(name) + '/recycle';
    const post = async (url) => {
      try {
        return await fetch(url, {method: 'POST', headers: RF.authHeaders(), cache: 'no-store'});
      } catch (err) {
        throw new Unreachable(RF.errorText(err));
      }
    };
    try {
      let resp = await post(path);
      if (resp.status === 409) {
        const text = await RF.readError(resp);
        const kill = window.confirm(
            'Slot ' + name + ' is running a job (' + text +
                ').\n\nKill it anyway? The job will fail.',
        );
        if (!kill) {
          RF.notice('Recycle of ' + name + ' cancelled.');
          return;
        }
        resp = await post(path + '?force=1');
      }
      if (resp.status === 403) {
        const text = await RF.readError(resp);
        console.error('recycle of ' + name + ' refused: ' + text);
        RF.notice('Not allowed: ' + text + NOT_ALLOWED_RECYCLE, 'bad');
      } else if (!resp.ok) {
        const text = await RF.readError(resp);
        console.error('recycle of ' + name + ' failed: ' + text);
        RF.notice('Recycle of ' + name + ' failed: ' + text, 'bad');
      } else {
        RF.notice('Recycle of ' + name + ' requested.', 'ok');
        poll();
      }
    } catch (err) {
      console.error('recycle of ' + name + ' failed', err);
      const why = err instanceof Unreachable ? 'daemon unreachable (' + err.message + ')' :
                                               RF.errorText(err);
      RF.notice('Recycle of ' + name + ' failed: ' + why, 'bad');
    } finally {
      RF.pending.delete(name);
      renderSlotsNow();
    }
  }
  RF.recycle = recycle;

  function renderTokenButton() {
    setText('token-btn', RF.getToken() ? 'Admin token ✓' : 'Admin token');
  }

  function storeToken(token) {
    if (!RF.setToken(token)) {
      RF.notice('Browser storage unavailable; token kept for this tab only.', 'warn');
    } else {
      RF.notice(token ? 'Admin token saved in this browser.' : 'Admin token cleared.', 'ok');
    }
    renderTokenButton();
  }

  function setupToken() {
    const dialog = byId('token-dialog');
    const input = byId('token-input');
    renderTokenButton();

    byId('token-btn').addEventListener('click', () => {
      if (dialog && typeof dialog.showModal === 'function') {
        dialog.returnValue = '';
        input.value = RF.getToken();
        dialog.showModal();
        input.focus();
        return;
      }
      const answer = window.prompt('Admin token (blank to clear):', RF.getToken());
      if (answer !== null) storeToken(answer.trim());
    });
    byId('token-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      dialog.close('save');
    });
    byId('token-cancel').addEventListener('click', () => dialog.close('cancel'));
    byId('token-clear').addEventListener('click', () => dialog.close('clear'));
    // Escape closes with an empty return value, which changes nothing.
    dialog.addEventListener('close', () => {
      const how = dialog.returnValue;
      const value = input.value;
      input.value = '';
      dialog.returnValue = '';
      if (how === 'save') {
        storeToken(value.trim());
      } else if (how === 'clear') {
        storeToken('');
      }
    });
  }

  function tick() {
    renderMeta();
    if (state.status !== null) {
      const now = RF.now();
      RF.renderSlots(state.status, now);
      RF.renderRuns(state.status, now);
    }
  }

  RF.setupDrain();
  setupToken();
  for (const id of ['filter-kind', 'filter-slot']) {
    byId(id).addEventListener('change', () => RF.renderEvents(state.status));
  }
  byId('slots-body').addEventListener('click', (ev) => {
    const button = ev.target instanceof Element ? ev.target.closest('button[data-slot]') : null;
    if (button && !button.disabled) recycle(button.getAttribute('data-slot'));
  });

  renderMeta();
  poll();
  setInterval(poll, POLL_MS);
  setInterval(tick, CLOCK_MS);
})();
