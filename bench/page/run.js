// The page benchmark: the real program started in temporary folders with a
// generated one-year shop (generate.js), its page driven in Debian's
// Chromium through playwright-core, and for every piece of work the page's
// time beside the time of the same HTTP requests made straight from Node in
// the same run, the target, and the longest main-thread task.
//
//   node bench/page/run.js [--exe PATH] [--shop DIR] [--runs N] [--only a,b]
//
// --exe   the program (default build/release/pellimar-pos)
// --shop  a folder made by generate.js, used read-only (default: generated
//         afresh into a temporary folder and removed at the end)
// --runs  samples per figure (default 3; medians are printed)
// --only  run only the groups named: open, photo, cart, keys, reports, files,
//         replace, restore, floor
// --page  an assembled page (pellimar-pos.html of a build) served at the
//         program's address in place of the page built into it, so that two
//         versions of the page can be timed against the same program (every
//         request then passes through the browser's request interception,
//         which makes a large upload several times slower: time restores
//         and replacements with each build's own program instead)
// --trace a file name: every piece of work timed is also written out as a
//         Chrome trace with the script profile, the collector, style, layout,
//         paint and image decoding (FILE.1.json, FILE.2.json, … in the order
//         of the work; bench/page/trace_table.js reads them). Tracing that
//         much slows the page: its figures are for finding where the time
//         goes, not for comparing runs
// --sizes the restore group's files, by MiB (default 56,80)
//
// Nothing is written into the repository: every program runs in a fresh
// temporary folder on a copy of the shop's database. The program listens on
// the fixed port 43871, so no other copy of it may run meanwhile (on a shared
// machine run it in a network namespace of its own, as scripts/bench-page
// explains).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { ORIGIN, DB_NAME, sleep, startProgram, stopProgram, apiRaw, parseOptions } = require('./program.js');
const { generate } = require('./generate.js');
const { rendererMainTasks } = require('./trace_tasks.js');

const ROOT = path.resolve(__dirname, '..', '..');
const WAIT = 600000;

// ---- Options ----

function options() {
  return parseOptions(
    { exe: path.join(ROOT, 'build', 'release', 'pellimar-pos'), shop: '', runs: 3, only: null, page: '',
      trace: '', sizes: new Set(['56', '80']) },
    { only: (v) => new Set(v.split(',')), page: (v) => path.resolve(v), trace: (v) => path.resolve(v),
      sizes: (v) => new Set(v.split(',')) });
}

// ---- Figures ----

const results = new Map();

// One row of the table. kind: 'page' (page time against the program's time
// plus an allowance), 'after' (an absolute limit), 'floor' (no target).
function row(name, target) {
  if (!results.has(name)) {
    results.set(name, Object.assign({ name, page: [], server: [], task: [], mem: [], memFloor: [], floor: [],
      reqFloor: [] },
      target));
  }
  return results.get(name);
}

