// Browser tests of the web dashboard. By default each test serves internal/server/web from a fake
// daemon on 127.0.0.1; with SKELDRIN_DASHBOARD_URL set they run against that daemon instead, and
// the tests that need scripted answers are skipped.
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {SECURITY_HEADERS, startFakeDaemon} from './fake-daemon.mjs';
import {emptyStatus, rfc3339, sampleStatus, slot, utc, ZERO_TIME} from './fixtures.mjs';
import {DAEMON_URL, eventually, launchBrowser, openPage, text, WEB_DIR} from './harness.mjs';

const FAKE_ONLY =
    DAEMON_URL ? 'needs the scripted fake daemon (SKELDRIN_DASHBOARD_URL is set)' : false;
const SCREENSHOT =
    process.env.SKELDRIN_DASHBOARD_SCREENSHOT || path.join(os.tmpdir(), 'dashboard.png');

// The browser's clock in the tests that pause it, and the daemon's clock an hour ahead of it: ages
// are only right when the page counts on the daemon's clock.
const T0 = Date.UTC(2025, 5, 2, 9, 30, 0);
const DAEMON_NOW = T0 + 3600 * 1000;

const NOT_ALLOWED =
    'this action requires a request from this machine (loopback) or a valid admin token in the Authorization: Bearer header';

let B;
before(async () => {
  B = await launchBrowser();
});
after(async () => {
  await B.close();
});

// Runs fn with a fake daemon (unless a real one is given) and an open dashboard page, checks that
// the page neither broke its Content-Security-Policy nor threw, and closes both.
async function withDashboard(opts, fn) {
  const fake = DAEMON_URL ?
      null :
      await startFakeDaemon({webDir: WEB_DIR, status: opts.status ?? sampleStatus(DAEMON_NOW)});
  const dash = await openPage(B.browser, DAEMON_URL || fake.url, opts);
  try {
    await fn({fake, dash, page: dash.page, base: DAEMON_URL || fake.url});
    assert.deepEqual(await dash.cspViolations(), [], 'Content-Security-Policy violations');
    assert.deepEqual(dash.pageErrors, [], 'uncaught errors in the page');
  } finally {
    await dash.close();
    if (fake) await fake.close();
  }
}

const loaded = (page) => page.locator('#slots-body tr').first().waitFor();

const statusPolls = (fake) =>
    fake.apiRequests((r) => r.method === 'GET' && r.path === '/api/status').length;

function slotRow(page, name) {
  return page.locator('#slots-body tr', {has: page.locator('.slot-name', {hasText: name})});
}

