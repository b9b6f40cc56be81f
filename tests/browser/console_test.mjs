// Real-browser test of the web console. Starts mosquitto and
// `vantor-script serve` with the example instance on free loopback ports,
// opens the console in headless Chromium (Debian's package, driven by
// puppeteer-core over the DevTools protocol), posts a device request and
// checks from the page's DOM that it shows in the live view (answer status,
// masked Authorization header, the published points), runs the playground on
// it, runs a command dry run, marks the line of a script error in the
// editor, replays the captured request against an edited script and shows
// the difference, and saves a screenshot. The console has a token
// (console.token from the environment): the page first refuses without it,
// then opens with it.
//
// Environment: VANTOR_BIN_DIR (the build's bin directory, default
// <source>/build/bin), VANTOR_SOURCE_DIR (the repository, default two levels
// up from this file), VANTOR_TEST_OUTPUT (where console.png goes; default a
// new temporary directory). Exit code 0 on success, 1 with the reason on
// standard error otherwise. Everything it starts is stopped by PID at the
// end, on failure too.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const CHROMIUM = '/usr/bin/chromium';
const TABLE = '6551a0c2e4b0f1a2b3c4d501';
const ROUTE = '/vantor/env/data';
const PROJECT = 'vantor';
const CONSOLE_TOKEN = `console-${randomUUID()}`;
const TEST_LIMIT_MS = 120_000; // the whole test
const START_LIMIT_MS = 30_000; // a child's ports accepting
const STEP_LIMIT_MS = 20_000; // one wait in the page

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.VANTOR_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.VANTOR_BIN_DIR || path.join(sourceDir, 'build/bin');
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-console-test-'));
const outputDir = process.env.VANTOR_TEST_OUTPUT
  || fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-console-output-'));

const children = [];
let browser = null;
let page = null;
const pageProblems = []; // uncaught page errors and requests to other origins
const pageLog = []; // console lines and failed requests of the page, for a failure report

function log(line) {
  process.stdout.write(`console test: ${line}\n`);
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Free loopback ports: listen on port 0 and close. All are held open at once
// so that they differ.
async function freePorts(n) {
  const servers = [];
  try {
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      servers.push(s);
      await new Promise((resolve, reject) => {
        s.once('error', reject);
        s.listen(0, '127.0.0.1', resolve);
      });
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(() => resolve()))));
  }
}

// A child process whose output is kept (its tail) for the failure report.
function startChild(name, command, args, options = {}) {
  const c = { name, out: '', exited: null };
  c.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const keep = (data) => {
    c.out = (c.out + data.toString()).slice(-6000);
  };
  c.proc.stdout.on('data', keep);
  c.proc.stderr.on('data', keep);
  c.done = new Promise((resolve) => {
    c.proc.once('exit', (code, signal) => {
      c.exited = signal ? `signal ${signal}` : `exit code ${code}`;
      resolve();
    });
    c.proc.once('error', (err) => {
      c.exited = `not started: ${err.message}`;
      resolve();
    });
  });
  children.push(c);
  log(`started ${name} (pid ${c.proc.pid ?? '-'}): ${command} ${args.join(' ')}`);
  return c;
}

function connectOnce(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const finish = (ok) => {
      sock.destroy();
      resolve(ok);
    };
    sock.setTimeout(1000, () => finish(false));
    sock.once('connect', () => finish(true));
    sock.once('error', () => finish(false));
  });
}

// Polls until `port` accepts a connection; fails when `child` ends first or
// the limit passes.
async function waitPort(port, child) {
  const until = Date.now() + START_LIMIT_MS;
  for (;;) {
    if (child.exited) {
      throw new Error(`${child.name} ended (${child.exited}) before port ${port} accepted`);
    }
    if (await connectOnce(port)) return;
    if (Date.now() > until) {
      throw new Error(`port ${port} of ${child.name} did not accept within ${START_LIMIT_MS / 1000} s`);
    }
    await delay(100);
  }
}