function median(list) {
  const s = list.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function ms(v) {
  if (!Number.isFinite(v)) return '—';
  if (v >= 10000) return (v / 1000).toFixed(1) + ' s';
  if (v >= 1000) return (v / 1000).toFixed(2) + ' s';
  return v.toFixed(v < 10 ? 1 : 0) + ' ms';
}

function pad(text, width) {
  const s = String(text);
  return s.length >= width ? s : s + ' '.repeat(width - s.length);
}

function print(title) {
  const head = ['work', 'page', 'program', 'page−prog', 'ratio', 'longest task', 'target', 'met'];
  const lines = [];
  for (const r of results.values()) {
    const page = median(r.page);
    const server = median(r.server);
    const task = median(r.task);
    const mem = median(r.mem);
    const floor = r.floor.length ? median(r.floor) : 0;
    let met = '—';
    let target = r.target || '';
    if (r.limit !== undefined && Number.isFinite(page)) {
      let limit = r.limit + (r.plusServer && Number.isFinite(server) ? server : 0) + floor;
      // Where the page's synchronous requests alone, made bare in the same
      // page, cost more than the program's time, they are the bar.
      const reqFloor = median(r.reqFloor);
      if (Number.isFinite(reqFloor)) limit = Math.max(limit, r.reqAllowance + reqFloor + floor);
      met = page <= limit ? 'yes' : 'NO';
      if (r.memLimit !== undefined && Number.isFinite(mem)) {
        // Where a bare page that holds the same store after the same
        // requests takes more than the limit, it is the bar.
        const memFloor = median(r.memFloor);
        const memLimit = Number.isFinite(memFloor) ? Math.max(r.memLimit, memFloor + r.memAllowance) :
          r.memLimit;
        met = met === 'yes' && mem <= memLimit ? 'yes' : 'NO';
      }
    }
    const reqFloor = median(r.reqFloor);
    const taskAllowance = (r.taskAllowance !== undefined ? r.taskAllowance :
      Math.max(Number.isFinite(server) ? server : 0, Number.isFinite(reqFloor) ? reqFloor : 0)) + floor;
    const taskMet = Number.isFinite(task) ? (task <= 200 + taskAllowance ? '' : ' !') : '';
    lines.push([
      r.name + (r.page.length > 1 ? '' : r.page.length ? ' (1 run)' : ''),
      (r.page.length && !r.page.some(Number.isFinite) ? 'not done' : r.page.length ? ms(page) : '') +
        (Number.isFinite(mem) ? (r.page.length ? ', ' : '') + mem.toFixed(0) + ' MB' : '') +
        (Number.isFinite(median(r.memFloor)) ? ' (bare ' + median(r.memFloor).toFixed(0) + ' MB)' : ''),
      ms(server),
      Number.isFinite(page) && Number.isFinite(server) ? ms(page - server) : '—',
      Number.isFinite(page) && Number.isFinite(server) && server > 0 ?
        (page / server).toFixed(1) + '×' : '—',
      ms(task) + taskMet,
      target,
      met,
    ]);
  }
  const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const out = [title, head.map((h, i) => pad(h, widths[i])).join(' | '),
    widths.map((w) => '-'.repeat(w)).join('-|-')];
  for (const l of lines) out.push(l.map((c, i) => pad(c, widths[i])).join(' | '));
  out.push('page: the page\'s time for the work (median); program: the same HTTP requests ' +
    'made straight from Node in the same run; longest task: the longest task of the renderer\'s ' +
    'main thread while the work ran, script and a frame\'s style, layout and paint alike (a Chrome ' +
    'trace\'s RunTask events), "!" when it exceeds 200 ms beyond ' +
    'the program\'s time (or beyond the bare-textarea floor for a chosen file); a target ' +
    'with "+ text area" adds the time a bare text area of the panel\'s size, font and wrapping ' +
    'given the same text takes cold, in a fresh page of a renderer of its own (the panel must ' +
    'hold the whole text; the same in the page right after, warm, is shown beside it); where the same ' +
    'synchronous requests made bare in the same page (a "requests" row) take longer than the ' +
    'program alone, they replace the program\'s time in the target (the page must make them ' +
    'synchronously; for a restore or replacement after OK that bare page also holds the ' +
    'file\'s text in a text area, reads the document from it and writes its body, and removes ' +
    'the area). MB: the resident memory of the page\'s renderer half a second after the ' +
    'work; "bare": a bare page of the program\'s origin in a renderer of its own, measured the same ' +
    'way, that makes the same synchronous requests, parses each answer and keeps the last store ' +
    '(where it exceeds the limit, it plus the allowance is the bar).');
  process.stdout.write(out.join('\n') + '\n');
}

// ---- Programs ----

let shopDir = '';
const scratch = [];

function tempDir(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-pbench-' + tag + '-'));
  scratch.push(dir);
  return dir;
}

// A program over a copy of the generated shop, or over an empty database.
async function program(o, withShop) {
  const dir = tempDir('prog');
  if (withShop) fs.copyFileSync(path.join(shopDir, DB_NAME), path.join(dir, DB_NAME));
  const p = await startProgram(o.exe, dir);
  p.cleanup = async () => {
    await stopProgram(p);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return p;
}

// Times one request made straight from Node, the answer read whole.
async function timed(p, method, route, body) {
  const t0 = performance.now();
  const r = await apiRaw(p, method, route, body);
  const t = performance.now() - t0;
  if (r.status !== 200) throw new Error(method + ' ' + route + ': ' + r.status + ' ' + r.text.slice(0, 200));
  return { t, text: r.text };
}

// ---- The page ----

// Installed before the page's own script: the first animation frame in
// which sale tiles exist into window.__pbTilesAt (page clock).
const INIT = `(() => {
  window.__pbTilesAt = 0;
  const look = () => {
    if (document.querySelector('#tiles .tile')) {
      window.__pbTilesAt = performance.now();
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})();`;

// The page's own "work is running" signs (a busy layer, body aria-busy):
// a piece of work counts as done only when none is showing.
const IDLE = `(() => {
  if (document.body && document.body.getAttribute('aria-busy') === 'true') return false;
  const b = document.getElementById('busy');
  return !b || b.hidden || getComputedStyle(b).display === 'none';
})()`;

let browser;
const dialogAnswers = [];
// The --page text, when given, and the --trace file name.
let pageText = null;
let traceName = '';
let traceCount = 0;

async function openPage(p) {
  const context = await browser.newContext({
    locale: 'th-TH',
    timezoneId: 'Asia/Bangkok',
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
  });
  context.setDefaultTimeout(WAIT);
  await context.addInitScript(INIT);
  if (pageText !== null) {
    // The program's own answer (its headers, the key check) with the other
    // page as its body.
    await context.route((url) => url.origin === ORIGIN && url.pathname === '/', async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: response.status() === 200 ? pageText : await response.text() });
    });
  }
  const page = await context.newPage();
  page.on('dialog', async (d) => {
    if (d.type() === 'alert' || d.type() === 'beforeunload') {
      process.stderr.write('  [alert] ' + d.message() + '\n');
      await d.accept().catch(() => {});
      return;
    }
    const answer = dialogAnswers.length ? dialogAnswers.shift() : true;
    if (d.type() === 'prompt') await d.accept(String(answer)).catch(() => {});
    else await d.accept().catch(() => {});
  });
  page.on('pageerror', (e) => process.stderr.write('  [page error] ' + e.message + '\n'));
  return { context, page };
}

const now = (page) => page.evaluate(() => performance.now());

// Runs start() (which begins the work), then waits until done (a function
// of the page, given arg) holds and the page shows no busy sign. Gives the
// page time (page clock) and the longest task that started meanwhile.
async function measure(page, start, done, arg) {
  const started = Date.now();
  const ticker = setInterval(() => process.stderr.write('    … ' +
    ((Date.now() - started) / 1000).toFixed(0) + ' s\n'), 60000);
  try {
    return await measureOnce(page, start, done, arg);
  } finally {
    clearInterval(ticker);
  }
}

async function measureOnce(page, start, done, arg) {
  const t0 = await now(page);
  const fn = new Function('arg', 'return (' + done + ')(arg) && ' + IDLE +
    ' ? performance.now() : 0;');
  let t1;
  const task = await longestTask(async () => {
    await start();
    try {
      const handle = await page.waitForFunction(fn, arg, { timeout: WAIT, polling: 20 });
      t1 = await handle.jsonValue();
    } catch (e) {
      // A piece of work that never finishes gives no figure; the run goes on.
      process.stderr.write('    not done after ' + WAIT / 1000 + ' s: ' + e.message.split('\n')[0] + '\n');
      t1 = NaN;
    }
  });
  return Number.isFinite(t1) ? { t: t1 - t0, task } : { t: NaN, task: NaN };
}