async function rowTexts(page, selector) {
  return page.$$eval(
      selector, (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
}

async function noticeOf(page) {
  return page.$eval(
      '#notice', (n) => ({text: n.hidden ? null : n.textContent, className: n.className}));
}

async function bannerOf(page) {
  return page.$eval(
      '#banner', (n) => ({text: n.hidden ? null : n.textContent, className: n.className}));
}

// Waits for the notice to read text, then checks its tone.
async function expectNotice(page, text, tone) {
  await eventually(async () => assert.equal((await noticeOf(page)).text, text));
  assert.equal((await noticeOf(page)).className, 'alert' + (tone ? ' ' + tone : ''));
}

// Waits long enough for a request that should not come to have arrived.
const settle = (page) => page.waitForTimeout(250);

describe('first render', () => {
  test(
      'shows header, tiles, slots, runs, pools, events and mode from a status document',
      {skip: FAKE_ONLY}, async () => {
        await withDashboard({clockAt: T0}, async ({page}) => {
          await loaded(page);

          assert.equal(await text(page, '#meta-host'), 'build-mac');
          assert.equal(await text(page, '#meta-version'), '0.3.0');
          assert.equal(await text(page, '#meta-uptime'), '3h 2m');
          assert.equal(await text(page, '#meta-updated'), '0s ago');
          assert.equal(await page.getAttribute('#live-dot', 'class'), 'dot ok');
          assert.equal((await bannerOf(page)).text, null);
          assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);

          const tiles = await page.$$eval(
              '#tile-grid .tile',
              (ts) => ts.map(
                  (t) =>
                      [t.className,
                       t.querySelector('.dot').className,
                       t.querySelector('.tile-label').textContent,
                       t.querySelector('.tile-value').textContent,
                       t.querySelector('.tile-hint').textContent,
          ]),
          );
          assert.deepEqual(tiles, [
            ['tile info', 'dot info', 'Busy', '1', 'running a job'],
            ['tile ok', 'dot ok hollow', 'Idle', '1', 'ready for the next job'],
            ['tile bad hot', 'dot bad', 'Unhealthy', '2', 'provisioning, recycling or backoff'],
            ['tile warn hot', 'dot warn hollow', 'Queued', '2', 'runs waiting for a runner'],
          ]);
          assert.equal(
              await text(page, '#counts'),
              '4 slots·1 runs in progress·1,234 jobs completed·3 failures');

          assert.deepEqual(await rowTexts(page, '#slots-body tr'), [
            [
              'skeldrin-acme-web-1', 'acme/web', 'busy', 'build (macos-14)',
              'skeldrin-acme-web-1-3f9a2c71', '4242', '1m 35s', '12', '13', '0', '–', '–', 'Recycle'
            ],
            [
              'skeldrin-acme-web-2', 'acme/web', 'idle', '–', 'skeldrin-acme-web-2-0b1c2d3e',
              '4250', '20s', '9', '10', '0', '–', '–', 'Recycle'
            ],
            [
              'skeldrin-acme-web-3', 'acme/web', 'backoff', '–', '–', '–', '18s', '0', '4', '3',
              'register runner: github POST /r…', 'in 42s', 'Recycle'
            ],
            [
              'skeldrin-tools-1', 'org:tools', 'provisioning', '–', '–', '–', '4s', '0', '0', '0',
              'runner exited with code 2', 'now', 'Recycle'
            ],
          ]);
          const look = await page.$$eval(
              '#slots-body tr',
              (trs) => trs.map((tr) => ({
                                 pill: tr.querySelector('.pill').className,
                                 runnerTitle: tr.cells[4].querySelector('[title]')?.title ?? null,
                                 fail: tr.cells[9].className,
                                 error: tr.cells[10].querySelector('span')?.className ?? null,
                                 errorTitle: tr.cells[10].querySelector('span')?.title ?? null,
                                 retry: tr.cells[11].className,
                               })),
          );
          assert.deepEqual(
              look.map((l) => l.pill),
              ['pill info', 'pill ok hollow', 'pill bad', 'pill warn hollow'],
          );
          assert.equal(look[0].runnerTitle, 'skeldrin-acme-web-1-3f9a2c71');
          assert.equal(look[2].fail, 'num tone-text bad');
          assert.equal(look[0].fail, 'num');
          assert.equal(look[2].error, 'cut cut-error tone-text bad');
          assert.equal(
              look[2].errorTitle,
              'register runner: github POST /repos/acme/web/actions/runners/generate-jitconfig: HTTP 502: Bad Gateway',
          );
          assert.equal(look[2].retry, 'tone-text warn', 'a backing-off slot\'s retry is amber');
          assert.equal(
              look[3].retry, '', 'a past retry of a slot that is not backing off is plain');

          assert.deepEqual(await rowTexts(page, '#runs-body tr'), [
            ['acme/web', 'CI', 'Fix flaky login test', 'main', 'push', 'in_progress', '5m 0s'],
            [
              'acme/web', 'Release', '(untitled)', 'release/1.2', 'workflow_dispatch', 'queued',
              '1m 5s'
            ],
          ]);
          const link =
              await page.$eval('#runs-body tr:first-child a', (a) => [a.href, a.target, a.rel]);
          assert.deepEqual(
              link,
              ['https://github.com/acme/web/actions/runs/9001', '_blank', 'noopener noreferrer']);
          assert.equal(
              await page.locator('#runs-body tr:nth-child(2) a').count(), 0,
              'a script URL is not a link');
          assert.deepEqual(
              await page.$$eval('#runs-body .pill', (ps) => ps.map((p) => p.className)),
              ['pill info', 'pill hollow']);

          const pools = await page.$$eval(
              '#pools .pool-card',
              (cards) =>
                  cards.map((c) => ({
                              heading: c.querySelector('h3').textContent,
                              sub: c.querySelector('.sub').textContent,
                              error: c.querySelector('.pool-error')?.textContent ?? null,
                              runners: Array.from(
                                  c.querySelectorAll('.runners li'),
                                  (li) => li.classList.contains('empty') ?
                                      ['empty:' + li.textContent] :
                                      Array.from(
                                          li.querySelectorAll('.runner-name, .pill, .badge, .chip'),
                                          (n) => n.className + ':' + n.textContent),
                                  ),
                            })),
          );
          assert.deepEqual(pools, [
            {
              heading: 'github · acme/web',
              sub: 'Runners GitHub sees for this pool (size 3), polled 7s ago.',
              error: null,
              runners: [
                [
                  'runner-name:skeldrin-acme-web-1-3f9a2c71', 'pill ok:online', 'pill info:busy',
                  'badge:ours', 'chip label:self-hosted', 'chip label:linux', 'chip label:x64'
                ],
                [
                  'runner-name:skeldrin-acme-web-2-0b1c2d3e', 'pill ok hollow:online', 'badge:ours',
                  'chip label:self-hosted', 'chip label:linux'
                ],
                ['runner-name:old-box', 'pill hollow:offline'],
              ],
            },
            {
              heading: 'github · org:tools',
              sub: 'Runners GitHub sees for this pool (size 1), polled – ago.',
              error:
                  'Poll error: github GET /orgs/tools/actions/runners: HTTP 403: Resource not accessible',
              runners: [['empty:No runners registered.']],
            },
          ]);

          const events = await page.$$eval(
              '#events li.event',
              (lis) => lis.map(
                  (li) =>
                      [li.querySelector('.ev-time').textContent,
                       li.querySelector('.ev-slot').textContent,
                       li.querySelector('.chip').className + ':' +
                           li.querySelector('.chip').textContent,
                       li.querySelector('.ev-message').textContent,
          ]),
          );
          assert.deepEqual(events, [
            ['10:29:58', 'fleet', 'chip warn:warning', 'pool org:tools: runner list failed'],
            ['10:29:56', 'skeldrin-tools-1', 'chip ok:provisioned', 'registered runner'],
            ['10:29:42', 'skeldrin-acme-web-3', 'chip bad:error', 'register runner failed'],
            ['10:29:40', 'skeldrin-acme-web-2', 'chip ok:connected', 'listening for jobs'],
            ['10:28:25', 'skeldrin-acme-web-1', 'chip:job_started', 'job build (macos-14)'],
            ['05/30, 10:30', 'fleet', 'chip plain:resume', 'fleet resumed'],
          ]);
          const options = (id) =>
              page.$$eval(`#${id} option`, (os) => os.map((o) => o.textContent));
          assert.deepEqual(
              await options('filter-kind'),
              ['all', 'connected', 'error', 'job_started', 'provisioned', 'resume', 'warning']);
          assert.deepEqual(await options('filter-slot'), [
            'all', 'skeldrin-acme-web-1', 'skeldrin-acme-web-2', 'skeldrin-acme-web-3',
            'skeldrin-tools-1'
          ]);

          assert.equal(await page.getAttribute('body', 'data-mode'), 'active');
          assert.equal((await page.$eval('#mode-banner', (n) => n.hidden)), true);
          assert.equal(await page.isVisible('#drain-btn'), true);
          assert.equal(await page.isVisible('#resume-btn'), false);
        });
      });

  test('empty and missing lists show their placeholders', {skip: FAKE_ONLY}, async () => {
    await withDashboard({clockAt: T0, status: emptyStatus(DAEMON_NOW)}, async ({page}) => {
      await loaded(page);
      assert.equal(
          await text(page, '#slots-body'),
          'No slots yetRun skeldrin setup on this computer to add runner slots.');
      assert.equal(await text(page, '#slots-body code'), 'skeldrin setup');
      assert.equal(await text(page, '#runs-body'), 'No queued or in-progress runs.');
      assert.equal(await text(page, '#events'), 'No events yet.');
      assert.equal(await page.locator('#pools .pool-card').count(), 0);
      assert.deepEqual(
          await page.$$eval('#tile-grid .tile-value', (vs) => vs.map((v) => v.textContent)),
          ['0', '0', '0', '0']);
      assert.equal(
          await text(page, '#counts'), '0 slots·0 runs in progress·0 jobs completed·0 failures');
    });
  });

  test(
      'a status without host, version or mode shows dashes and counts as active', {skip: FAKE_ONLY},
      async () => {
        const doc = sampleStatus(DAEMON_NOW);
        delete doc.host;
        delete doc.version;
        delete doc.mode;
        delete doc.now;
        await withDashboard({clockAt: T0, status: doc}, async ({page}) => {
          await loaded(page);
          assert.equal(await text(page, '#meta-host'), '–');
          assert.equal(await text(page, '#meta-version'), '–');
          assert.equal(await page.getAttribute('body', 'data-mode'), 'active');
          // Without the daemon's "now" the browser's clock counts: the slot's state began an hour
          // ahead of it, so its age is clamped to 0s.
          assert.equal(await text(page, '#slots-body tr:first-child td:nth-child(7)'), '0s');
        });
      });
});

describe('polling', () => {
  test(
      'asks for the status every 3 s and re-renders what changed, with clocks ticking each second',
      {skip: FAKE_ONLY}, async () => {
        let doc = sampleStatus(DAEMON_NOW);
        await withDashboard({clockAt: T0, status: () => doc}, async ({page, fake}) => {
          await loaded(page);
          assert.equal(statusPolls(fake), 1);
          const inState = () => text(page, '#slots-body tr:first-child td:nth-child(7)');
          assert.equal(await inState(), '1m 35s');

          await page.clock.runFor(1000);
          assert.equal(await inState(), '1m 36s', 'the slot table re-renders every second');
          assert.equal(await text(page, '#runs-body tr:first-child td:nth-child(7)'), '5m 1s');
          assert.equal(await text(page, '#meta-updated'), '1s ago');

          await page.clock.runFor(1998);
          await settle(page);
          assert.equal(statusPolls(fake), 1, 'no second request before 3 s');

          const later = DAEMON_NOW + 3000;
          doc = sampleStatus(later, {
            slots: [
              slot({
                name: 'skeldrin-acme-web-1',
                state: 'idle',
                stateSince: rfc3339(later - 1000),
                jobsCompleted: 13,
                incarnations: 14
              }),
            ],
            events: [
              ...sampleStatus(later).events, {
                seq: 43,
                time: rfc3339(later - 500),
                slot: 'skeldrin-acme-web-1',
                kind: 'job_finished',
                message: 'job build (macos-14) finished'
              }
            ],
          });
          await page.clock.runFor(2);
          await eventually(() => assert.equal(statusPolls(fake), 2));
          await eventually(
              async () => assert.equal(await page.locator('#slots-body tr').count(), 1));
          assert.deepEqual((await rowTexts(page, '#slots-body tr'))[0].slice(0, 9), [
            'skeldrin-acme-web-1',
            'acme/web',
            'idle',
            '–',
            '–',
            '–',
            '1s',
            '13',
            '14',
          ]);
          assert.equal(
              await text(page, '#events li.event:first-child .ev-message'),
              'job build (macos-14) finished');
          assert.equal(await text(page, '#meta-updated'), '0s ago');

          const req = fake.apiRequests((r) => r.path === '/api/status')[1];
          assert.equal(
              req.headers['cache-control'], 'no-cache', 'status requests bypass the cache');
        });
      });

  test(
      'a request that takes longer than 6 s is aborted and no second one starts meanwhile',
      {skip: FAKE_ONLY}, async () => {
        await withDashboard({clockAt: T0, status: 'hold'}, async ({page, fake}) => {
          await eventually(() => assert.equal(statusPolls(fake), 1));
          await page.clock.runFor(5999);
          await settle(page);
          assert.equal(statusPolls(fake), 1, 'the 3 s tick skips while a request is outstanding');
          assert.equal((await bannerOf(page)).text, null);

          await page.clock.runFor(1);
          await eventually(
              async () => assert.deepEqual(await bannerOf(page), {
                text: 'Cannot load status — daemon did not respond (timeout)',
                className: 'alert bad'
              }),
          );
          assert.equal(await page.getAttribute('#live-dot', 'class'), 'dot bad');
          assert.equal(await text(page, '#meta-updated'), 'never');

          // The tick that fell due with the abort may already have asked again; answer everything.
          fake.status = sampleStatus(DAEMON_NOW);
          fake.release({code: 200, json: fake.status});
          await page.clock.runFor(3000);
          await loaded(page);
          await eventually(async () => assert.equal((await bannerOf(page)).text, null));
          assert.equal(await page.getAttribute('#live-dot', 'class'), 'dot ok');
        });
      });

  test(
      'with the daemon unreachable before the first poll the page says so', {skip: FAKE_ONLY},
      async () => {
        await withDashboard({clockAt: T0, status: 'drop'}, async ({page}) => {
          await eventually(
              async () => assert.match(
                  (await bannerOf(page)).text ?? '',
                  /^Cannot load status — daemon unreachable: \S/));
          assert.equal(
              (await bannerOf(page)).text,
              'Cannot load status — daemon unreachable: Failed to fetch');
          assert.equal((await bannerOf(page)).className, 'alert bad');
          assert.equal(await page.getAttribute('#live-dot', 'class'), 'dot bad');
          assert.equal(await text(page, '#meta-updated'), 'never');
          assert.equal(await text(page, '#meta-host'), '–');
          assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);
        });
      });

  test(
      'a stopped daemon first shows a failed refresh, then stale, dimmed data after 10 s',
      {skip: FAKE_ONLY}, async () => {
        await withDashboard({clockAt: T0}, async ({page, fake}) => {
          await loaded(page);
          await fake.close();

          await page.clock.runFor(3000);
          await eventually(
              async () => assert.deepEqual(await bannerOf(page), {
                text: 'Latest refresh failed — daemon unreachable: Failed to fetch',
                className: 'alert warn',
              }),
          );
          assert.equal(await page.getAttribute('#live-dot', 'class'), 'dot bad');
          assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);

          await page.clock.runFor(8000);
          await eventually(
              async () => assert.deepEqual(await bannerOf(page), {
                text: 'Data is stale (last updated 11s ago) — daemon unreachable: Failed to fetch',
                className: 'alert bad',
              }),
          );
          assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), true);
          assert.equal(await page.$eval('main', (m) => getComputedStyle(m).opacity), '0.6');
          assert.equal(await text(page, '#meta-updated'), '11s ago');
          assert.equal(
              await text(page, '#slots-body tr:first-child .slot-name'), 'skeldrin-acme-web-1',
              'the last data stays');
        });
      });

  test(
      'an error answer and an unreadable body are reported with their texts', {skip: FAKE_ONLY},
      async (t) => {
        const cases = [
          {
            answer: {code: 500, json: {error: 'internal server error'}},
            banner: 'status request failed: internal server error'
          },
          {
            answer: {code: 421, text: 'nope', reason: 'Misdirected Request'},
            banner: 'status request failed: HTTP 421 Misdirected Request'
          },
          {answer: {code: 200, text: '[1,2]'}, banner: 'status answer is not a JSON object'},
        ];
        for (const c of cases) {
          await t.test(c.banner, async () => {
            await withDashboard({clockAt: T0, status: c.answer}, async ({page}) => {
              await eventually(
                  async () => assert.equal(
                      (await bannerOf(page)).text, 'Cannot load status — ' + c.banner));
            });
          });
        }
      });
});