async function stopChild(c) {
  if (c.exited || !c.proc.pid) return;
  c.proc.kill('SIGTERM');
  await Promise.race([c.done, delay(5000)]);
  if (!c.exited) {
    log(`${c.name} (pid ${c.proc.pid}) still running after SIGTERM; killing it`);
    c.proc.kill('SIGKILL');
    await Promise.race([c.done, delay(2000)]);
  }
}

async function cleanup() {
  if (browser) {
    const proc = browser.process();
    await Promise.race([browser.close().catch(() => {}), delay(5000)]);
    if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    browser = null;
  }
  for (const c of children.slice().reverse()) await stopChild(c);
  fs.rmSync(workDir, { recursive: true, force: true });
}

// Values a page-side check reads, in one round trip.
function evaluate(fn, ...args) {
  return page.evaluate(fn, ...args);
}

async function setField(selector, value) {
  await evaluate(
    (sel, v) => {
      const node = document.querySelector(sel);
      node.value = v;
      node.dispatchEvent(new Event('input', { bubbles: true }));
    },
    selector,
    value,
  );
}

async function run() {
  const tool = path.join(binDir, 'vantor-script');
  check(fs.existsSync(tool), `${tool} does not exist (VANTOR_BIN_DIR=${binDir})`);
  const [mqttPort, devicePort, consolePort] = await freePorts(3);

  // The broker.
  const conf = path.join(workDir, 'mosquitto.conf');
  fs.writeFileSync(conf, `listener ${mqttPort} 127.0.0.1\nallow_anonymous true\n`);
  const mosquittoBin = fs.existsSync('/usr/sbin/mosquitto') ? '/usr/sbin/mosquitto' : 'mosquitto';
  const mosquitto = startChild('mosquitto', mosquittoBin, ['-c', conf]);
  await waitPort(mqttPort, mosquitto);

  // The request this test posts: one item per device of the table with a
  // custom id, and a marker that tells its exchange apart.
  const instanceFile = path.join(sourceDir, 'examples/instance.json');
  const instance = JSON.parse(fs.readFileSync(instanceFile, 'utf8'));
  const table = instance.tables.find((t) => t.id === TABLE);
  check(table, `${instanceFile} has no table ${TABLE}`);
  const devices = table.devices
    .map((d) => ({ id: d.id, customId: d.device?.settings?.customID || '' }))
    .filter((d) => d.customId !== '');
  check(devices.length > 0, `table ${TABLE} has no device with a custom id`);
  const marker = `gw-browser-${randomUUID().slice(0, 8)}`;
  const requestBody = JSON.stringify({
    gateway: marker,
    ts: Date.now(),
    items: devices.map((d, i) => ({ sn: d.customId, t: 200 + i, h: 50 + i })),
  });
  const wantTopics = devices.map((d) => `data/${PROJECT}/${TABLE}/${d.id}`).sort();

  // The driver.
  const driver = startChild(
    'vantor-script serve',
    tool,
    ['serve', '--instance', instanceFile, '--port', String(devicePort),
      '--mqtt', `127.0.0.1:${mqttPort}`, '--project', PROJECT],
    { env: { ...process.env, 'METRICS.PORT': String(consolePort), 'METRICS.HOST': '127.0.0.1',
      'CONSOLE.TOKEN': CONSOLE_TOKEN } },
  );
  await waitPort(devicePort, driver);
  await waitPort(consolePort, driver);
  log(`driver up: devices on ${devicePort}, console on ${consolePort}, broker on ${mqttPort}`);

  // The browser.
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
      '--no-default-browser-check'],
    protocolTimeout: STEP_LIMIT_MS,
    timeout: START_LIMIT_MS,
  });
  page = await browser.newPage();
  page.setDefaultTimeout(STEP_LIMIT_MS);
  await page.setViewport({ width: 1400, height: 1000 });
  const origin = `http://127.0.0.1:${consolePort}`;
  page.on('pageerror', (err) => pageProblems.push(`page error: ${err.message}`));
  page.on('console', (msg) => pageLog.push(`console.${msg.type()}: ${msg.text()}`));
  page.on('requestfailed', (req) => pageLog.push(`request failed: ${req.url()} ${req.failure()?.errorText ?? ''}`));
  page.on('request', (req) => {
    if (!req.url().startsWith(`${origin}/`)) pageProblems.push(`request to another origin: ${req.url()}`);
  });

  // With a token the page asks for it, and the API refuses without it.
  const refused = await page.goto(`${origin}/console`, { waitUntil: 'domcontentloaded' });
  check(refused && refused.status() === 401, `GET /console without the token answered ${refused ? refused.status() : 'nothing'}`);
  await page.waitForSelector('#login-token');
  const apiStatus = await evaluate(() => fetch('/console/api/tables').then((r) => r.status));
  check(apiStatus === 401, `the API without the token answered ${apiStatus}`);
  await page.type('#login-token', 'not-the-token');
  await page.click('#login-submit');
  await page.waitForFunction(() => document.querySelector('#login-error').textContent !== '');
  check(await page.$('#tables') === null, 'a wrong token opened the console');
  await setField('#login-token', CONSOLE_TOKEN);
  const [res] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'domcontentloaded' }),
    page.click('#login-submit'),
  ]);
  check(res && res.status() === 200, `GET /console with the token's cookie answered ${res ? res.status() : 'nothing'}`);
  const cookies = await page.cookies();
  const cookie = cookies.find((c) => c.name === 'vantor_console');
  check(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', `the console cookie is ${JSON.stringify(cookie)}`);
  check(!cookie.value.includes(CONSOLE_TOKEN), 'the cookie holds the token in clear');
  log('token: refused without it, opened with it');

  // Tables: every table of the instance is listed; select the one under test.
  await page.waitForSelector(`[data-testid="table-row-${TABLE}"]`);
  for (const t of instance.tables) {
    check(await page.$(`[data-testid="table-row-${t.id}"]`), `the page lists no table ${t.id}`);
  }
  const card = await evaluate(
    (id) => document.querySelector(`[data-testid="table-row-${id}"]`).textContent,
    TABLE,
  );
  check(card.includes(ROUTE), `the card of table ${TABLE} does not show its route ${ROUTE}: ${card}`);
  await page.click(`[data-testid="table-row-${TABLE}"]`);
  // The live view's stream is open: from now on the driver captures the table.
  await page.waitForSelector('#traffic[data-live="open"]');
  log('table selected, live view open');

  // A device request appears in the live view.
  const posted = await fetch(`http://127.0.0.1:${devicePort}${ROUTE}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer secret-token' },
    body: requestBody,
    signal: AbortSignal.timeout(STEP_LIMIT_MS),
  });
  const postedText = await posted.text();
  check(posted.status === 200, `the device request got ${posted.status}: ${postedText}`);
  await page.waitForFunction(
    (route) => Array.from(document.querySelectorAll('#traffic [data-testid="exchange"]')).some(
      (row) => row.querySelector('[data-testid="exchange-method"]').textContent === 'POST'
        && row.querySelector('[data-testid="exchange-target"]').textContent.startsWith(route),
    ),
    {},
    ROUTE,
  );
  const rows = await page.$$('#traffic [data-testid="exchange"]');
  check(rows.length === 1, `the live view shows ${rows.length} exchanges for one request`);
  await page.click('#traffic [data-testid="exchange"] [data-testid="exchange-toggle"]');
  await page.waitForSelector('#traffic [data-testid="exchange-detail"]', { visible: true });
  const seen = await evaluate(() => {
    const row = document.querySelector('#traffic [data-testid="exchange"]');
    const text = (id) => row.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
    return {
      rowStatus: text('exchange-status'),
      answerStatus: text('answer-status'),
      requestBody: text('request-body'),
      headers: Array.from(row.querySelectorAll('[data-testid="request-headers"] [data-testid="header"]'))
        .map((h) => [h.dataset.name, h.querySelector('.hval').textContent]),
      topics: Array.from(row.querySelectorAll('[data-testid="exchange-points"] [data-testid="point-topic"]'))
        .map((t) => t.textContent),
      error: text('exchange-error'),
      pageText: document.body.innerText,
    };
  });
  check(seen.rowStatus === '200', `the exchange's status is ${seen.rowStatus}, not 200`);
  check(seen.answerStatus === '200', `the exchange's answer status is ${seen.answerStatus}, not 200`);
  check(seen.error === null, `the exchange shows an error: ${seen.error}`);
  check(seen.requestBody?.includes(marker), `the exchange's request body is not the posted one: ${seen.requestBody}`);
  const auth = seen.headers.filter(([name]) => name.toLowerCase() === 'authorization');
  check(auth.length === 1, `the exchange shows ${auth.length} Authorization headers: ${JSON.stringify(seen.headers)}`);
  check(auth[0][1] === '***', `the Authorization header shows "${auth[0][1]}", not ***`);
  check(!seen.pageText.includes('secret-token'), 'the page shows the Authorization secret in clear');
  check(seen.topics.some((t) => t.startsWith(`data/${PROJECT}/`)), `no point topic starts with data/${PROJECT}/: ${seen.topics}`);
  check(JSON.stringify(seen.topics.slice().sort()) === JSON.stringify(wantTopics),
    `the exchange's point topics are ${JSON.stringify(seen.topics)}, not ${JSON.stringify(wantTopics)}`);
  log(`exchange shown: status 200, Authorization masked, points ${seen.topics.join(', ')}`);

  // Playground: prefilled from that exchange, run, answer and points read back.
  await page.waitForFunction(() => document.querySelector('#pg-script').value.includes('function handler'));
  await page.click('#pg-prefill');
  const form = await evaluate(() => ({
    method: document.querySelector('#pg-method').value,
    target: document.querySelector('#pg-target').value,
    headers: document.querySelector('#pg-req-headers').value,
    body: document.querySelector('#pg-req-body').value,
  }));
  check(form.method === 'POST' && form.target.startsWith(ROUTE), `prefill gave ${form.method} ${form.target}`);
  check(form.body.includes(marker), `prefill gave another body: ${form.body}`);
  check(/^authorization: \*\*\*$/im.test(form.headers) && !form.headers.includes('secret-token'),
    `prefill's headers do not hold the masked Authorization: ${form.headers}`);
  await page.click('#pg-run');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.querySelector('#pg-result').dataset.state));
  const pg = await evaluate(() => ({
    state: document.querySelector('#pg-result').dataset.state,
    error: document.querySelector('#pg-error').textContent,
    status: document.querySelector('#pg-status').textContent,
    body: document.querySelector('#pg-body').textContent,
    topics: Array.from(document.querySelectorAll('#pg-points [data-testid="point-topic"]')).map((t) => t.textContent),
  }));
  check(pg.state === 'done' && pg.error === '', `the playground run failed: ${pg.error}`);
  check(pg.status === '200', `the playground answer status is ${pg.status}, not 200`);
  check(pg.topics.length >= 1 && pg.topics.every((t) => t.startsWith(`data/${PROJECT}/${TABLE}/`)),
    `the playground shows the points ${JSON.stringify(pg.topics)}`);
  check(JSON.stringify(pg.topics.slice().sort()) === JSON.stringify(wantTopics),
    `the playground's point topics are ${JSON.stringify(pg.topics)}, not ${JSON.stringify(wantTopics)}`);
  let answer = null;
  try { answer = JSON.parse(pg.body); } catch { /* checked below */ }
  check(answer && answer.code === 0, `the playground answer body is not the script's message: ${pg.body}`);
  log(`playground: status 200, points ${pg.topics.join(', ')}`);

  // Command dry run for the first device: the request the driver would send.
  const serial = `dry-${marker}`;
  await page.select('#dry-device', devices[0].customId);
  await setField('#dry-serial', serial);
  await setField('#dry-command', '{"name":"setInterval","params":{"interval":30}}');
  await page.click('#dry-run');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.querySelector('#dry-result').dataset.state));
  const dry = await evaluate(() => ({
    state: document.querySelector('#dry-result').dataset.state,
    error: document.querySelector('#dry-error').textContent,
    request: document.querySelector('#dry-request').textContent,
  }));
  check(dry.state === 'done' && dry.error === '', `the dry run failed: ${dry.error}`);
  let dryRequest = null;
  try { dryRequest = JSON.parse(dry.request); } catch { /* checked below */ }
  check(dryRequest && /\/api\/notify$/.test(dryRequest.url ?? '') && JSON.stringify(dryRequest.body ?? '').includes(serial),
    `the dry run's request is not the command script's: ${dry.request}`);
  log(`dry run: ${dryRequest.method ?? ''} ${dryRequest.url}`);

  // A syntax error: the editor marks its line, and a throw shows its source.
  const original = await evaluate(() => document.querySelector('#pg-script').value);
  await setField('#pg-script', 'function handler(ctx, req) {\n  var a = 1;\n  return {a: }\n}\n');
  await page.click('#pg-run');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.querySelector('#pg-result').dataset.state));
  const marked = await evaluate(() => {
    const lines = Array.from(document.querySelectorAll('#pg-editor .cm-content .cm-line'));
    const errorLines = lines.filter((l) => l.classList.contains('cm-error-line'));
    return {
      line: document.querySelector('#pg-editor').dataset.errorLine,
      markedText: errorLines.map((l) => l.textContent),
      markedNumber: lines.indexOf(errorLines[0]) + 1,
      gutterMarkers: document.querySelectorAll('#pg-editor .cm-error-marker').length,
      lineNumbers: Array.from(document.querySelectorAll('#pg-editor .cm-lineNumbers .cm-gutterElement'))
        .map((g) => g.textContent).filter((t) => /^\d+$/.test(t)),
      highlighted: document.querySelectorAll('#pg-editor .cm-content .cm-line span[class]').length,
      error: document.querySelector('#pg-error').textContent,
    };
  });
  check(marked.line === '3' && marked.markedNumber === 3 && marked.markedText.length === 1
    && marked.markedText[0].includes('return {a: }') && marked.gutterMarkers === 1,
  `the editor marks ${JSON.stringify(marked)}, not line 3`);
  check(marked.lineNumbers.includes('1') && marked.lineNumbers.includes('4'), `the editor numbers its lines ${JSON.stringify(marked.lineNumbers)}`);
  check(marked.highlighted > 0, 'the editor highlights no token');
  check(marked.error.includes('3 |   return {a: }'), `the error shows no source line: ${marked.error}`);
  await setField('#pg-script', 'function handler(ctx, req) {\n  throw new Error("no " + req.method);\n}\n');
  await page.click('#pg-run');
  await page.waitForFunction(() => document.querySelector('#pg-result').dataset.state === 'done');
  const thrown = await evaluate(() => ({
    line: document.querySelector('#pg-editor').dataset.errorLine,
    source: document.querySelector('#pg-error-source').textContent,
  }));
  check(thrown.line === '2' && /2 \|   throw new Error/.test(thrown.source) && /\n\s+\|\s+\^/.test(thrown.source),
    `the throw shows ${JSON.stringify(thrown)}`);
  log('editor: error lines marked, source with caret shown');

  // Replay: the table's own script reproduces the captured request; an edit
  // of the answer shows as a difference of the body.
  await setField('#pg-script', original);
  await page.click('#rp-run');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.querySelector('#rp-result').dataset.state));
  const unchanged = await evaluate(() => Array.from(document.querySelectorAll('#rp-list [data-testid="replay-exchange"]')).map((r) => r.dataset.outcome));
  check(unchanged.length === 1 && unchanged[0] === 'same', `replaying the table's own script gave ${JSON.stringify(unchanged)}`);
  check(original.includes('code: 0'), 'the example script no longer answers code: 0');
  await setField('#pg-script', original.replace('code: 0', 'code: 7'));
  await page.click('#rp-run');
  await page.waitForFunction(() => document.querySelector('#rp-result').dataset.state === 'done'
    && document.querySelectorAll('#rp-list [data-testid="replay-exchange"]').length > 0);
  const replayed = await evaluate(() => Array.from(document.querySelectorAll('#rp-list [data-testid="replay-exchange"]')).map((r) => ({
    outcome: r.dataset.outcome,
    diffs: Array.from(r.querySelectorAll('[data-testid="replay-diff"]')).map((d) => [d.dataset.what, d.textContent]),
  })));
  check(replayed.length === 1 && replayed[0].outcome === 'differs', `replay shows ${JSON.stringify(replayed)}`);
  check(replayed[0].diffs.length === 1 && replayed[0].diffs[0][0] === 'body' && replayed[0].diffs[0][1].includes('"code":7'),
    `replay's differences are ${JSON.stringify(replayed[0].diffs)}`);
  log('replay: the edited answer differs in its body');

  // Completion offers the script API's names from the declaration file.
  await setField('#pg-script', '');
  await page.click('#pg-editor .cm-content');
  await page.keyboard.type('context.getA');
  await page.waitForSelector('.cm-tooltip-autocomplete');
  const offered = await evaluate(() => Array.from(document.querySelectorAll('.cm-tooltip-autocomplete li'))
    .map((li) => li.textContent));
  check(offered.some((t) => t.startsWith('getAndRemove')), `completion after "context.getA" offers ${JSON.stringify(offered)}`);
  log(`editor: completion offers ${offered.join(', ')}`);

  // The chart shows the published tags.
  const charted = await evaluate(() => Array.from(document.querySelectorAll('#chart-legend [data-testid="chart-tag"]')).map((t) => t.dataset.tag));
  check(charted.includes('temperature') && charted.includes('humidity'), `the chart shows the tags ${JSON.stringify(charted)}`);

  check(pageProblems.length === 0, pageProblems.join('\n'));
  fs.mkdirSync(outputDir, { recursive: true });
  const shot = path.join(outputDir, 'console.png');
  await page.screenshot({ path: shot, fullPage: true });
  log(`screenshot ${shot}`);
}

