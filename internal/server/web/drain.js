// The mode banner and the Drain and Resume actions.
(() => {
  'use strict';
  const RF = window.RF;

  // Set while a drain or resume request is in flight.
  let busy = false;

  const NOT_ALLOWED_TAIL =
      ' needs a request from the computer itself (localhost) or an admin token — use the “Admin token” button.';

  RF.renderMode = (status) => {
    const mode = (status && typeof status.mode === 'string' && status.mode) || 'active';
    document.body.setAttribute('data-mode', mode);

    const slots = status && Array.isArray(status.slots) ? status.slots : [];
    const jobs = slots.filter((s) => s && s.state === 'busy').length;
    const banner = document.getElementById('mode-banner');
    if (mode === 'draining') {
      banner.className = 'alert warn';
      banner.textContent = 'Draining — ' + jobs + (jobs === 1 ? ' job' : ' jobs') +
          ' finishing. No new runners are registered.';
      banner.hidden = false;
    } else if (mode === 'drained') {
      banner.className = 'alert ok';
      banner.textContent = 'Drained — safe to update. No runners are registered or running.';
      banner.hidden = false;
    } else {
      banner.hidden = true;
      banner.textContent = '';
    }

    document.getElementById('drain-btn').hidden = mode !== 'active';
    document.getElementById('resume-btn').hidden = mode === 'active';
  };

  async function act(action, path, button) {
    if (busy) return;
    busy = true;
    button.disabled = true;
    try {
      let resp;
      try {
        resp = await fetch(path, {method: 'POST', headers: RF.authHeaders(), cache: 'no-store'});
      } catch (err) {
        console.error(action + ' request failed', err);
        RF.notice(action + ' failed: daemon unreachable (' + RF.errorText(err) + ')', 'bad');
        return;
      }
      if (resp.status === 403) {
        const text = await RF.readError(resp);
        console.error(action + ' refused: ' + text);
        RF.notice('Not allowed: ' + text + '. ' + action + NOT_ALLOWED_TAIL, 'bad');
        return;
      }
      if (!resp.ok) {
        const text = await RF.readError(resp);
        console.error(action + ' failed: ' + text);
        RF.notice(action + ' failed: ' + text, 'bad');
        return;
      }
      let mode = '';
      try {
        const body = await resp.json();
        mode = body && typeof body.mode === 'string' ? body.mode : '';
      } catch (err) {
        console.warn(action + ': unreadable answer', err);
      }
      RF.notice(action + ' requested; fleet is ' + (mode || 'unknown') + '.', 'ok');
      RF.poll();
    } finally {
      busy = false;
      button.disabled = false;
    }
  }

  RF.setupDrain = () => {
    const drain = document.getElementById('drain-btn');
    const resume = document.getElementById('resume-btn');
    drain.addEventListener('click', () => {
      if (busy) return;
      const ok = window.confirm(
          'Drain the fleet?\n\n' +
              'Idle runners stop now, busy runners finish their current job, ' +
              'and no new runners are registered until you resume.',
      );
      if (!ok) return;
      act('Drain', '/api/drain', drain);
    });
    resume.addEventListener('click', () => act('Resume', '/api/resume', resume));
  };
})();