// The longest task any renderer's main thread ran while work() ran, in ms,
// taken from a Chrome trace: a task is all the thread did between two
// returns to its loop, script and the style, layout and paint of a frame
// alike (the longtask entries of the page leave the frame's rendering
// out, so a layout of seconds showed as a short task). Only the page under
// test is open while a figure is taken, so the longest task is its own.
async function longestTask(work) {
  await browser.startTracing(undefined, { categories: traceName ? TRACED : ['toplevel'] });
  let trace;
  try {
    await work();
    // A task that is still running when the work counts as done is
    // written to the trace when it ends: give it a moment.
    await sleep(100);
  } finally {
    trace = await browser.stopTracing();
  }
  if (traceName) {
    const file = traceName + '.' + ++traceCount + '.json';
    fs.writeFileSync(file, trace);
    process.stderr.write('    trace: ' + file + '\n');
  }
  return longestRendererTask(JSON.parse(trace.toString('utf8')));
}

// What a saved trace records: the tasks, the timeline's events (script,
// style, layout, paint, parsing, image decoding, loading), the collector's
// phases and the sampled script profile.
const TRACED = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame', 'v8', 'v8.execute', 'disabled-by-default-v8.gc',
  'disabled-by-default-v8.cpu_profiler', 'blink', 'blink.user_timing', 'blink_gc', 'cppgc',
  'loading', 'disabled-by-default-devtools.timeline.stack'];

function longestRendererTask(trace) {
  let max = 0;
  for (const tasks of rendererMainTasks(trace).values()) {
    for (const e of tasks) max = Math.max(max, (e.dur || 0) / 1000);
  }
  return max;
}

function record(name, target, page, server, extra) {
  const r = row(name, target);
  if (extra && extra.floor !== undefined) r.floor.push(extra.floor);
  if (extra && extra.reqFloor !== undefined) r.reqFloor.push(extra.reqFloor);
  if (page) {
    r.page.push(page.t);
    r.task.push(page.task);
  }
  if (server !== undefined && server !== null) r.server.push(server);
  if (extra && extra.mem !== undefined) r.mem.push(extra.mem);
  if (extra && extra.memFloor !== undefined) r.memFloor.push(extra.memFloor);
  const info = [ms(page ? page.t : NaN), 'program ' + ms(server), 'task ' + ms(page ? page.task : NaN)];
  if (extra && extra.mem !== undefined) info.push(extra.mem.toFixed(0) + ' MB');
  if (extra && extra.memFloor !== undefined) info.push('bare ' + extra.memFloor.toFixed(0) + ' MB');
  process.stderr.write('  ' + name + ': ' + info.join(', ') + '\n');
}

// Resident memory of the browser's renderer processes in MB, by process
// id, found through the browser's own process list.
async function rendererSizes() {
  const cdp = await browser.newBrowserCDPSession();
  try {
    const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
    const sizes = new Map();
    for (const p of processInfo) {
      if (p.type !== 'renderer') continue;
      try {
        const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/' + p.id + '/status', 'utf8'));
        if (rss) sizes.set(p.id, Number(rss[1]) / 1024);
      } catch (e) {
        // Gone meanwhile.
      }
    }
    return sizes;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// The largest renderer (the page under test is the only page open).
async function rendererMB() {
  return Math.max(0, ...(await rendererSizes()).values());
}

// The largest renderer that was not running before (a page opened in a
// context of its own has a renderer of its own), half a second after.
async function newRendererMB(before) {
  await sleep(500);
  let max = 0;
  for (const [pid, mb] of await rendererSizes()) if (!before.has(pid)) max = Math.max(max, mb);
  return max;
}

// What the renderer holds that the page cannot avoid, measured as the
// page's own figures are: a blank page on this Chromium; a bare page of the
// program's origin (its refusal text) that makes the opening read of the
// photo store and keeps the store; the same page after the photo switch's
// synchronous requests, each answer parsed and the last store kept in
// place of the first. The program's mode is put back afterwards.
async function memoryFloors(p) {
  const before = new Set((await rendererSizes()).keys());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const page = await context.newPage();
    await page.goto('about:blank');
    const blank = await newRendererMB(before);
    await page.goto(new URL('/favicon.ico', p.url).href);
    const read = (calls) => page.evaluate(([k, list]) => {
      for (const [method, route, body] of list) {
        const x = new XMLHttpRequest();
        x.open(method, '/api/' + route, false);
        x.setRequestHeader('X-POS-Key', k);
        if (body) x.setRequestHeader('Content-Type', 'application/json');
        x.send(body ? JSON.stringify(body) : null);
        const value = JSON.parse(x.responseText);
        if (route === 'photos') window.__pbStore = value;
      }
    }, [p.key, calls]);
    await read([['GET', 'photos']]);
    const opened = await newRendererMB(before);
    await read([['GET', 'photos'], ['POST', 'photo-mode', { mode: 'photo' }], ['GET', 'photos']]);
    const switched = await newRendererMB(before);
    await read([['POST', 'photo-mode', { mode: 'compact' }]]);
    record('  a blank page (floor)', { target: '—' }, null, null, { mem: blank });
    record('  bare page, the store read at opening (floor)', { target: '—' }, null, null,
      { mem: opened });
    record('  bare page, then the photo switch\'s requests (floor)', { target: '—' }, null, null,
      { mem: switched });
    return { blank, opened, switched };
  } finally {
    await context.close();
  }
}

const digits = (text) => String(text).replace(/\D/g, '');

async function tab(page, name) {
  await page.click('nav [data-tab="' + name + '"]');
}

// Sets the report range without drawing it.
async function setRange(page, from, to) {
  await page.evaluate(([f, t]) => {
    document.getElementById('from').value = f;
    document.getElementById('to').value = t;
  }, [from, to]);
}

// A report drawn from the start: rCount shows the expected count of standing
// bills and the bill table starts with the newest bill. The count is set to
// a mark first, so a report still on screen does not count.
const REPORT_DONE = `(a) => {
  const c = document.getElementById('rCount');
  const first = document.querySelector('#sales tr');
  return c && c.textContent.replace(/\\D/g, '') === a.count &&
    !!first && first.textContent.startsWith('#' + a.newest + ' ');
}`;

async function markReport(page) {
  await page.evaluate(() => { document.getElementById('rCount').textContent = '…'; });
}

// A text panel of the given title whose text area holds at least n chars.
const PANEL_DONE = `(a) => {
  const p = document.querySelector('.text-panel[aria-label="' + a.title + '"]');
  const t = p && p.querySelector('textarea');
  return !!t && t.value.length >= a.min;
}`;

// The cost the panel cannot avoid: a bare text area of the panel's size,
// font and wrapping given the same text, until laid out and a frame has been
// drawn. Taken cold, as the panel's own text is laid out: in a fresh page of
// a context of its own (a renderer of its own), whose first layout of such a
// text costs much more than a repeat in a renderer that has laid out text
// of the kind already. The warm figure, in the same page right after the
// work (the panels closed and a frame drawn first), is recorded beside it.
// Answers the cold figure. Each is recorded as its own row too.
async function textAreaFloor(page, title) {
  const shape = await page.evaluate((t) => {
    const a = document.querySelector('.text-panel[aria-label="' + t + '"] textarea');
    const cs = getComputedStyle(a);
    const style = {};
    for (const k of ['box-sizing', 'width', 'height', 'padding', 'border', 'font-family', 'font-size',
      'font-weight', 'line-height', 'letter-spacing', 'tab-size']) {
      style[k] = cs.getPropertyValue(k);
    }
    return { text: a.value, style, wrap: a.getAttribute('wrap') };
  }, title);
  const lay = (a) => new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(() => {
      const box = document.createElement('div');
      const area = document.createElement('textarea');
      for (const k of Object.keys(a.style)) area.style.setProperty(k, a.style[k]);
      area.style.display = 'block';
      if (a.wrap !== null) area.setAttribute('wrap', a.wrap);
      box.appendChild(area);
      const t0 = performance.now();
      document.body.appendChild(box);
      area.value = a.text;
      void area.offsetHeight;
      requestAnimationFrame(() => setTimeout(() => {
        const t1 = performance.now();
        box.remove();
        resolve(t1 - t0);
      }, 0));
    }, 0));
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  let cold;
  try {
    const fresh = await context.newPage();
    await fresh.setContent('<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>');
    cold = await fresh.evaluate(lay, shape);
  } finally {
    await context.close();
  }
  await closePanels(page);
  const warm = await page.evaluate(lay, shape);
  record('  a bare text area given the same text, warm (same page) ' + title, { target: '—' },
    { t: warm, task: NaN }, null);
  record('  a bare text area given the same text, cold (floor) ' + title, { target: '—' },
    { t: cold, task: NaN }, null);
  return cold;
}

