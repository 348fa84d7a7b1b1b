// Shared pieces of the end-to-end tests: Debian's chromium driven by
// playwright-core, the real program started in a temp folder, the built page
// opened from its file, and small helpers for dialogs and the page's state.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const EXE = process.env.POS_EXE || path.join(ROOT, 'build', 'debug', 'pellimar-pos');
const PAGE = process.env.POS_PAGE || path.join(ROOT, 'build', 'debug', 'pellimar-pos.html');
const ORIGIN = 'http://127.0.0.1:43871';
const ZONE = 'Asia/Bangkok';
const STORE_KEY = 'pellimar-pos-universal-v1';

// Hard ceiling for one test, so that a leaked handle fails the test instead
// of hanging the run.
const TEST_TIMEOUT = 90000;

const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// playwright's launch() gives every browser a fresh temporary profile.
function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
    timeout: 30000,
  });
}

async function newContext(browser, options) {
  const context = await browser.newContext(Object.assign({
    locale: 'th-TH',
    timezoneId: ZONE,
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
  }, options || {}));
  context.setDefaultTimeout(10000);
  return context;
}

// Today's day text in the zone that both the browser and the program use.
function today() {
  return new Intl.DateTimeFormat('en-CA', {
    timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit',
  }).format(new Date());
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Starts a copy of the built program in a fresh folder with --no-browser and
// reads its page address from the one line it writes. The port may still be
// held for a few seconds by the program of an earlier test, so a start that
// fails before the address line is retried for a while.
async function startProgram() {
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      return await startOnce();
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await sleep(500);
    }
  }
}

// Programs still running when the test process ends are killed with it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function startOnce() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-e2e-'));
  const exe = path.join(dir, path.basename(EXE));
  fs.copyFileSync(EXE, exe);
  fs.chmodSync(exe, 0o755);
  return spawnProgram(exe, dir, 10000).catch((e) => {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  });
}

// Starts `exe` with --no-browser in `dir` and answers once it has printed its
// address line: { dir, child, exited, url, key, stderr() }. Fails when the
// program ends first or prints no address within `waitMs`; the program is
// killed with the calling process.
function spawnProgram(exe, dir, waitMs) {
  const child = spawn(exe, ['--no-browser'], {
    cwd: dir,
    env: Object.assign({}, process.env, { TZ: ZONE }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(child);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal, at: Date.now() });
    });
  });
  let stderr = '';
  let started = false;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('no address line from the program: ' + stderr));
    }, waitMs);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /(http:\/\/127\.0\.0\.1:43871\/\?key=([0-9a-f]{64}))/.exec(stderr);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        resolve({ dir, child, exited, url: m[1], key: m[2], stderr: () => stderr });
      }
    });
    exited.then((how) => {
      if (started) return;
      clearTimeout(timer);
      reject(new Error('program ended at start (' + how.code + '): ' + stderr));
    });
  });
}

// Sends one API request with the session key; answers status and parsed body.
async function apiCall(program, method, route, body) {
  const res = await fetch(ORIGIN + '/api/' + route, {
    method,
    headers: Object.assign({ 'X-POS-Key': program.key },
      body === undefined ? {} : { 'Content-Type': 'application/json' }),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    json = undefined;
  }
  return { status: res.status, text, json };
}

// The program's exit, or null after ms; leaves no timer behind either way.
async function waitExit(program, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, ms, null); });
  try {
    return await Promise.race([program.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Stops the program (if it still runs) with its own stop request, waits for
// it to end, kills it on time-out, and removes its folder.
async function stopProgram(program) {
  if (!program) return;
  let how = await waitExit(program, 0);
  if (!how) {
    try {
      await apiCall(program, 'POST', 'stop', {});
    } catch (e) {
      // Already on its way out.
    }
    how = await waitExit(program, 15000);
    if (!how) {
      program.child.kill('SIGKILL');
      await program.exited;
    }
  }
  fs.rmSync(program.dir, { recursive: true, force: true });
}

// Runs fn(page, log, program, context) with a fresh program and a fresh
// desktop page; both end on every way out. With noErrors, the page must have
// logged no script error or policy refusal.
async function withProgram(browser, fn, { noErrors = false } = {}) {
  const program = await startProgram();
  let context;
  try {
    context = await newContext(browser);
    const { page, log } = await openDesktop(context, program);
    await fn(page, log, program, context);
    if (noErrors) assert.deepEqual(log.errors, []);
  } finally {
    if (context) await context.close().catch(() => {});
    await stopProgram(program);
  }
}

// Answers every dialog of the page from a queue of answers and records what
// was asked. An answer is true/false for confirm, a text or null for prompt;
// without a queued answer a confirm is accepted and a prompt cancelled.
// Uncaught script errors and refusals by the content security policy are
// collected in `errors`.
function dialogs(page) {
  const seen = [];
  const answers = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text());
  });
  page.on('dialog', async (d) => {
    seen.push({ type: d.type(), message: d.message() });
    if (d.type() === 'alert' || d.type() === 'beforeunload') {
      await d.accept();
      return;
    }
    const answer = answers.length ? answers.shift() : (d.type() === 'confirm' ? true : null);
    if (answer === false || answer === null) await d.dismiss();
    else if (d.type() === 'prompt') await d.accept(String(answer));
    else await d.accept();
  });
  return {
    seen,
    errors,
    answer(...values) {
      answers.push(...values);
    },
    alerts() {
      return seen.filter((d) => d.type === 'alert').map((d) => d.message);
    },
    last() {
      return seen.length ? seen[seen.length - 1] : null;
    },
    clear() {
      seen.length = 0;
    },
  };
}

