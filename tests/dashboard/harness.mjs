// Debian's chromium driven by playwright-core, each test in a fresh browser context.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(HERE, '../../internal/server/web');
export const CHROMIUM = process.env.SKELDRIN_CHROMIUM || '/usr/bin/chromium';
// Points the tests at a running daemon instead of the fake (for example http://127.0.0.1:8825).
export const DAEMON_URL = process.env.SKELDRIN_DASHBOARD_URL || '';

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright gives every launch a fresh, temporary --user-data-dir of its own and removes it.
export async function launchBrowser() {
  const home = await fs.mkdtemp(path.join(os.tmpdir(), 'skeldrin-dashboard-home-'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
    },
  });
  return {
    browser,
    async close() {
      await browser.close();
      await fs.rm(home, {recursive: true, force: true});
    },
  };
}

// Records what the page must never do: break its Content-Security-Policy or throw.
const WATCH = () => {
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(
        e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
  });
};

// Makes local storage unusable, as a browser that blocks site data does.
const BLOCK_STORAGE = () => {
  Object.defineProperty(window, 'localStorage', {
    configurable: true,
    get() { throw new DOMException('Access is denied for this document.', 'SecurityError'); },
  });
};

const NO_MODAL_DIALOGS = () => {
  delete HTMLDialogElement.prototype.showModal;
};

// Opens the dashboard. clockAt (ms) installs a paused fake clock at that browser time: page
// timers then run only through page.clock.runFor, so polling and ages are deterministic.
export async function openPage(browser, baseURL, opts = {}) {
  const context = await browser.newContext({
    baseURL,
    viewport: opts.viewport || {width: 1600, height: 1000},
    colorScheme: opts.colorScheme || 'light',
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  await context.addInitScript(WATCH);
  if (opts.blockStorage) await context.addInitScript(BLOCK_STORAGE);
  if (opts.noModalDialogs) await context.addInitScript(NO_MODAL_DIALOGS);
  if (opts.storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries))
        localStorage.setItem(k, v);
    }, opts.storage);
  }
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  // A confirm or prompt nobody expected fails the test; tests that expect one answer it.
  const dialogs = [];
  page.on('dialog', (d) => {
    const handler = page.__dialogHandlers && page.__dialogHandlers.shift();
    dialogs.push({type: d.type(), message: d.message(), defaultValue: d.defaultValue()});
    if (handler) {
      handler(d);
    } else {
      d.dismiss();
    }
  });
  page.__dialogHandlers = [];

  if (opts.clockAt !== undefined) {
    // Installed a minute early so that pausing at clockAt is always a step forward.
    await page.clock.install({time: opts.clockAt - 60000});
    await page.clock.pauseAt(opts.clockAt);
  }
  await page.goto(opts.path || '/');
  return {
    page,
    context,
    pageErrors,
    consoleErrors,
    dialogs,
    // Answers the next browser dialogs in order: true accepts, false dismisses, a string is typed.
    answerDialogs(...answers) {
      for (const a of answers) {
        page.__dialogHandlers.push(
            (d) => (a === false ? d.dismiss() : d.accept(typeof a === 'string' ? a : undefined)));
      }
    },
    async cspViolations() { return page.evaluate(() => window.__csp); },
    async close() { await context.close(); },
  };
}

// Retries fn until it stops throwing, for up to timeout ms; the last failure is rethrown.
export async function eventually(fn, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}