// The cost a piece of work cannot avoid in the page: its requests made
// through synchronous XMLHttpRequest, as the desktop adapter must, and their
// answers parsed, in the same page with nothing drawn. calls: [method,
// route, body] for each timed request; after: requests that put the
// program back as it was, not timed. Recorded as its own row too.
async function requestFloor(page, key, label, calls, after) {
  let m;
  const bare = () => page.evaluate(([k, timed, untimed]) => {
    function call([method, route, body]) {
      const x = new XMLHttpRequest();
      x.open(method, '/api/' + route, false);
      x.setRequestHeader('X-POS-Key', k);
      if (body) x.setRequestHeader('Content-Type', 'application/json');
      x.send(body ? JSON.stringify(body) : null);
      return JSON.parse(x.responseText);
    }
    const t0 = performance.now();
    timed.forEach(call);
    const t = performance.now() - t0;
    untimed.forEach(call);
    return t;
  }, [key, calls, after || []]).then((t) => { m = t; });
  // Traced too when traces are saved, to set beside the work's own.
  await (traceName ? longestTask(bare) : bare());
  record('  the same requests, bare (floor) ' + label, { target: '—' }, { t: m, task: NaN }, null);
  return m;
}

async function closePanels(page) {
  await page.evaluate(() => document.querySelectorAll('.text-panel').forEach((p) => p.remove()));
}

const STATUS_DONE = `(a) => {
  const s = document.getElementById('status');
  const n = document.getElementById('notice');
  return (s && s.textContent === a.text) || (!!n && !n.hidden && n.textContent.includes(a.text));
}`;

// The restore form's text in place: the text area holds the file's text and
// the file input may be used again (it is disabled while the file is read).
const CHOSEN_DONE = `(a) => {
  const f = document.getElementById('restore-file');
  const p = f && f.closest('.text-panel');
  const t = p && p.querySelector('textarea');
  return !!t && !f.disabled && t.value.length > 0;
}`;

// ---- Work ----

function shopFacts(o) {
  const info = JSON.parse(fs.readFileSync(path.join(shopDir, 'shop.json'), 'utf8'));
  const facts = { info, files: {} };
  for (const k of ['backup56', 'backup80']) {
    const file = path.join(shopDir, info[k].file);
    const text = fs.readFileSync(file, 'utf8');
    // The page posts the document compact: the program's times are taken
    // with the same kind of body.
    const doc = JSON.parse(text);
    facts.files[k] = { file, chars: text.length, compact: JSON.stringify(doc) };
    if (k === 'backup56') {
      // Tiles exist for products on sale only.
      facts.photoTiles = doc.products.filter((p) => p.active &&
        Object.prototype.hasOwnProperty.call(doc.productImages, String(p.id))).length;
    }
  }
  // The last whole month before this one, for the one-month report.
  const [y, m] = info.lastDay.split('-').map(Number);
  const first = new Date(Date.UTC(y, m - 2, 1));
  const last = new Date(Date.UTC(y, m - 1, 0));
  const day = (d) => d.toISOString().slice(0, 10);
  facts.month = [day(first), day(last)];
  facts.all = [info.firstDay, info.lastDay];
  return facts;
}