describe('drain and resume', () => {
  const DRAIN_CONFIRM =
      'Drain the fleet?\n\nIdle runners stop now, busy runners finish their current job, and no new runners are registered until you resume.';

  test('drain asks first; declining sends nothing', {skip: FAKE_ONLY}, async () => {
    await withDashboard({clockAt: T0}, async ({page, fake, dash}) => {
      await loaded(page);
      dash.answerDialogs(false);
      await page.click('#drain-btn');
      await eventually(() => assert.equal(dash.dialogs.length, 1));
      assert.deepEqual(
          dash.dialogs[0], {type: 'confirm', message: DRAIN_CONFIRM, defaultValue: ''});
      await settle(page);
      assert.equal(fake.apiRequests((r) => r.method === 'POST').length, 0);
      assert.equal((await noticeOf(page)).text, null);
    });
  });

  test('drain, then resume, follow the fleet\'s mode', {skip: FAKE_ONLY}, async () => {
    let mode = 'active';
    let busy = 2;
    const status = () => sampleStatus(DAEMON_NOW, {
      mode,
      slots: [
        slot({name: 'a-1', state: busy > 0 ? 'busy' : 'stopped'}),
        slot({name: 'a-2', state: busy > 1 ? 'busy' : 'stopped'}),
      ],
    });
    await withDashboard({clockAt: T0, status}, async ({page, fake, dash}) => {
      await loaded(page);
      const banner = () =>
          page.$eval('#mode-banner', (n) => (n.hidden ? null : [n.textContent, n.className]));
      fake.script('drain', () => {
        mode = 'draining';
        return {code: 202, json: {ok: true, mode: 'draining'}};
      });
      dash.answerDialogs(true);
      await page.click('#drain-btn');
      await expectNotice(page, 'Drain requested; fleet is draining.', 'ok');
      await eventually(
          async () => assert.deepEqual(
              await banner(),
              ['Draining — 2 jobs finishing. No new runners are registered.', 'alert warn']),
      );
      assert.equal(statusPolls(fake), 2, 'a successful drain polls at once');
      assert.equal(await page.getAttribute('body', 'data-mode'), 'draining');
      assert.equal(await page.isVisible('#drain-btn'), false);
      assert.equal(await page.isVisible('#resume-btn'), true);

      busy = 1;
      await page.clock.runFor(3000);
      await eventually(
          async () => assert.deepEqual(
              await banner(),
              ['Draining — 1 job finishing. No new runners are registered.', 'alert warn']),
      );
      busy = 0;
      mode = 'drained';
      await page.clock.runFor(3000);
      await eventually(
          async () => assert.deepEqual(
              await banner(),
              ['Drained — safe to update. No runners are registered or running.', 'alert ok']),
      );

      fake.script('resume', () => {
        mode = 'active';
        return {code: 202, json: {ok: true, mode: 'active'}};
      });
      await page.click('#resume-btn');
      await expectNotice(page, 'Resume requested; fleet is active.', 'ok');
      await eventually(async () => assert.equal(await banner(), null));
      assert.equal(await page.isVisible('#drain-btn'), true);
      assert.equal(dash.dialogs.length, 1, 'resume does not ask');

      const posts = fake.apiRequests((r) => r.method === 'POST');
      assert.deepEqual(posts.map((r) => r.path), ['/api/drain', '/api/resume']);
      for (const r of posts) {
        assert.equal(r.headers['x-skeldrin-request'], 'dashboard');
        assert.equal(r.headers.authorization, undefined);
        assert.equal(r.headers['cache-control'], 'no-cache');
      }
    });
  });

  test('failed drains and resumes end in a red notice', {skip: FAKE_ONLY}, async (t) => {
    const cases = [
      {
        action: 'Drain',
        answer: {code: 403, json: {error: NOT_ALLOWED}},
        notice: 'Not allowed: ' + NOT_ALLOWED +
            '. Drain needs a request from the computer itself (localhost) or an admin token — use the “Admin token” button.',
      },
      {
        action: 'Resume',
        answer: {
          code: 403,
          json: {error: 'cross-origin request rejected (Sec-Fetch-Site: cross-site)'}
        },
        notice:
            'Not allowed: cross-origin request rejected (Sec-Fetch-Site: cross-site). Resume needs a request from the computer itself (localhost) or an admin token — use the “Admin token” button.',
      },
      {
        action: 'Drain',
        answer: {code: 500, json: {error: 'drain failed: disk full'}},
        notice: 'Drain failed: drain failed: disk full'
      },
      {
        action: 'Resume',
        answer: {code: 502, text: '<html>bad gateway</html>', reason: 'Bad Gateway'},
        notice: 'Resume failed: HTTP 502 Bad Gateway'
      },
      {
        action: 'Drain',
        answer: 'drop',
        notice: 'Drain failed: daemon unreachable (Failed to fetch)'
      },
    ];
    for (const c of cases) {
      await t.test(c.notice, async () => {
        const status =
            sampleStatus(DAEMON_NOW, {mode: c.action === 'Drain' ? 'active' : 'drained'});
        await withDashboard({clockAt: T0, status}, async ({page, fake, dash}) => {
          await loaded(page);
          fake.script(c.action.toLowerCase(), c.answer);
          if (c.action === 'Drain') dash.answerDialogs(true);
          const button = c.action === 'Drain' ? '#drain-btn' : '#resume-btn';
          await page.click(button);
          await expectNotice(page, c.notice, 'bad');
          await settle(page);
          assert.equal(statusPolls(fake), 1, 'a failed action does not poll');
          assert.equal(await page.isEnabled(button), true, 'the button is enabled again');
        });
      });
    }
  });

  test('only one drain or resume request runs at a time', {skip: FAKE_ONLY}, async () => {
    await withDashboard(
        {clockAt: T0, status: sampleStatus(DAEMON_NOW, {mode: 'drained'})},
        async ({page, fake}) => {
          await loaded(page);
          fake.script('resume', 'hold');
          await page.click('#resume-btn');
          await eventually(async () => assert.equal(await page.isDisabled('#resume-btn'), true));
          await page.$eval('#resume-btn', (b) => {
            b.disabled = false;
            b.click();
          });
          await settle(page);
          assert.equal(fake.apiRequests((r) => r.method === 'POST').length, 1);
          fake.release({code: 202, json: {ok: true, mode: 'active'}});
          await expectNotice(page, 'Resume requested; fleet is active.', 'ok');
          assert.equal(await page.isEnabled('#resume-btn'), true);
        });
  });

  test(
      'a notice hides after 8 s, and a newer one restarts the wait', {skip: FAKE_ONLY},
      async () => {
        await withDashboard(
            {clockAt: T0, status: sampleStatus(DAEMON_NOW, {mode: 'drained'})},
            async ({page, fake}) => {
              await loaded(page);
              fake.script(
                  'resume', {code: 500, json: {error: 'resume failed: first'}},
                  {code: 500, json: {error: 'resume failed: second'}});
              await page.click('#resume-btn');
              await expectNotice(page, 'Resume failed: resume failed: first', 'bad');
              await page.clock.runFor(5000);
              await page.click('#resume-btn');
              await expectNotice(page, 'Resume failed: resume failed: second', 'bad');
              await page.clock.runFor(5000);
              assert.equal((await noticeOf(page)).text, 'Resume failed: resume failed: second');
              await page.clock.runFor(3000);
              assert.equal((await noticeOf(page)).text, null);
            });
      });
});