function fileUrl() {
  return 'file://' + PAGE;
}

// Opens the built page from its file (trial edition on localStorage).
async function openTrial(context) {
  const page = await context.newPage();
  const log = dialogs(page);
  await page.goto(fileUrl());
  return { page, log };
}

async function openDesktop(context, program) {
  const page = await context.newPage();
  const log = dialogs(page);
  await page.goto(program.url);
  return { page, log };
}

// Reloads a trial page once its stored document has reached the browser's
// shared storage: a write is passed on from the page asynchronously, so a
// fresh page of the same origin must see it before the reload counts.
async function reloadStored(context, page) {
  const text = await page.evaluate((k) => localStorage.getItem(k), STORE_KEY);
  const probe = await context.newPage();
  try {
    dialogs(probe);
    await probe.goto(page.url());
    await probe.waitForFunction(([k, t]) => localStorage.getItem(k) === t, [STORE_KEY, text]);
  } finally {
    await probe.close();
  }
  await page.bringToFront();
  await page.reload();
}

async function status(page) {
  return page.textContent('#status');
}

// Waits until no work runs under the busy layer. Work that shows the layer
// shows it at once in the click's own handler, so after a click this returns
// once that work, and any alert it raised, is over.
async function idle(page) {
  await page.waitForFunction(() => {
    const layer = document.getElementById('busy');
    return !layer || layer.hidden;
  }, null, { timeout: 60000 });
}

// Clicks a tab; the reports tab loads its report under the busy layer, which
// is waited out unless `wait` is false.
async function tab(page, label, { wait = true } = {}) {
  await page.click('nav button:text-is("' + label + '")');
  if (wait) await idle(page);
}

async function addProduct(page, name, price) {
  await page.fill('#name', name);
  await page.fill('#price', price);
  await page.click('#save');
}

// The product list as shown: one entry per row of the products table.
async function productRows(page) {
  return page.$$eval('#plist tr', (rows) => rows.map((r) =>
    Array.from(r.cells).slice(0, 3).map((c) => c.textContent)));
}

async function tileNames(page) {
  return page.$$eval('#tiles .tile .tile-name', (n) => n.map((x) => x.textContent));
}

function tileByName(page, name) {
  return page.locator('#tiles .tile', { has: page.locator('.tile-name', { hasText: name }) });
}

// The cart as shown: [name, quantity, amount] per line.
async function cartRows(page) {
  return page.$$eval('#cart tr', (rows) => rows.map((r) => {
    const q = r.querySelector('.q');
    return [r.cells[0].textContent, q ? q.textContent : '', r.cells[r.cells.length - 1].textContent];
  }));
}

function cartButton(page, name, label) {
  return page.locator('#cart tr', { hasText: name }).locator('button:text-is("' + label + '")');
}

async function figures(page) {
  return {
    total: await page.textContent('#rTotal'),
    count: await page.textContent('#rCount'),
    qty: await page.textContent('#rQty'),
  };
}

async function tableRows(page, body) {
  // A row just put in is laid out once the browser has judged it near the
  // screen (the long tables skip rows far from it): read after two frames.
  await page.evaluate(() => new Promise((resolve) =>
    requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return page.$$eval(body + ' tr', (rows) => rows.map((r) =>
    Array.from(r.cells).map((c) => c.innerText.trim())));
}

// Distinct left edges of the sale tiles, i.e. the number of tile columns.
async function tileColumns(page) {
  return page.$$eval('#tiles .tile', (tiles) =>
    new Set(tiles.map((t) => Math.round(t.getBoundingClientRect().left))).size);
}

// A shop of `bills` bills of 1 to 8 lines over `products` products, spread
// over the year 2025, every 25th bill voided.
function bigShop(products, bills) {
  const list = [];
  for (let i = 1; i <= products; i++) {
    list.push({ id: i, name: 'สินค้า ' + i, price: 10 + (i * 37) % 990, active: true });
  }
  const sales = [];
  for (let s = 1; s <= bills; s++) {
    const day = new Date(Date.UTC(2025, 0, 1) + Math.floor((s - 1) * 360 / bills) * 86400000);
    const created = day.toISOString().slice(0, 10) + 'T10:00:00+07:00';
    const lines = [];
    let total = 0;
    for (let j = 0; j < 1 + (s % 8); j++) {
      const p = list[(s * 7 + j * 13) % products];
      const qty = 1 + ((s + j) % 3);
      lines.push({ id: p.id, name: p.name, price: p.price, qty });
      total += p.price * qty;
    }
    const voided = s % 25 === 0;
    sales.push({ id: s, created, total, voided: voided ? created : '',
      reason: voided ? 'ลูกค้าเปลี่ยนใจ' : '', lines });
  }
  return { format: 'pellimar-pos', version: 1, products: list, sales };
}

module.exports = {
  EXE, PAGE, ORIGIN, STORE_KEY, TEST_TIMEOUT,
  launchBrowser, newContext, today, sleep,
  startProgram, spawnProgram, stopProgram, withProgram, apiCall, waitExit,
  dialogs, fileUrl, openTrial, openDesktop, reloadStored,
  status, idle, tab, addProduct, productRows, tileNames, tileByName, cartRows, cartButton,
  figures, tableRows, tileColumns, bigShop,
};