// What REPORT_DONE looks for. Only these go to the page: the page's check
// runs every 20 ms, and a whole report passed along would be copied as often.
const shown = (facts) => ({ count: facts.count, newest: facts.newest });

function reportFacts(text) {
  const sales = JSON.parse(text);
  const standing = sales.filter((s) => !s.voided);
  return { count: String(standing.length), newest: String(sales[0].id), standing };
}

const step = (text) => process.stderr.write('  … ' + text + '\n');
const wants = (o, group) => !o.only || o.only.has(group);

// The shop's program: server-only times first, then the page.
async function shopRun(o, facts) {
  const p = await program(o, true);
  let context;
  try {
    const srv = {};
    const q = (r) => 'report?from=' + r[0] + '&to=' + r[1];
    const today = facts.all[1];
    srv.open = (await timed(p, 'GET', 'photos')).t + (await timed(p, 'GET', 'products')).t;
    const all = await timed(p, 'GET', q(facts.all));
    srv.all = all.t;
    const allFacts = reportFacts(all.text);
    const month = await timed(p, 'GET', q(facts.month));
    srv.month = month.t;
    const monthFacts = reportFacts(month.text);
    srv.backup = (await timed(p, 'GET', 'backup-json')).t;
    srv.copy = (await timed(p, 'GET', 'backup')).t;
    srv.photo = (await timed(p, 'GET', 'photos')).t +
      (await timed(p, 'POST', 'photo-mode', { mode: 'photo' })).t +
      (await timed(p, 'GET', 'photos')).t;
    await timed(p, 'POST', 'photo-mode', { mode: 'compact' });
    // A void costs the void and the report drawn again.
    const victim = allFacts.standing[allFacts.standing.length - 1];
    srv.voidOnly = (await timed(p, 'POST', 'void', { id: victim.id, reason: 'bench' })).t;
    srv.void = srv.voidOnly + (await timed(p, 'GET', q(facts.all))).t;
    allFacts.count = String(Number(allFacts.count) - 1);
    // The replacement: the current document as expected, the 80 MiB one as
    // backup; afterwards the page reads photos, products and today's report.
    let replace = 0;
    let replaceFloor;
    if (wants(o, 'replace')) {
      const expected = await timed(p, 'GET', 'backup-json');
      srv.replaceExpected = expected.text.length;
      await p.cleanup();
      const p2 = await program(o, true);
      try {
        const cur = await timed(p2, 'GET', 'backup-json');
        const body = '{"confirmation":"REPLACE","expected":' + cur.text.trim() + ',"backup":' +
          facts.files.backup80.compact + '}';
        replace = cur.t + (await timed(p2, 'POST', 'replace-json', body)).t +
          (await timed(p2, 'GET', 'photos')).t + (await timed(p2, 'GET', 'products')).t +
          (await timed(p2, 'GET', q([today, today]))).t;
      } finally {
        await p2.cleanup();
      }
      replaceFloor = await restoreFloor(o, facts, facts.files.backup80, '80 MiB', true);
      // The page runs on a fresh copy again (the void above is redone there).
      Object.assign(p, await program(o, true));
      await timed(p, 'POST', 'void', { id: victim.id, reason: 'bench' });
    }

    const opened = await openPage(p);
    context = opened.context;
    const { page } = opened;

    // Opening the page: from the navigation until the first frame that shows
    // tiles; and from the products answer to that frame.
    if (wants(o, 'open')) {
      let wall;
      const longest = await longestTask(async () => {
        const t0 = performance.now();
        await page.goto(p.url, { waitUntil: 'commit' });
        await page.waitForFunction(() => window.__pbTilesAt > 0, null, { timeout: WAIT, polling: 50 });
        wall = performance.now() - t0;
      });
      const m = await page.evaluate(() => new Promise((resolve) => setTimeout(() => {
        const res = performance.getEntriesByType('resource')
          .filter((e) => /\/api\/products/.test(e.name));
        resolve({
          tiles: window.__pbTilesAt,
          answer: res.length ? res[res.length - 1].responseEnd : NaN,
        });
      }, 100)));
      record('open page, 1,000 products: until tiles show', { target: '—' },
        { t: m.tiles, task: longest }, srv.open);
      record('  tiles shown after the products answer', { target: '≤ 150 ms', limit: 150 },
        { t: m.tiles - m.answer, task: NaN }, null);
      process.stderr.write('  (wall time of the navigation: ' + ms(wall) + ')\n');
    } else {
      await page.goto(p.url);
    }
    await page.waitForSelector('#tiles .tile');

    if (wants(o, 'cart')) {
      // 50 lines in the cart, then taps on tiles already in it.
      await page.evaluate(() => {
        const tiles = document.querySelectorAll('#tiles .tile');
        for (let i = 0; i < 50; i++) tiles[i].click();
      });
      await page.waitForFunction(() => document.querySelectorAll('#cart tr').length === 50);
      for (let i = 0; i < 3; i++) {
        const tap = await page.evaluate((k) => new Promise((resolve) => {
          const tile = document.querySelectorAll('#tiles .tile')[k];
          const name = tile.querySelector('.tile-name').textContent;
          const qtyOf = () => {
            for (const r of document.querySelectorAll('#cart tr')) {
              if (r.cells[0] && r.cells[0].textContent === name) {
                const q = r.querySelector('.q');
                return q ? Number(q.textContent) : 0;
              }
            }
            return 0;
          };
          const before = qtyOf();
          const t0 = performance.now();
          tile.click();
          const check = () => {
            if (qtyOf() === before + 1) {
              void document.getElementById('cart').offsetHeight;
              resolve(performance.now() - t0);
            } else {
              requestAnimationFrame(check);
            }
          };
          check();
        }), 10 + i);
        record('tile tap → cart redrawn, 50 lines', { target: '≤ 16 ms', limit: 16 },
          { t: tap, task: NaN }, null);
      }
      step('clearing the cart');
      dialogAnswers.push(true);
      await page.click('#clear');
      await page.waitForFunction(() => document.querySelectorAll('#cart .q').length === 0);
    }

    if (wants(o, 'keys')) {
      step('keyboard');
      // One keystroke in the search box over every tile: the filter and the
      // layout it causes.
      for (const text of ['ก', 'กา', '']) {
        const t = await page.evaluate((value) => new Promise((resolve) => {
          const box = document.getElementById('search');
          box.value = value;
          const t0 = performance.now();
          box.dispatchEvent(new Event('input'));
          void document.getElementById('tiles').offsetHeight;
          resolve(performance.now() - t0);
        }), text);
        record('search keystroke over ' + facts.info.products + ' products',
          { target: '≤ 16 ms', limit: 16 }, { t, task: NaN }, null);
      }
      // A 5-item sale by keyboard alone: "/" to the search box, each code
      // and Enter, F9, the confirmation answered.
      const codes = await page.$$eval('#tiles .tile', (tiles) =>
        tiles.slice(0, 5).map((t) => t.getAttribute('data-id')));
      const keys = ['/'];
      for (const c of codes) keys.push(...c.split(''), 'Enter');
      keys.push('F9');
      await page.evaluate(() => document.activeElement.blur());
      const before = await page.textContent('#status');
      dialogAnswers.push(true);
      record('5-item sale by keyboard, ' + keys.length + ' keystrokes', { target: '—' },
        await measure(page, async () => {
          for (const k of keys) await page.keyboard.press(k);
        }, `(before) => document.getElementById('status').textContent !== before &&
          /#[0-9]+/.test(document.getElementById('status').textContent)`, before), null);
      // The sale is today's newest bill: the reports that follow show it.
      Object.assign(allFacts, reportFacts((await timed(p, 'GET', q(facts.all))).text));
      Object.assign(monthFacts, reportFacts((await timed(p, 'GET', q(facts.month))).text));
    }

    if (wants(o, 'photo')) {
      step('photo mode');
      // The renderer as the photo switch finds it (after the groups run
      // before it), beside a bare page that holds the store it read.
      await sleep(500);
      const openMem = await rendererMB();
      // Photo mode on: until every photo tile has its picture and those in
      // view have loaded; the renderer's memory half a second later.
      const r = await measure(page, () => page.click('#photo-mode'), `() => {
        const t = document.getElementById('tiles');
        if (!t || !t.classList.contains('photo-mode')) return false;
        const imgs = t.querySelectorAll('img');
        if (imgs.length < ${facts.photoTiles}) return false;
        // Pictures in view must have loaded; those below it may wait for
        // the page to scroll (lazy loading).
        for (const i of imgs) {
          const r = i.getBoundingClientRect();
          const inView = r.bottom > 0 && r.top < innerHeight && r.width > 0;
          if (inView && (!i.complete || !i.naturalWidth)) return false;
        }
        return true;
      }`);
      await sleep(500);
      const mem = await rendererMB();
      step('photo mode off');
      await page.click('#photo-mode');
      await page.waitForFunction(() => !document.getElementById('tiles').classList.contains('photo-mode') &&
        !document.querySelector('#tiles img'));
      const bare = await requestFloor(page, p.key, 'photo mode',
        [['GET', 'photos'], ['POST', 'photo-mode', { mode: 'photo' }], ['GET', 'photos']],
        [['POST', 'photo-mode', { mode: 'compact' }]]);
      const floors = await memoryFloors(p);
      record('renderer before the switch', { target: '—' }, null, null,
        { mem: openMem, memFloor: floors.opened });
      record('photo mode, 500 photos',
        { target: '≤ 1.5 s (or requests + 0.5 s), ≤ 120 MB (or bare + 50 MB)', limit: 1500,
          reqAllowance: 500, memLimit: 120, memAllowance: 50 },
        r, srv.photo, { mem, reqFloor: bare, memFloor: floors.switched });
    }

    if (wants(o, 'reports')) {
      step('reports');
      await tab(page, 'reports');
      await page.waitForFunction(() => document.getElementById('rCount').textContent !== '');
      await setRange(page, facts.all[0], facts.all[1]);
      const plus = { limit: 500, plusServer: true, reqAllowance: 500, target: '≤ program + 0.5 s' };
      const allReq = [['GET', q(facts.all)]];
      await markReport(page);
      record('report of all days (' + facts.info.bills + ' bills)', plus,
        await measure(page, () => page.click('#refresh'), REPORT_DONE, shown(allFacts)), srv.all,
        { reqFloor: await requestFloor(page, p.key, 'report of all days', allReq) });

      await tab(page, 'pos');
      await markReport(page);
      record('back to the reports tab', plus,
        await measure(page, () => tab(page, 'reports'), REPORT_DONE, shown(allFacts)), srv.all,
        { reqFloor: await requestFloor(page, p.key, 'back to the reports tab', allReq) });

      // Void a recent bill, one in the first screenful of the table.
      const bill = allFacts.standing[5];
      const button = await page.evaluateHandle((id) => {
        for (const r of document.querySelectorAll('#sales tr')) {
          if (r.cells[0] && r.cells[0].textContent.startsWith('#' + id + ' ')) {
            return r.querySelector('button');
          }
        }
        return null;
      }, bill.id);
      await button.asElement().scrollIntoViewIfNeeded();
      await markReport(page);
      dialogAnswers.push('bench', true);
      const voided = Object.assign({}, allFacts, { count: String(Number(allFacts.count) - 1) });
      record('void one bill in that report', plus,
        await measure(page, () => button.asElement().click(), REPORT_DONE, shown(voided)), srv.void,
        // The void request itself cannot be repeated bare; its time from Node
        // stands in for it beside the report read again.
        { reqFloor: srv.voidOnly + await requestFloor(page, p.key, 'void (the report again)', allReq) });
      allFacts.count = voided.count;
      await button.dispose();

      await setRange(page, facts.month[0], facts.month[1]);
      await markReport(page);
      record('report of one month (' + monthFacts.standing.length + ' standing bills)', plus,
        await measure(page, () => page.click('#refresh'), REPORT_DONE, shown(monthFacts)), srv.month,
        { reqFloor: await requestFloor(page, p.key, 'report of one month', [['GET', q(facts.month)]]) });

      await setRange(page, facts.all[0], facts.all[1]);
      const panel = { limit: 500, plusServer: true, reqAllowance: 500, target: '≤ program + text area + 0.5 s' };
      const csv = await measure(page, () => page.click('#csv'),
        PANEL_DONE, { title: 'Export CSV', min: 1000 });
      record('Export CSV, all days', panel, csv, srv.all,
        { floor: await textAreaFloor(page, 'Export CSV'),
          reqFloor: await requestFloor(page, p.key, 'Export CSV', allReq) });
      await closePanels(page);
    }

    if (wants(o, 'files')) {
      step('backup and database copy');
      if (!wants(o, 'reports')) await tab(page, 'reports');
      const plus = { limit: 500, plusServer: true, target: '≤ program + 0.5 s' };
      const panel = { limit: 500, plusServer: true, reqAllowance: 500, target: '≤ program + text area + 0.5 s' };
      const backup = await measure(page, () => page.click('#backup'),
        PANEL_DONE, { title: 'Backup JSON', min: 1 });
      record('Backup JSON', panel, backup, srv.backup,
        { floor: await textAreaFloor(page, 'Backup JSON'),
          reqFloor: await requestFloor(page, p.key, 'Backup JSON', [['GET', 'backup-json']]) });
      await closePanels(page);

      // Done when the page hands the file to the browser's download (the
      // browser's own writing of it to disk is not the page's work).
      let t0;
      let t1;
      let download;
      const task = await longestTask(async () => {
        const downloaded = page.waitForEvent('download', { timeout: WAIT });
        t0 = performance.now();
        await page.click('#sqlite');
        download = await downloaded;
        t1 = performance.now();
      });
      await download.path();
      record('database copy', plus, { t: t1 - t0, task }, srv.copy);
    }

    if (wants(o, 'replace')) {
      step('replacement');
      if (!wants(o, 'reports') && !wants(o, 'files')) await tab(page, 'reports');
      await page.click('#restore');
      await page.waitForSelector('#restore-file');
      record('choose an 80 MiB file in the restore form', chooseSpec(), await measure(page,
        () => page.setInputFiles('#restore-file', facts.files.backup80.file), CHOSEN_DONE,
        { chars: facts.files.backup80.chars }), null);
      dialogAnswers.push(true);
      record('replacement with the 80 MiB document', {
        limit: 5000, plusServer: true, reqAllowance: 5000, target: '≤ program + 5 s',
      }, await measure(page, () => page.click('#replace-json'), STATUS_DONE,
        { text: 'แทนที่สำเร็จ • จุดกู้คืนพร้อมส่งออก' }), replace, { reqFloor: replaceFloor });
    }
  } finally {
    if (context) await context.close().catch(() => {});
    await p.cleanup();
  }
}