describe('recycle', () => {
  // A name that needs escaping as a path segment.
  const S = 'mac 2/b#1?x';
  const BUSY = 'recycle ' + S + ': slot is running a job; retry with force=1 to kill it anyway';
  const statusWithS = () => sampleStatus(
      DAEMON_NOW,
      {slots: [slot({name: S, state: 'busy', currentJob: 'test'}), slot({name: 'other-1'})]});

  const cases = [
    {
      name: 'accepted',
      answers: [{code: 202, json: {ok: true}}],
      dialogs: [],
      notice: `Recycle of ${S} requested.`,
      tone: 'ok',
      forced: [false],
      polls: true
    },
    {
      name: 'busy slot, the user declines',
      answers: [{code: 409, json: {error: BUSY}}],
      dialogs: [false],
      confirm: `Slot ${S} is running a job (${BUSY}).\n\nKill it anyway? The job will fail.`,
      notice: `Recycle of ${S} cancelled.`,
      tone: '',
      forced: [false],
    },
    {
      name: 'busy slot, the user kills it',
      answers: [{code: 409, json: {error: BUSY}}, {code: 202, json: {ok: true}}],
      dialogs: [true],
      confirm: `Slot ${S} is running a job (${BUSY}).\n\nKill it anyway? The job will fail.`,
      notice: `Recycle of ${S} requested.`,
      tone: 'ok',
      forced: [false, true],
      polls: true,
    },
    {
      name: 'refused from another machine',
      answers: [{code: 403, json: {error: NOT_ALLOWED}}],
      notice: `Not allowed: ${
          NOT_ALLOWED}. Recycling needs a request from the computer itself (localhost) or an admin token — use the “Admin token” button.`,
      tone: 'bad',
      forced: [false],
    },
    {
      name: 'unknown slot',
      answers: [{code: 404, json: {error: `recycle ${S}: unknown slot: ${S}`}}],
      notice: `Recycle of ${S} failed: recycle ${S}: unknown slot: ${S}`,
      tone: 'bad',
      forced: [false],
    },
    {
      name: 'forced recycle fails',
      answers: [
        {code: 409, json: {error: BUSY}}, {code: 500, text: 'oops', reason: 'Internal Server Error'}
      ],
      dialogs: [true],
      confirm: `Slot ${S} is running a job (${BUSY}).\n\nKill it anyway? The job will fail.`,
      notice: `Recycle of ${S} failed: HTTP 500 Internal Server Error`,
      tone: 'bad',
      forced: [false, true],
    },
    {
      name: 'daemon unreachable',
      answers: ['drop'],
      notice: `Recycle of ${S} failed: daemon unreachable (Failed to fetch)`,
      tone: 'bad',
      forced: [false]
    },
  ];

  test('each answer ends in its notice', {skip: FAKE_ONLY}, async (t) => {
    for (const c of cases) {
      await t.test(c.name, async () => {
        await withDashboard({clockAt: T0, status: statusWithS()}, async ({page, fake, dash}) => {
          await loaded(page);
          fake.script('recycle', ...c.answers);
          dash.answerDialogs(...(c.dialogs || []));
          await slotRow(page, S).getByRole('button', {name: 'Recycle'}).click();
          await expectNotice(page, c.notice, c.tone);
          await settle(page);

          if (c.confirm)
            assert.deepEqual(dash.dialogs.map((d) => d.message), [c.confirm]);
          else
            assert.equal(dash.dialogs.length, 0);
          const posts = fake.apiRequests((r) => r.method === 'POST');
          assert.deepEqual(posts.map((r) => r.query.force === '1'), c.forced);
          for (const r of posts) {
            assert.equal(
                r.rawPath, '/api/slots/mac%202%2Fb%231%3Fx/recycle',
                'the name is one escaped path segment');
            assert.equal(r.slot, S);
            assert.equal(r.headers['x-skeldrin-request'], 'dashboard');
            assert.equal(r.headers.authorization, undefined);
            assert.equal(r.headers['cache-control'], 'no-cache');
          }
          assert.equal(statusPolls(fake), c.polls ? 2 : 1);
          const button = slotRow(page, S).getByRole('button');
          assert.equal(await button.textContent(), 'Recycle');
          assert.equal(await button.isEnabled(), true);
        });
      });
    }
  });

  test(
      'while a recycle is in flight its button is disabled and a second click does nothing',
      {skip: FAKE_ONLY}, async () => {
        await withDashboard({clockAt: T0, status: statusWithS()}, async ({page, fake}) => {
          await loaded(page);
          fake.script('recycle', 'hold');
          await slotRow(page, S).getByRole('button').click();
          const button = slotRow(page, S).getByRole('button');
          await eventually(async () => assert.equal(await button.textContent(), 'Recycling…'));
          assert.equal(await button.isDisabled(), true);
          assert.equal(
              await slotRow(page, 'other-1').getByRole('button').isEnabled(), true,
              'other slots stay usable');

          // The clock ticks re-render the table; the slot stays pending across them.
          await page.clock.runFor(2000);
          assert.equal(await button.textContent(), 'Recycling…');
          await page.evaluate((name) => window.RF.recycle(name), S);
          await settle(page);
          assert.equal(fake.apiRequests((r) => r.method === 'POST').length, 1);

          fake.release({code: 202, json: {ok: true}});
          await expectNotice(page, `Recycle of ${S} requested.`, 'ok');
          assert.equal(await button.textContent(), 'Recycle');
          assert.equal(await button.isEnabled(), true);
        });
      });

  test(
      'a row whose data did not change keeps its button across clock ticks', {skip: FAKE_ONLY},
      async () => {
        await withDashboard({clockAt: T0, status: statusWithS()}, async ({page}) => {
          await loaded(page);
          await page.evaluate(() => {
            window.__button = document.querySelector('#slots-body button');
          });
          await page.clock.runFor(1000);
          assert.equal(
              await page.evaluate(
                  () => document.querySelector('#slots-body button') === window.__button),
              true);
        });
      });
});

