// Status documents as the daemon writes them, with times relative to a chosen "now".
export const ZERO_TIME = '0001-01-01T00:00:00Z';

// Local-offset RFC 3339 text with nanoseconds, the way the daemon writes its own clock's times.
export function rfc3339(ms, offsetMinutes = 120) {
  const local = new Date(ms + offsetMinutes * 60000);
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const sign = offsetMinutes >= 0 ? '+' : '-';
  const off = Math.abs(offsetMinutes);
  return (
      `${local.getUTCFullYear()}-${pad(local.getUTCMonth() + 1)}-${pad(local.getUTCDate())}` +
      `T${pad(local.getUTCHours())}:${pad(local.getUTCMinutes())}:${pad(local.getUTCSeconds())}` +
      `.${pad(local.getUTCMilliseconds(), 3)}000001${sign}${pad(Math.floor(off / 60))}:${
          pad(off % 60)}`);
}

export function utc(ms) { return new Date(ms).toISOString().replace('.000Z', 'Z'); }

export function slot(fields) {
  return {
    name: '',
    pool: 'acme/web',
    runnerName: '',
    runnerId: 0,
    state: 'idle',
    stateSince: ZERO_TIME,
    pid: 0,
    jobsCompleted: 0,
    incarnations: 0,
    failures: 0,
    lastExitCode: 0,
    nextRetryAt: ZERO_TIME,
    ...fields,
  };
}

// A fleet of four slots over two pools at the daemon time now (ms).
export function sampleStatus(now, overrides = {}) {
  const t = (sec) => rfc3339(now + sec * 1000);
  const g = (sec) => utc(now + sec * 1000);
  return {
    host: 'build-mac',
    version: '0.3.0',
    startedAt: t(-(3 * 3600 + 125)),
    now: t(0),
    mode: 'active',
    summary: {
      slots: 4,
      idle: 1,
      busy: 1,
      unhealthy: 2,
      queuedRuns: 2,
      runningRuns: 1,
      jobsCompleted: 1234,
      failures: 3,
    },
    slots: [
      slot({
        name: 'skeldrin-acme-web-1',
        runnerName: 'skeldrin-acme-web-1-3f9a2c71',
        runnerId: 101,
        state: 'busy',
        stateSince: t(-95),
        pid: 4242,
        currentJob: 'build (macos-14)',
        jobsCompleted: 12,
        incarnations: 13,
      }),
      slot({
        name: 'skeldrin-acme-web-2',
        runnerName: 'skeldrin-acme-web-2-0b1c2d3e',
        runnerId: 102,
        state: 'idle',
        stateSince: t(-20),
        pid: 4250,
        jobsCompleted: 9,
        incarnations: 10,
      }),
      slot({
        name: 'skeldrin-acme-web-3',
        state: 'backoff',
        stateSince: t(-18),
        incarnations: 4,
        failures: 3,
        lastExitCode: 1,
        lastError:
            'register runner: github POST /repos/acme/web/actions/runners/generate-jitconfig: HTTP 502: Bad Gateway',
        nextRetryAt: t(42),
      }),
      slot({
        name: 'skeldrin-tools-1',
        pool: 'org:tools',
        state: 'provisioning',
        stateSince: t(-4),
        failures: 0,
        lastError: 'runner exited with code 2',
        nextRetryAt: t(-30),
      }),
    ],
    pools: [
      {
        target: 'acme/web',
        size: 3,
        trust: 'private',
        runners: [
          {
            id: 101,
            name: 'skeldrin-acme-web-1-3f9a2c71',
            os: 'linux',
            status: 'online',
            busy: true,
            labels: ['self-hosted', 'linux', 'x64'],
            ours: true,
          },
          {
            id: 102,
            name: 'skeldrin-acme-web-2-0b1c2d3e',
            os: 'linux',
            status: 'online',
            busy: false,
            labels: ['self-hosted', 'linux'],
            ours: true,
          },
          {
            id: 7,
            name: 'old-box',
            os: 'linux',
            status: 'offline',
            busy: false,
            labels: [],
            ours: false
          },
        ],
        lastPolled: t(-7),
      },
      {
        target: 'org:tools',
        size: 1,
        trust: 'private',
        runners: [],
        lastPolled: ZERO_TIME,
        pollError: 'github GET /orgs/tools/actions/runners: HTTP 403: Resource not accessible',
      },
    ],
    targets: [
      {target: 'acme/web', idle: 1, busy: 1, queued: 2, public: false},
      {target: 'org:tools', idle: 0, busy: 0, queued: 0, lastError: 'poll failed', public: false},
    ],
    runs: [
      {
        id: 9001,
        repo: 'acme/web',
        name: 'CI',
        title: 'Fix flaky login test',
        branch: 'main',
        event: 'push',
        status: 'in_progress',
        htmlUrl: 'https://github.com/acme/web/actions/runs/9001',
        createdAt: g(-400),
        runStartedAt: g(-300),
      },
      {
        id: 9002,
        repo: 'acme/web',
        name: 'Release',
        title: '',
        branch: 'release/1.2',
        event: 'workflow_dispatch',
        status: 'queued',
        htmlUrl: 'javascript:alert(document.domain)',
        createdAt: g(-65),
        runStartedAt: ZERO_TIME,
      },
    ],
    events: [
      {
        seq: 41,
        time: t(-4),
        slot: 'skeldrin-tools-1',
        kind: 'provisioned',
        message: 'registered runner'
      },
      {seq: 42, time: t(-2), kind: 'warning', message: 'pool org:tools: runner list failed'},
      {
        seq: 40,
        time: t(-18),
        slot: 'skeldrin-acme-web-3',
        kind: 'error',
        message: 'register runner failed'
      },
      {
        seq: 39,
        time: t(-20),
        slot: 'skeldrin-acme-web-2',
        kind: 'connected',
        message: 'listening for jobs'
      },
      {
        seq: 38,
        time: t(-95),
        slot: 'skeldrin-acme-web-1',
        kind: 'job_started',
        message: 'job build (macos-14)'
      },
      {seq: 37, time: t(-3 * 86400), kind: 'resume', message: 'fleet resumed'},
    ],
    capacity: {
      host: {
        model: 'unknown',
        memoryBytes: 34359738368,
        cpuCores: 8,
        performanceCores: 8,
        diskFreeBytes: 200000000000,
        diskTotalBytes: 500000000000,
      },
      budget: {
        memoryPerSlotBytes: 4294967296,
        reservedMemoryBytes: 8589934592,
        diskPerSlotBytes: 21474836480,
        reservedDiskBytes: 42949672960,
        perfCoresPerSlot: 2,
      },
      maxSlots: 4,
      limitedBy: 'cpu',
      perResource: {cpu: 4, disk: 7, memory: 6},
      configuredSlots: 4,
      effectiveSlots: 4,
      overcommit: false,
      warnings: [],
    },
    dashboardURL: 'http://127.0.0.1:8825/',
    lanURLs: ['http://build-mac.local:8825/'],
    ...overrides,
  };
}

export function emptyStatus(now) {
  return sampleStatus(now, {
    summary: {},
    slots: null,
    pools: [],
    targets: [],
    runs: [],
    events: null,
  });
}