function chooseSpec() {
  return { limit: 5000, target: '≤ 5 s', taskAllowance: floorTask };
}
let floorTask = 0;

// Restore into an empty database: the program alone, then the page.
async function restoreRun(o, facts, key, label) {
  const doc = facts.files[key];
  let server;
  {
    const p = await program(o, false);
    try {
      const today = facts.all[1];
      server = (await timed(p, 'GET', 'backup-json')).t +
        (await timed(p, 'POST', 'restore-json', doc.compact)).t +
        (await timed(p, 'GET', 'photos')).t + (await timed(p, 'GET', 'products')).t +
        (await timed(p, 'GET', 'report?from=' + today + '&to=' + today)).t;
    } finally {
      await p.cleanup();
    }
  }
  const floor = await restoreFloor(o, facts, doc, label, false);
  await onProgram(o, false, async (page) => {
    await tab(page, 'reports');
    await page.click('#restore');
    await page.waitForSelector('#restore-file');
    record('choose a ' + label + ' file in the restore form', chooseSpec(), await measure(page,
      () => page.setInputFiles('#restore-file', doc.file), CHOSEN_DONE, { chars: doc.chars }), null);
    dialogAnswers.push(true);
    const importButton = page.locator('.text-panel button', { hasText: 'นำเข้าข้อมูล' });
    record('restore of the ' + label + ' file after OK', {
      limit: 5000, plusServer: true, reqAllowance: 5000, target: '≤ program + 5 s',
    }, await measure(page, () => importButton.click(), STATUS_DONE, { text: 'Restore สำเร็จ' }),
    server, { reqFloor: floor });
  });
}