describe('admin token', () => {
  const headersOfPosts = (fake) =>
      fake.apiRequests((r) => r.method === 'POST')
          .map((r) => [r.headers['x-skeldrin-request'], r.headers.authorization]);
  const stored = (page) => page.evaluate(() => localStorage.getItem('skeldrin.adminToken'));

  test('save, cancel, escape and clear, and the header that each leaves', {skip: FAKE_ONLY}, async () => {
    await withDashboard({clockAt: T0, status: sampleStatus(DAEMON_NOW, {mode: 'drained'})}, async ({
                                                                                              page,
                                                                                              fake
                                                                                            }) => {
      await loaded(page);
      assert.equal(await text(page, '#token-btn'), 'Admin token');

      await page.click('#token-btn');
      assert.equal(await page.isVisible('#token-dialog'), true);
      assert.deepEqual(
          await page.$eval('#token-input', (i) => [i.type, i.placeholder, i.autocomplete, i.value]),
          ['password', 'paste token', 'off', ''],
      );
      assert.equal(
          await text(page, '#token-dialog .sub'),
          'Recycling, draining or resuming from another machine requires the adminToken from the daemon config. It is stored only in this browser.',
      );
      await page.fill('#token-input', '  s3cret-token  ');
      await page.click('#token-save');
      await expectNotice(page, 'Admin token saved in this browser.', 'ok');
      assert.equal(await page.isVisible('#token-dialog'), false);
      assert.equal(await stored(page), 's3cret-token');
      assert.equal(await text(page, '#token-btn'), 'Admin token ✓');
      assert.equal(await page.inputValue('#token-input'), '', 'the input is emptied on close');

      await page.click('#resume-btn');
      await eventually(() => assert.equal(headersOfPosts(fake).length, 1));

      // The dialog opens with the stored token; Cancel and Escape change nothing.
      await page.click('#token-btn');
      assert.equal(await page.inputValue('#token-input'), 's3cret-token');
      await page.fill('#token-input', 'other');
      await page.click('#token-cancel');
      await page.click('#token-btn');
      assert.equal(await page.inputValue('#token-input'), 's3cret-token');
      await page.fill('#token-input', 'other');
      await page.keyboard.press('Escape');
      // The dialog's close event, which empties the input, is dispatched after the key press.
      await eventually(async () => {
        assert.equal(await page.isVisible('#token-dialog'), false);
        assert.equal(await page.inputValue('#token-input'), '');
      });
      assert.equal(await stored(page), 's3cret-token');

      // Enter in the input saves.
      await page.click('#token-btn');
      await page.fill('#token-input', 'second-token');
      await page.press('#token-input', 'Enter');
      await eventually(async () => assert.equal(await stored(page), 'second-token'));
      await page.click('#resume-btn');
      await eventually(() => assert.equal(headersOfPosts(fake).length, 2));

      await page.click('#token-btn');
      await page.click('#token-clear');
      await expectNotice(page, 'Admin token cleared.', 'ok');
      assert.equal(await stored(page), null);
      assert.equal(await text(page, '#token-btn'), 'Admin token');
      await page.click('#resume-btn');
      await eventually(() => assert.equal(headersOfPosts(fake).length, 3));

      assert.deepEqual(headersOfPosts(fake), [
        ['dashboard', 'Bearer s3cret-token'],
        ['dashboard', 'Bearer second-token'],
        ['dashboard', undefined],
      ]);
    });
  });

  test('a token stored earlier is used from the first request', {skip: FAKE_ONLY}, async () => {
    const opts = {clockAt: T0, storage: {'skeldrin.adminToken': 'from-before'}};
    await withDashboard(opts, async ({page, fake}) => {
      await loaded(page);
      assert.equal(await text(page, '#token-btn'), 'Admin token ✓');
      await slotRow(page, 'skeldrin-acme-web-2').getByRole('button').click();
      await expectNotice(page, 'Recycle of skeldrin-acme-web-2 requested.', 'ok');
      assert.deepEqual(headersOfPosts(fake), [['dashboard', 'Bearer from-before']]);
      assert.equal(
          fake.apiRequests((r) => r.path === '/api/status')[0].headers.authorization, undefined,
          'status polls carry no token');
    });
  });

  test(
      'with local storage blocked the token is kept for the tab and still sent', {skip: FAKE_ONLY},
      async () => {
        await withDashboard({clockAt: T0, blockStorage: true}, async ({page, fake}) => {
          await loaded(page);
          await page.click('#token-btn');
          await page.fill('#token-input', 'tab-token');
          await page.click('#token-save');
          await expectNotice(
              page, 'Browser storage unavailable; token kept for this tab only.', 'warn');
          assert.equal(await text(page, '#token-btn'), 'Admin token ✓');
          await slotRow(page, 'skeldrin-acme-web-2').getByRole('button').click();
          await expectNotice(page, 'Recycle of skeldrin-acme-web-2 requested.', 'ok');
          assert.deepEqual(headersOfPosts(fake), [['dashboard', 'Bearer tab-token']]);

          // The theme buttons still work for the tab.
          await page.click('[data-theme-choice=dark]');
          assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
        });
      });

  test('without modal dialogs the browser\'s prompt asks instead', {skip: FAKE_ONLY}, async () => {
    await withDashboard({clockAt: T0, noModalDialogs: true}, async ({page, dash}) => {
      await loaded(page);
      dash.answerDialogs('  prompt-token ');
      await page.click('#token-btn');
      await expectNotice(page, 'Admin token saved in this browser.', 'ok');
      assert.equal(await stored(page), 'prompt-token');

      dash.answerDialogs(false);
      await page.click('#token-btn');
      await eventually(() => assert.equal(dash.dialogs.length, 2));
      await settle(page);
      assert.equal(await stored(page), 'prompt-token', 'a cancelled prompt changes nothing');

      dash.answerDialogs('');
      await page.click('#token-btn');
      await expectNotice(page, 'Admin token cleared.', 'ok');
      assert.equal(await stored(page), null);

      assert.deepEqual(
          dash.dialogs.map((d) => [d.type, d.message, d.defaultValue]),
          [
            ['prompt', 'Admin token (blank to clear):', ''],
            ['prompt', 'Admin token (blank to clear):', 'prompt-token'],
            ['prompt', 'Admin token (blank to clear):', 'prompt-token'],
          ],
      );
    });
  });
});

