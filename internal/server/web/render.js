// Turns a status document into page elements. Texts from the daemon are set as plain text only.
(() => {
  'use strict';
  const RF = window.RF;
  const el = RF.el;

  const LAST_ERROR_CHARS = 32;

  const list = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (v === null || v === undefined ? '' : String(v));
  const int = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const fmtCount = (v) => int(v).toLocaleString();

  // Updates the rows of tbody in place: a row keeps its element (and a cell that did not change
  // keeps its elements), so a click on a button never lands on a row that was just replaced.
  function patchRows(tbody, rows) {
    const old = new Map();
    for (const tr of Array.from(tbody.children))
      old.set(tr.getAttribute('data-key'), tr);
    const placed = new Set();
    let ref = tbody.firstChild;
    for (const {key, tr} of rows) {
      let row = old.get(key);
      if (row && !placed.has(row) && row.cells.length === tr.cells.length) {
        if (row.className !== tr.className) row.className = tr.className;
        const fresh = Array.from(tr.cells);
        const cur = Array.from(row.cells);
        for (let i = 0; i < fresh.length; i++) {
          if (!cur[i].isEqualNode(fresh[i])) row.replaceChild(fresh[i], cur[i]);
        }
      } else {
        row = tr;
      }
      row.setAttribute('data-key', key);
      placed.add(row);
      if (row === ref) {
        ref = ref.nextSibling;
      } else {
        tbody.insertBefore(row, ref);
      }
    }
    while (ref) {
      const next = ref.nextSibling;
      tbody.removeChild(ref);
      ref = next;
    }
  }

  // A table cell; "–" cells are marked so the narrow card layout can hide them.
  function cell(label, content, className) {
    const classes = [];
    if (className) classes.push(className);
    if (content === '–') classes.push('none');
    return el('td', {className: classes.join(' '), attrs: {'data-label': label}}, content);
  }

  function pill(text, tone, hollow) {
    return el('span', {
      className: 'pill' + (tone ? ' ' + tone : '') + (hollow ? ' hollow' : ''),
      text,
    });
  }

  // Tiles

  function tile(label, value, hint, tone, hollowDot, hot) {
    return el(
        'div',
        {className: 'tile' + (tone ? ' ' + tone : '') + (hot ? ' hot' : '')},
        el(
            'div',
            {className: 'tile-label'},
            el('span',
               {className: 'dot' + (tone ? ' ' + tone : '') + (hollowDot ? ' hollow' : '')}),
            label,
            ),
        el('div', {className: 'tile-value', text: fmtCount(value)}),
        el('div', {className: 'tile-hint', text: hint}),
    );
  }

  RF.renderTiles = (status) => {
    const sum = (status && status.summary) || {};
    const unhealthy = int(sum.unhealthy);
    const queued = int(sum.queuedRuns);
    const grid = document.getElementById('tile-grid');
    RF.clear(grid);
    grid.append(
        tile('Busy', sum.busy, 'running a job', 'info', false, false),
        tile('Idle', sum.idle, 'ready for the next job', 'ok', true, false),
        tile(
            'Unhealthy',
            unhealthy,
            'provisioning, recycling or backoff',
            unhealthy > 0 ? 'bad' : '',
            false,
            unhealthy > 0,
            ),
        tile(
            'Queued', queued, 'runs waiting for a runner', queued > 0 ? 'warn' : '', true,
            queued > 0),
    );

    const counts = document.getElementById('counts');
    RF.clear(counts);
    const parts = [
      [sum.slots, 'slots'],
      [sum.runningRuns, 'runs in progress'],
      [sum.jobsCompleted, 'jobs completed'],
      [sum.failures, 'failures'],
    ];
    parts.forEach(([n, label], i) => {
      if (i > 0) counts.append(el('span', {className: 'sep', text: '·'}));
      counts.append(el('b', {text: fmtCount(n)}), ' ' + label);
    });
  };

  // Slots

  const STATE_TONE = {
    idle: 'ok',
    busy: 'info',
    provisioning: 'warn',
    recycling: 'warn',
    backoff: 'bad',
  };

  function nextRetry(slot, now) {
    const t = RF.parseTime(slot.nextRetryAt);
    if (t === null) return '–';
    if (t <= now) return 'now';
    return 'in ' + RF.fmtDuration(t - now);
  }

  function slotRow(slot, now) {
    const name = str(slot.name);
    const state = str(slot.state) || 'unknown';
    const runner = str(slot.runnerName);
    const pid = int(slot.pid);
    const failures = int(slot.failures);
    const lastError = str(slot.lastError);
    const retry = nextRetry(slot, now);
    const pending = RF.pending.has(name);

    const button = el('button', {
      className: 'btn small',
      text: pending ? 'Recycling…' : 'Recycle',
      attrs: {type: 'button', 'data-slot': name, disabled: pending},
    });

    return el(
        'tr',
        {},
        cell('Slot', el('span', {className: 'slot-name', text: name})),
        cell('Pool', str(slot.pool) || '–'),
        cell(
            'State',
            pill(state, STATE_TONE[state] || '', state === 'idle' || state === 'provisioning')),
        cell('Current job', str(slot.currentJob) || '–'),
        cell(
            'Runner',
            runner ? el('span', {className: 'cut cut-runner', text: runner, title: runner}) : '–'),
        cell('PID', pid > 0 ? String(pid) : '–', 'opt'),
        cell('In state', RF.since(slot.stateSince, now)),
        cell('Jobs', fmtCount(slot.jobsCompleted), 'num'),
        cell('Incarn.', fmtCount(slot.incarnations), 'opt num'),
        cell('Fail', fmtCount(failures), failures > 0 ? 'num tone-text bad' : 'num'),
        cell(
            'Last error',
            lastError ? el('span', {
              className: 'cut cut-error tone-text bad',
              text: RF.truncate(lastError, LAST_ERROR_CHARS),
              title: lastError,
            }) :
                        '–',
            ),
        cell('Next retry', retry, state === 'backoff' && retry !== '–' ? 'tone-text warn' : ''),
        el('td', {className: 'act'}, button),
    );
  }

  RF.renderSlots = (status, now) => {
    const body = document.getElementById('slots-body');
    const slots = list(status && status.slots).filter((s) => s && typeof s === 'object');
    if (slots.length === 0) {
      const tr = el(
          'tr',
          {},
          el(
              'td',
              {className: 'empty-row', attrs: {colspan: 13}},
              el('strong', {text: 'No slots yet'}),
              'Run ',
              el('code', {text: 'skeldrin setup'}),
              ' on this computer to add runner slots.',
              ),
      );
      patchRows(body, [{key: '\u0000empty', tr}]);
      return;
    }
    patchRows(
        body,
        slots.map((s) => ({key: 'slot:' + str(s.name), tr: slotRow(s, now)})),
    );
  };

  // Runs

  function runRow(run, now) {
    const title = str(run.title) || '(untitled)';
    const href = RF.safeURL(run.htmlUrl);
    const titleNode = href ? el('a', {
      className: 'cut cut-title',
      text: title,
      title,
      attrs: {href, target: '_blank', rel: 'noopener noreferrer'},
    }) :
                             el('span', {className: 'cut cut-title', text: title, title});
    const status = str(run.status);
    const started = RF.parseTime(run.runStartedAt) !== null ? run.runStartedAt : run.createdAt;
    return el(
        'tr',
        {},
        cell('Repo', str(run.repo) || '–'),
        cell('Workflow', str(run.name) || '–'),
        cell('Title', titleNode),
        cell('Branch', str(run.branch) || '–'),
        cell('Event', str(run.event) || '–'),
        cell(
            'Status',
            pill(
                status || 'unknown', status === 'in_progress' ? 'info' : '',
                status !== 'in_progress')),
        cell('Age', RF.since(started, now)),
    );
  }

  RF.renderRuns = (status, now) => {
    const body = document.getElementById('runs-body');
    const runs = list(status && status.runs).filter((r) => r && typeof r === 'object');
    if (runs.length === 0) {
      const tr = el(
          'tr',
          {},
          el('td',
             {className: 'empty-row', text: 'No queued or in-progress runs.', attrs: {colspan: 7}}),
      );
      patchRows(body, [{key: '\u0000empty', tr}]);
      return;
    }
    patchRows(
        body,
        runs.map(
            (r, i) =>
                ({key: 'run:' + (r.id !== undefined ? str(r.id) : '#' + i), tr: runRow(r, now)})),
    );
  };

  // Pools

  function runnerItem(r) {
    const online = str(r.status) === 'online';
    const busy = r.busy === true;
    return el(
        'li',
        {},
        el('span', {className: 'runner-name', text: str(r.name)}),
        pill(str(r.status) || 'unknown', online ? 'ok' : '', !busy),
        busy ? pill('busy', 'info', false) : null,
        r.ours === true ? el('span', {className: 'badge', text: 'ours'}) : null,
        el(
            'span',
            {className: 'labels'},
            list(r.labels).map((l) => el('span', {className: 'chip label', text: str(l)})),
            ),
    );
  }

  RF.renderPools = (status, now) => {
    const section = document.getElementById('pools');
    RF.clear(section);
    for (const pool of list(status && status.pools)) {
      if (!pool || typeof pool !== 'object') continue;
      const runners = list(pool.runners).filter((r) => r && typeof r === 'object');
      section.append(
          el(
              'article',
              {className: 'panel pool-card'},
              el(
                  'div',
                  {className: 'panel-head'},
                  el('h3', {text: 'github · ' + str(pool.target)}),
                  el('p', {
                    className: 'sub',
                    text: 'Runners GitHub sees for this pool (size ' + int(pool.size) +
                        '), polled ' + RF.since(pool.lastPolled, now) + ' ago.',
                  }),
                  ),
              pool.pollError ? el('div', {
                className: 'alert bad pool-error',
                text: 'Poll error: ' + str(pool.pollError)
              }) :
                               null,
              el(
                  'ul',
                  {className: 'runners'},
                  runners.length > 0 ?
                      runners.map(runnerItem) :
                      el('li', {className: 'empty', text: 'No runners registered.'}),
                  ),
              ),
      );
    }
  };

  // Events

  const KIND_TONE = {
    provisioned: 'ok',
    started: 'ok',
    connected: 'ok',
    job_started: '',
    job_finished: '',
    recycled: 'warn',
    exited: 'warn',
    drain: 'warn',
    warning: 'warn',
    killed: 'bad',
    error: 'bad',
    resume: 'plain',
  };

  // Adds the values that the select lacks at their sorted places; never removes one.
  function addOptions(select, values) {
    const have = new Set(Array.from(select.options, (o) => o.value));
    for (const v of Array.from(values).sort()) {
      if (have.has(v)) continue;
      let before = null;
      for (const o of select.options) {
        if (o.value !== '' && o.value > v) {
          before = o;
          break;
        }
      }
      select.insertBefore(el('option', {text: v, attrs: {value: v}}), before);
      have.add(v);
    }
  }

  RF.renderEvents = (status) => {
    const events = list(status && status.events).filter((e) => e && typeof e === 'object');
    const kindSel = document.getElementById('filter-kind');
    const slotSel = document.getElementById('filter-slot');
    addOptions(kindSel, new Set(events.map((e) => str(e.kind)).filter((k) => k !== '')));
    addOptions(slotSel, new Set(events.map((e) => str(e.slot)).filter((s) => s !== '')));

    const kind = kindSel.value;
    const slot = slotSel.value;
    const shown = events
                      .filter(
                          (e) => (kind === '' || str(e.kind) === kind) &&
                              (slot === '' || str(e.slot) === slot))
                      .sort((a, b) => int(b.seq) - int(a.seq));

    const box = document.getElementById('events');
    const scroll = box.scrollTop;
    RF.clear(box);
    if (shown.length === 0) {
      box.append(
          el('li', {
            className: 'empty',
            text: events.length > 0 ? 'No events match the filter.' : 'No events yet.'
          }),
      );
    }
    for (const e of shown) {
      const k = str(e.kind);
      const tone = Object.prototype.hasOwnProperty.call(KIND_TONE, k) ? KIND_TONE[k] : 'muted-tone';
      const t = RF.parseTime(e.time);
      box.append(
          el(
              'li',
              {className: 'event'},
              el('span', {
                className: 'ev-time',
                text: RF.fmtClock(e.time),
                title: t === null ? '' : new Date(t).toLocaleString(),
              }),
              el('span', {className: 'ev-slot', text: str(e.slot) || 'fleet', title: str(e.slot)}),
              el('span', {className: 'ev-kind'},
                 el('span', {className: 'chip' + (tone ? ' ' + tone : ''), text: k})),
              el('span', {className: 'ev-message', text: str(e.message)}),
              ),
      );
    }
    box.scrollTop = scroll;
  };
})();