// Runs work(page, program) with the page opened on a program of its own,
// with the shop's database or an empty one, and ends both.
async function onProgram(o, withShop, work) {
  const p = await program(o, withShop);
  let context;
  try {
    const opened = await openPage(p);
    context = opened.context;
    await opened.page.goto(p.url);
    return await work(opened.page, p);
  } finally {
    if (context) await context.close().catch(() => {});
    await p.cleanup();
  }
}

// Adds a file input (#pb-f) and a bare text area (#pb-a), styled as the
// page's panel styles its own, to the page: a file chosen in the input is
// read into the area and laid out, then window.__pbFloor holds its length.
function addBareTextArea(page) {
  return page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<input type="file" id="pb-f"><textarea id="pb-a" ' +
      'style="display:block;width:1100px;height:220px;font:14px monospace;padding:9px"></textarea>');
    const f = document.getElementById('pb-f');
    f.onchange = () => {
      const r = new FileReader();
      r.onload = () => {
        const a = document.getElementById('pb-a');
        a.value = r.result;
        void a.offsetHeight;
        window.__pbFloor = a.value.length;
      };
      r.readAsText(f.files[0], 'utf-8');
    };
  });
}

// What the restore after OK (or, with replace, the replacement of the shop)
// cannot do without, in a bare page of a fresh program's origin: a text area
// holding the file's text (the panel must), the document read from it (the
// question counts its records), its photos opened one after another as
// pictures (the restore must see each decode), the document written out as
// the body (photos put in as they stand), the same synchronous requests (the
// body as a Blob, the cheapest way Chromium takes one), and the area gone.
// The collector walks every line element of the area at each of its full
// collections, so a page holding this text pays for every large allocation
// it makes; this is that cost for the least work the restore needs.
async function restoreFloor(o, facts, doc, label, replace) {
  return onProgram(o, replace, async (page, p) => {
    await addBareTextArea(page);
    await page.setInputFiles('#pb-f', doc.file);
    await page.waitForFunction((n) => window.__pbFloor === n, doc.chars, { timeout: WAIT, polling: 200 });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    let t;
    const task = await longestTask(async () => {
      t = await page.evaluate(async ([key, today, replace]) => {
        function call(method, route, body) {
          const x = new XMLHttpRequest();
          x.open(method, '/api/' + route, false);
          x.setRequestHeader('X-POS-Key', key);
          if (body !== undefined) x.setRequestHeader('Content-Type', 'application/json');
          x.send(body === undefined ? null : body);
          if (x.status !== 200) throw new Error(route + ': ' + x.status);
          return JSON.parse(x.responseText);
        }
        // A document as the serializer writes it, but its photos put in as
        // they stand rather than written out again.
        function pieces(doc) {
          const images = doc.productImages;
          if (!images) return [JSON.stringify(doc)];
          const rest = JSON.stringify({ ...doc, productImages: 0 });
          const at = rest.lastIndexOf('"productImages":0') + '"productImages":'.length;
          const out = [rest.slice(0, at), '{'];
          Object.keys(images).forEach((id, i) => out.push((i ? ',' : '') + JSON.stringify(id) + ':"',
            images[id], '"'));
          out.push('}', rest.slice(at + 1));
          return out;
        }
        const a = document.getElementById('pb-a');
        const t0 = performance.now();
        let d = JSON.parse(a.value);
        let current = call('GET', 'backup-json');
        for (const photo of Object.values(d.productImages || {})) {
          await new Promise((resolve, reject) => {
            const img = new Image();
            img.onload = resolve;
            img.onerror = reject;
            img.src = photo;
          });
        }
        const body = new Blob(replace ? ['{"confirmation":"REPLACE","expected":', ...pieces(current),
          ',"backup":', ...pieces(d), '}'] : pieces(d));
        d = null;
        current = null;
        call('POST', replace ? 'replace-json' : 'restore-json', body);
        call('GET', 'photos');
        call('GET', 'products');
        call('GET', 'report?from=' + today + '&to=' + today);
        a.remove();
        void document.body.offsetHeight;
        return performance.now() - t0;
      }, [p.key, facts.all[1], replace]);
    });
    record('  bare text area: read, the same requests, gone (floor) ' + (replace ? 'replacing with ' : '') +
      label, { target: '—' }, { t, task }, null);
    return t;
  });
}