describe('hostile texts', () => {
  const H = {
    host: '<h1 class="pwned">host</h1>',
    version: '<script>window.__pwned=1</script>',
    slot: '<img class="pwned" src=x onerror="window.__pwned=1">slot',
    pool: 'acme/<b class="pwned">web</b>',
    job: '<i class="pwned">job</i>',
    runner: 'runner-<svg class="pwned" onload="window.__pwned=1">',
    error: '</td></tr><tr><td class="pwned">injected</td>',
    label: '<u class="pwned">gpu</u>',
    title: '<a class="pwned" href="javascript:window.__pwned=1">click</a>',
    branch: '&lt;main&gt;',
    kind: '<em class="pwned">odd</em>',
    message: '<iframe class="pwned" srcdoc="x"></iframe> & more',
    pollError: '<marquee class="pwned">poll</marquee>',
  };
  const hostile = () => sampleStatus(DAEMON_NOW, {
    host: H.host,
    version: H.version,
    slots: [slot({
      name: H.slot,
      pool: H.pool,
      state: 'busy',
      currentJob: H.job,
      runnerName: H.runner,
      lastError: H.error
    })],
    pools: [
      {
        target: H.pool,
        size: 1,
        trust: 'private',
        lastPolled: ZERO_TIME,
        pollError: H.pollError,
        runners: [{
          id: 1,
          name: H.runner,
          os: 'linux',
          status: H.kind,
          busy: false,
          labels: [H.label],
          ours: true
        }],
      },
    ],
    runs: [
      {
        id: 1,
        repo: H.pool,
        name: H.job,
        title: H.title,
        branch: H.branch,
        event: H.kind,
        status: H.kind,
        htmlUrl: 'javascript:window.__pwned=1',
        createdAt: utc(DAEMON_NOW),
        runStartedAt: ZERO_TIME
      },
      {
        id: 2,
        repo: 'a/b',
        name: 'x',
        title: 'data link',
        branch: 'm',
        event: 'push',
        status: 'queued',
        htmlUrl: '  JaVaScRiPt:window.__pwned=1',
        createdAt: utc(DAEMON_NOW),
        runStartedAt: ZERO_TIME
      },
      {
        id: 3,
        repo: 'a/b',
        name: 'x',
        title: 'data url',
        branch: 'm',
        event: 'push',
        status: 'queued',
        htmlUrl: 'data:text/html,<script>alert(1)</script>',
        createdAt: utc(DAEMON_NOW),
        runStartedAt: ZERO_TIME
      },
    ],
    events: [{seq: 1, time: rfc3339(DAEMON_NOW), slot: H.slot, kind: H.kind, message: H.message}],
  });

  test('render as plain text and never as markup', {skip: FAKE_ONLY}, async () => {
    await withDashboard({clockAt: T0, status: hostile()}, async ({page, fake}) => {
      await loaded(page);
      assert.equal(await page.locator('.pwned').count(), 0, 'no element was made from data');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('a[href^=\'javascript\' i], a[href^=\'data\' i]').count(), 0);
      assert.equal(await page.locator('#runs-body a').count(), 0);

      assert.equal(await text(page, '#meta-host'), H.host);
      assert.equal(await text(page, '#meta-version'), H.version);
      const row =
          await page.$eval('#slots-body tr', (tr) => ({
                                               cells: Array.from(tr.cells, (td) => td.textContent),
                                               runnerTitle: tr.cells[4].querySelector('span').title,
                                               errorTitle: tr.cells[10].querySelector('span').title,
                                             }));
      assert.equal(row.cells[0], H.slot);
      assert.equal(row.cells[1], H.pool);
      assert.equal(row.cells[3], H.job);
      assert.equal(row.cells[4], H.runner);
      assert.equal(row.runnerTitle, H.runner);
      assert.equal(row.cells[10], H.error.slice(0, 31) + '…');
      assert.equal(row.errorTitle, H.error);
      assert.equal(await page.locator('#slots-body tr').count(), 1);

      assert.deepEqual(
          (await rowTexts(page, '#runs-body tr'))[0].slice(0, 6),
          [H.pool, H.job, H.title, H.branch, H.kind, H.kind]);
      assert.equal(await text(page, '#pools h3'), 'github · ' + H.pool);
      assert.equal(await text(page, '#pools .pool-error'), 'Poll error: ' + H.pollError);
      assert.equal(await text(page, '#pools .runner-name'), H.runner);
      assert.equal(await text(page, '#pools .chip.label'), H.label);
      assert.deepEqual(
          await page.$eval(
              '#events li.event',
              (li) =>
                  [li.querySelector('.ev-slot').textContent, li.querySelector('.chip').textContent,
                   li.querySelector('.ev-message').textContent]),
          [H.slot, H.kind, H.message],
      );
      assert.equal(
          await page.$eval('#filter-kind option:nth-child(2)', (o) => o.textContent), H.kind);
      assert.equal(await page.$eval('#filter-slot option:nth-child(2)', (o) => o.value), H.slot);

      // The name goes back to the daemon unchanged and comes out in the notice as text.
      await page.locator('#slots-body button').click();
      await expectNotice(page, `Recycle of ${H.slot} requested.`, 'ok');
      assert.equal(fake.apiRequests((r) => r.method === 'POST')[0].slot, H.slot);
      assert.equal(await page.locator('.pwned').count(), 0);
    });
  });
});

