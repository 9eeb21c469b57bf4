// A stand-in for the daemon's HTTP API on 127.0.0.1: serves the dashboard files with the daemon's
// security headers, answers the status and the three actions from a script, and records every
// request with its headers.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

export const SECURITY_HEADERS = {
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy':
      'default-src \'self\'; script-src \'self\'; style-src \'self\'; img-src \'self\' data:; connect-src \'self\'; ' +
      'object-src \'none\'; frame-ancestors \'none\'; base-uri \'none\'; form-action \'none\'',
  'Referrer-Policy': 'no-referrer',
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Permissions-Policy': 'camera=(), microphone=(), geolocation=(), payment=(), usb=()',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Answers are {code, json} (JSON body), {code, text} (plain body), "drop" (the connection is cut
// without an answer), "hold" (no answer until release() or close()), or a function of the recorded
// request that returns one of these.
export async function startFakeDaemon({webDir, status}) {
  const requests = [];
  const held = [];
  const queues = {drain: [], resume: [], recycle: []};
  const defaults = {
    drain: {code: 202, json: {ok: true, mode: 'draining'}},
    resume: {code: 202, json: {ok: true, mode: 'active'}},
    recycle: {code: 202, json: {ok: true}},
  };
  const fake = {
    url: '',
    requests,
    // The status answer: a document, or a function of the request that returns an answer.
    status,
    // Queues answers for the next requests of one action ("drain", "resume", "recycle").
    script(action, ...answers) { queues[action].push(...answers); },
    // Answers every held request with the given answer (by default a 503 error).
    release(answer = {code: 503, json: {error: 'released'}}) {
      for (const res of held.splice(0))
        send(res, answer);
    },
    apiRequests(
        filter = () =>
            true) { return requests.filter((r) => r.path.startsWith('/api/') && filter(r)); },
    async close() {
      for (const res of held.splice(0))
        res.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };

  function send(res, answer) {
    if (answer === 'drop') {
      res.socket.destroy();
      return;
    }
    if (answer === 'hold') {
      held.push(res);
      return;
    }
    const headers = {...(answer.headers || {})};
    let body = '';
    if (answer.json !== undefined) {
      headers['Content-Type'] = 'application/json; charset=utf-8';
      body = JSON.stringify(answer.json) + '\n';
    } else if (answer.text !== undefined) {
      headers['Content-Type'] = 'text/plain; charset=utf-8';
      body = answer.text;
    }
    res.writeHead(answer.code, answer.reason, headers);
    res.end(body);
  }

  function errorAnswer(code, message) {
    return {code, json: {error: message}, headers: {'Cache-Control': 'no-store'}};
  }

  async function serveFile(res, name, extra) {
    let data;
    try {
      data = await fs.readFile(path.join(webDir, name));
    } catch {
      send(res, {code: 404, text: '404 page not found\n'});
      return;
    }
    res.writeHead(
        200, {'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream', ...extra});
    res.end(data);
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://' + (req.headers.host || 'localhost'));
    const record = {
      method: req.method,
      rawPath: url.pathname,
      path: decodeURIComponent(url.pathname),
      query: Object.fromEntries(url.searchParams),
      headers: {...req.headers},
    };
    requests.push(record);
    // One connection per request: a browser resends a request whose reused connection was cut,
    // which would turn a scripted "drop" into a second, answered request.
    res.shouldKeepAlive = false;
    for (const [k, v] of Object.entries(SECURITY_HEADERS))
      res.setHeader(k, v);

    const p = url.pathname;
    const recycle = /^\/api\/slots\/([^/]+)\/recycle$/.exec(p);
    const action = p === '/api/drain' ? 'drain' :
        p === '/api/resume'           ? 'resume' :
        recycle                       ? 'recycle' :
                                        null;
    if (req.method === 'GET' && p === '/') {
      await serveFile(res, 'index.html', {'Cache-Control': 'no-cache'});
    } else if (req.method === 'GET' && p.startsWith('/static/') && !p.endsWith('/')) {
      const name = p.slice('/static/'.length);
      if (name.includes('/') || name.includes('..')) {
        send(res, {code: 404, text: '404 page not found\n'});
      } else {
        await serveFile(res, name, {});
      }
    } else if (req.method === 'GET' && p === '/healthz') {
      send(res, {code: 200, text: 'ok', headers: {'Cache-Control': 'no-store'}});
    } else if (req.method === 'GET' && p === '/api/status') {
      let answer = typeof fake.status === 'function' ? fake.status(record) : fake.status;
      if (answer && typeof answer === 'object' && answer.code === undefined) {
        answer = {code: 200, json: answer};
      }
      if (answer && typeof answer === 'object') {
        answer = {...answer, headers: {'Cache-Control': 'no-store', ...(answer.headers || {})}};
      }
      send(res, answer);
    } else if (action && req.method === 'POST') {
      record.slot = recycle ? decodeURIComponent(recycle[1]) : undefined;
      let answer = queues[action].length > 0 ? queues[action].shift() : defaults[action];
      if (typeof answer === 'function') answer = answer(record);
      send(res, answer);
    } else if (action) {
      const words = {
        drain: 'drain the fleet',
        resume: 'resume the fleet',
        recycle: 'recycle a slot'
      }[action];
      send(res, {
        ...errorAnswer(405, 'use POST to ' + words),
        headers: {Allow: 'POST', 'Cache-Control': 'no-store'}
      });
    } else if (p.startsWith('/api/')) {
      send(res, errorAnswer(404, 'no such API endpoint: ' + req.method + ' ' + p));
    } else {
      send(res, {code: 404, text: '404 page not found\n'});
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      res.statusCode = 500;
      res.end(String(err));
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  fake.url = 'http://127.0.0.1:' + server.address().port;
  return fake;
}