// The floor: a bare text area, styled as the page's panel styles its own,
// given a chosen file's text by FileReader, until laid out.
async function floorRun(facts, key, label) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    await context.addInitScript(INIT);
    const page = await context.newPage();
    await page.setContent('');
    await addBareTextArea(page);
    const m = await measure(page, () => page.setInputFiles('#pb-f', facts.files[key].file),
      '(n) => window.__pbFloor === n', facts.files[key].chars);
    record('bare textarea given a ' + label + ' file (floor)', { target: '—' }, m, null);
    return m.task;
  } finally {
    await context.close();
  }
}

async function main() {
  const o = options();
  if (!fs.existsSync(o.exe)) throw new Error('no program at ' + o.exe);
  const started = performance.now();
  const say = (t) => process.stderr.write('[' + ((performance.now() - started) / 1000).toFixed(0) +
    ' s] ' + t + '\n');
  if (o.shop) {
    shopDir = o.shop;
  } else {
    shopDir = tempDir('shop');
    say('generating the shop into ' + shopDir);
    await generate(shopDir, o.exe);
  }
  const facts = shopFacts(o);
  if (o.page) pageText = fs.readFileSync(o.page, 'utf8');
  traceName = o.trace;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
  try {
    for (let run = 1; run <= o.runs; run++) {
      if (wants(o, 'floor')) {
        say('run ' + run + ': bare text area');
        floorTask = Math.max(await floorRun(facts, 'backup56', '56 MiB'),
          await floorRun(facts, 'backup80', '80 MiB'));
      }
      if (['open', 'cart', 'keys', 'photo', 'reports', 'files', 'replace'].some((g) => wants(o, g))) {
        say('run ' + run + ': the shop');
        await shopRun(o, facts);
      }
      if (wants(o, 'restore')) {
        for (const size of ['56', '80']) {
          if (!o.sizes.has(size)) continue;
          say('run ' + run + ': restore ' + size + ' MiB');
          await restoreRun(o, facts, 'backup' + size, size + ' MiB');
        }
      }
    }
  } finally {
    await browser.close();
  }
  say('done');
  print('Page benchmark: ' + facts.info.products + ' products, ' + facts.info.bills + ' bills, ' +
    facts.info.photos + ' photos; ' + o.runs + ' run(s), program ' + o.exe +
    (o.page ? ', page ' + o.page : ''));
}

// Stopped early (Ctrl-C): the figures so far.
process.once('SIGINT', () => {
  print('Page benchmark, stopped early: figures so far');
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
  process.exit(130);
});

main().then(() => {
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
}, (e) => {
  process.stderr.write(((e && e.stack) || String(e)) + '\n');
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
  process.exit(1);
});