describe('event filters', () => {
  test(
      'filter by kind and slot, keep the choice when new kinds arrive', {skip: FAKE_ONLY},
      async () => {
        let doc = sampleStatus(DAEMON_NOW);
        await withDashboard({clockAt: T0, status: () => doc}, async ({page, fake}) => {
          await loaded(page);
          const shown = () => page.$$eval(
              '#events li',
              (lis) =>
                  lis.map((li) => li.querySelector('.ev-message')?.textContent ?? li.textContent));

          await page.selectOption('#filter-kind', 'connected');
          assert.deepEqual(await shown(), ['listening for jobs']);
          await page.selectOption('#filter-slot', 'skeldrin-acme-web-1');
          assert.deepEqual(await shown(), ['No events match the filter.']);
          await page.selectOption('#filter-slot', '');
          await page.selectOption('#filter-kind', '');
          assert.equal((await shown()).length, 6);
          await page.selectOption('#filter-kind', 'connected');

          doc = sampleStatus(DAEMON_NOW, {
            events: [
              {
                seq: 60,
                time: rfc3339(DAEMON_NOW),
                slot: 'skeldrin-new-1',
                kind: 'killed',
                message: 'killed leftover'
              },
              {
                seq: 59,
                time: rfc3339(DAEMON_NOW),
                slot: 'skeldrin-new-1',
                kind: 'connected',
                message: 'new one listening'
              },
              {
                seq: 61,
                time: rfc3339(DAEMON_NOW),
                slot: 'skeldrin-acme-web-2',
                kind: 'connected',
                message: 'listening again'
              },
              {seq: 62, time: rfc3339(DAEMON_NOW), kind: 'network', message: 'advertising'},
            ],
          });
          await page.clock.runFor(3000);
          await eventually(() => assert.equal(statusPolls(fake), 2));
          await eventually(
              async () =>
                  assert.deepEqual(await shown(), ['listening again', 'new one listening']));
          assert.equal(await page.inputValue('#filter-kind'), 'connected');
          assert.deepEqual(
              await page.$$eval('#filter-kind option', (os) => os.map((o) => o.textContent)),
              [
                'all', 'connected', 'error', 'job_started', 'killed', 'network', 'provisioned',
                'resume', 'warning'
              ],
              'options are added in order and never removed',
          );
          assert.deepEqual(
              await page.$$eval('#filter-slot option', (os) => os.map((o) => o.textContent)),
              [
                'all', 'skeldrin-acme-web-1', 'skeldrin-acme-web-2', 'skeldrin-acme-web-3',
                'skeldrin-new-1', 'skeldrin-tools-1'
              ],
          );
          assert.equal(
              await page.$eval('#events li.event:first-child .chip', (c) => c.className),
              'chip ok');
          await page.selectOption('#filter-kind', 'network');
          assert.equal(
              await page.$eval('#events li.event .chip', (c) => c.className), 'chip muted-tone',
              'unknown kinds are neutral');
        });
      });
});

describe('theme', () => {
  const bg = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const pressed = (page) => page.$$eval(
      '[data-theme-choice]',
      (bs) =>
          bs.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent));
  const saved = (page) => page.evaluate(() => localStorage.getItem('skeldrin.theme'));

  test('the address\'s theme holds for one load; the buttons save the choice', async () => {
    await withDashboard(
        {path: '/?theme=dark', storage: {'skeldrin.theme': 'light'}}, async ({page}) => {
          assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
          assert.equal(await bg(page), 'rgb(9, 9, 11)');
          assert.deepEqual(await pressed(page), ['Dark']);
          assert.equal(await saved(page), 'light', 'the address does not change the saved choice');
          assert.equal(await page.getAttribute('[role="group"]', 'aria-label'), 'Color theme');

          await page.goto('/?theme=bogus');
          assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
          assert.equal(await bg(page), 'rgb(255, 255, 255)');
          assert.deepEqual(await pressed(page), ['Light']);

          await page.click('[data-theme-choice=system]');
          assert.equal(await page.getAttribute('html', 'data-theme'), null);
          assert.equal(await saved(page), null);
          assert.deepEqual(await pressed(page), ['System']);
          assert.equal(await bg(page), 'rgb(255, 255, 255)');
          await page.emulateMedia({colorScheme: 'dark'});
          assert.equal(await bg(page), 'rgb(9, 9, 11)', 'system follows the browser\'s preference');

          await page.click('[data-theme-choice=light]');
          assert.equal(
              await bg(page), 'rgb(255, 255, 255)', 'an explicit light beats a dark preference');
          await page.click('[data-theme-choice=dark]');
          assert.equal(await saved(page), 'dark');
          await page.goto('/');
          assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
        });
  });

  test('every token is alike whether chosen or followed from the browser', async () => {
    await withDashboard({}, async ({page}) => {
      // The root's custom properties as the page resolves them; a switch that gives nothing
      // resolves to the empty text.
      const tokens = () => page.evaluate(() => {
        const names = new Set();
        for (const sheet of document.styleSheets) {
          for (const rule of sheet.cssRules) {
            if (rule.selectorText !== ':root') continue;
            for (const name of rule.style) {
              if (name.startsWith('--')) names.add(name);
            }
          }
        }
        const root = getComputedStyle(document.documentElement);
        return Object.fromEntries([...names].map((n) => [n, root.getPropertyValue(n).trim()]));
      });
      const chose = (choice) => page.click(`[data-theme-choice=${choice}]`);

      await page.emulateMedia({colorScheme: 'light'});
      await chose('system');
      const followedLight = await tokens();
      await chose('light');
      const light = await tokens();
      assert.deepEqual(light, followedLight);

      await page.emulateMedia({colorScheme: 'dark'});
      assert.deepEqual(await tokens(), light, 'an explicit light beats a dark preference');
      await chose('system');
      const followedDark = await tokens();
      await chose('dark');
      const dark = await tokens();
      assert.deepEqual(dark, followedDark);

      // The font and the radius are the only tokens both palettes share.
      for (const [name, value] of Object.entries(light)) {
        if (value === '' || name === '--font' || name === '--radius') continue;
        assert.notEqual(dark[name], value, name);
      }
    });
  });
});