async function main() {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the test did not finish within ${TEST_LIMIT_MS / 1000} s`)), TEST_LIMIT_MS);
  });
  let failure = null;
  try {
    await Promise.race([run(), limit]);
  } catch (err) {
    failure = err;
  }
  clearTimeout(timer);
  if (failure) {
    process.stderr.write(`console test FAILED: ${failure.message}\n`);
    for (const p of pageProblems) process.stderr.write(`  ${p}\n`);
    for (const l of pageLog.slice(-20)) process.stderr.write(`  ${l}\n`);
    if (page) {
      const shot = path.join(outputDir, 'console-failure.png');
      try {
        fs.mkdirSync(outputDir, { recursive: true });
        await Promise.race([page.screenshot({ path: shot, fullPage: true }), delay(5000)]);
        process.stderr.write(`  screenshot of the page: ${shot}\n`);
      } catch { /* the browser may be gone */ }
    }
    for (const c of children) {
      process.stderr.write(`--- ${c.name} (${c.exited ?? 'running'}), last output:\n${c.out}\n`);
    }
  }
  await cleanup();
  if (failure) process.exit(1);
  log('ok');
  process.exit(0);
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    process.stderr.write(`console test: ${sig}, stopping\n`);
    cleanup().finally(() => process.exit(1));
  });
}

main();