describe('helpers', () => {
  test('time parsing, durations, cuts and safe links', async () => {
    await withDashboard({}, async ({page}) => {
      const got = await page.evaluate((ZERO) => {
        const RF = window.RF;
        return {
          durations: [
            5000, 65000, 3725000, 90061000, 0, 999, -5000, 86400000, null, undefined, NaN
          ].map(RF.fmtDuration),
          times: [
            '2024-05-01T12:00:00.123456789+02:00',
            '2024-05-01T10:00:00Z',
            '2024-05-01T10:00:00.5-01:30',
            '0001-01-01T00:00:00Z',
            '1999-12-31T23:59:59Z',
            '2000-01-01T01:00:00+02:00',
            '2024-02-30T00:00:00Z',
            '2024-05-01 10:00:00',
            'yesterday',
            '',
            null,
            42,
          ].map(RF.parseTime),
          since: [
            RF.since('2024-05-01T10:00:00Z', Date.UTC(2024, 4, 1, 10, 1, 5)), RF.since(ZERO, 0),
            RF.since(undefined, 0)
          ],
          clock: [RF.fmtClock('0001-01-01T00:00:00Z'), RF.fmtClock('bad')],
          cuts: [
            RF.truncate('abcdef', 4), RF.truncate('abcd', 4), RF.truncate('ab😀😀😀', 4),
            RF.truncate(undefined, 3)
          ],
          urls: [
            'https://github.com/acme/web/actions/runs/1',
            'http://example.test/x?y=1',
            '/relative/path',
            'javascript:alert(1)',
            '  JavaScript:alert(1)',
            'java\nscript:alert(1)',
            'data:text/html,<b>x</b>',
            'vbscript:x',
            '',
            null,
          ].map(RF.safeURL),
          el: (() => {
            const n = RF.el(
                'p', {
                  className: 'c',
                  text: '<b>x</b>',
                  title: '<t>',
                  attrs: {'data-x': '<y>', hidden: false}
                },
                null, '<i>', RF.el('span', {}, 's'));
            return [n.outerHTML, n.childNodes.length];
          })(),
          headers: RF.authHeaders(),
        };
      }, ZERO_TIME);
      assert.deepEqual(
          got.durations,
          ['5s', '1m 5s', '1h 2m', '1d 1h', '0s', '0s', '0s', '1d 0h', '–', '–', '–']);
      assert.deepEqual(got.times, [
        Date.UTC(2024, 4, 1, 10, 0, 0, 123),
        Date.UTC(2024, 4, 1, 10, 0, 0),
        Date.UTC(2024, 4, 1, 11, 30, 0, 500),
        null,
        null,
        null,
        null,
        null,
        null,
        null,
        null,
        null,
      ]);
      assert.deepEqual(got.since, ['1m 5s', '–', '–']);
      assert.deepEqual(got.clock, ['–', '–']);
      assert.deepEqual(got.cuts, ['abc…', 'abcd', 'ab😀…', '']);
      const base = new URL('/relative/path', await page.evaluate(() => location.href)).href;
      assert.deepEqual(got.urls, [
        'https://github.com/acme/web/actions/runs/1',
        'http://example.test/x?y=1',
        base,
        null,
        null,
        null,
        null,
        null,
        null,
        null,
      ]);
      assert.deepEqual(got.el, [
        '<p class="c" title="&lt;t&gt;" data-x="&lt;y&gt;">&lt;b&gt;x&lt;/b&gt;&lt;i&gt;<span>s</span></p>',
        3
      ]);
      assert.deepEqual(got.headers, {'X-Skeldrin-Request': 'dashboard'});
    });
  });
});

describe('layout', () => {
  const display = (page, selector) => page.$eval(selector, (n) => getComputedStyle(n).display);

  test('optional columns and the card layout follow the width', {skip: FAKE_ONLY}, async (t) => {
    const cases = [
      {width: 1600, pid: 'table-cell', head: 'table-header-group', row: 'table-row'},
      {width: 1200, pid: 'none', head: 'table-header-group', row: 'table-row'},
      {width: 480, pid: 'none', head: 'none', row: 'block'},
    ];
    for (const c of cases) {
      await t.test(`${c.width} px`, async () => {
        await withDashboard(
            {clockAt: T0, viewport: {width: c.width, height: 900}}, async ({page}) => {
              await loaded(page);
              assert.equal(
                  await display(page, '#slots-body tr:first-child td:nth-child(6)'), c.pid, 'PID');
              assert.equal(
                  await display(page, '#slots-body tr:first-child td:nth-child(9)'), c.pid,
                  'Incarn.');
              assert.equal(await display(page, '#slots-table thead'), c.head);
              assert.equal(await display(page, '#slots-body tr'), c.row);
              if (c.width <= 640) {
                assert.equal(
                    await display(page, '#slots-body tr:first-child td:nth-child(11)'), 'none',
                    'a cell showing – is hidden');
                const before = await page.$eval(
                    '#slots-body tr:first-child td:nth-child(2)',
                    (td) => getComputedStyle(td, '::before').content);
                assert.equal(before, '"Pool "');
                assert.equal(
                    await page.evaluate(
                        () => getComputedStyle(document.querySelector('.top')).position),
                    'static');
              } else {
                assert.equal(
                    await page.evaluate(
                        () => getComputedStyle(document.querySelector('.top')).position),
                    'sticky');
              }
            });
      });
    }
  });
});

describe('against the daemon', () => {
  test('every response carries the security headers', async () => {
    const base = DAEMON_URL || null;
    const fake =
        base ? null : await startFakeDaemon({webDir: WEB_DIR, status: sampleStatus(DAEMON_NOW)});
    try {
      const root = base || fake.url;
      const files =
          ['/', '/static/app.js', '/static/tokens.css', '/static/favicon.svg', '/api/status'];
      for (const f of files) {
        const resp = await fetch(root + f);
        assert.equal(resp.status, 200, f);
        for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
          assert.equal(resp.headers.get(name), value, `${name} on ${f}`);
        }
        await resp.arrayBuffer();
      }
      const index = await (await fetch(root + '/')).text();
      assert.doesNotMatch(index, /<script(?![^>]*\bsrc=)[^>]*>/i, 'no inline script');
      assert.doesNotMatch(index, /<style|\sstyle=|\son[a-z]+=/i, 'no inline style or handler');
    } finally {
      if (fake) await fake.close();
    }
  });

  test('renders the status that the daemon serves', async () => {
    await withDashboard({}, async ({page, base}) => {
      const doc = await (await fetch(base + '/api/status')).json();
      await loaded(page);
      await eventually(async () => assert.equal(await text(page, '#meta-host'), doc.host || '–'));
      const names =
          await page.$$eval('#slots-body .slot-name', (ns) => ns.map((n) => n.textContent));
      assert.deepEqual(names, (doc.slots || []).map((s) => s.name));
      assert.equal(await page.getAttribute('body', 'data-mode'), doc.mode || 'active');
    });
  });

  test('drain and resume round trip', async () => {
    let mode = 'active';
    const status = () => sampleStatus(DAEMON_NOW, {mode});
    await withDashboard({status}, async ({page, fake, dash}) => {
      if (fake) {
        fake.script(
            'drain', () => ((mode = 'drained'), {code: 202, json: {ok: true, mode: 'drained'}}));
        fake.script(
            'resume', () => ((mode = 'active'), {code: 202, json: {ok: true, mode: 'active'}}));
      }
      await loaded(page);
      if (await page.isVisible('#resume-btn')) {
        await page.click('#resume-btn');
        await expectNotice(page, 'Resume requested; fleet is active.', 'ok');
      }
      await page.locator('#drain-btn').waitFor();
      dash.answerDialogs(true);
      await page.click('#drain-btn');
      await eventually(
          async () => assert.match(
              (await noticeOf(page)).text ?? '',
              /^Drain requested; fleet is (draining|drained)\.$/));
      await page.locator('#resume-btn').waitFor({timeout: 10000});
      assert.notEqual(await page.getAttribute('body', 'data-mode'), 'active');
      await page.click('#resume-btn');
      await expectNotice(page, 'Resume requested; fleet is active.', 'ok');
      await page.locator('#drain-btn').waitFor({timeout: 10000});
    });
  });
});

describe('screenshot', () => {
  test('the whole page, for a person to look at', async () => {
    const opts = {viewport: {width: 1440, height: 900}};
    if (!DAEMON_URL) opts.clockAt = T0;
    await withDashboard(opts, async ({page}) => {
      await loaded(page);
      await page.screenshot({path: SCREENSHOT, fullPage: true});
    });
  });
});
