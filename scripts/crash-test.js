// The driver of scripts/crash-test (see there). Node 18 or later: fetch.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [exe, checkoutRounds, restoreRounds, snapshotRounds] = [
  process.argv[2],
  +process.argv[3],
  +process.argv[4],
  +process.argv[5],
];
const base = 'http://127.0.0.1:43871';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (n) => Math.floor(Math.random() * n);

// Starts a copy of the program in `dir` and resolves with its key once the
// address line appears on standard error.
async function start(dir) {
  // The port of a killed copy can take a moment to be free again.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(dir);
    } catch (e) {
      if (attempt === 20 || !/may already be running/.test(e.message)) throw e;
      await sleep(250);
    }
  }
}

function startOnce(dir) {
  const copy = path.join(dir, path.basename(exe));
  if (!fs.existsSync(copy)) fs.copyFileSync(exe, copy);
  const child = spawn(copy, ['--no-browser'], { stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = /key=([0-9a-f]{64})/.exec(err);
      if (m) resolve({ child, exited, key: m[1] });
    });
    exited.then(({ code }) => reject(new Error(`program ended (${code}) before serving: ${err}`)));
  });
}

async function kill(p) {
  p.child.kill('SIGKILL');
  await p.exited;
}

async function api(key, route, body) {
  const res = await fetch(base + route, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-POS-Key': key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${route}: ${res.status} ${text}`);
  return JSON.parse(text);
}

function sql(file, query) {
  // A run of many rounds stores thousands of bills: far past the 1 MiB that
  // execFileSync buffers by default.
  const out = execFileSync('sqlite3', ['-json', file, query], {
    encoding: 'utf8',
    maxBuffer: 1 << 30,
  });
  return out.trim() ? JSON.parse(out) : [];
}

function checkFile(file, problems) {
  const integrity = sql(file, 'PRAGMA integrity_check');
  if (integrity.length !== 1 || integrity[0].integrity_check !== 'ok') {
    problems.push('integrity_check: ' + JSON.stringify(integrity));
  }
  const fk = sql(file, 'PRAGMA foreign_key_check');
  if (fk.length) problems.push('foreign_key_check: ' + JSON.stringify(fk.slice(0, 3)));
  const broken = sql(
    file,
    'SELECT s.id, s.total, (SELECT count(*) FROM lines WHERE sale_id=s.id) AS n,' +
      ' (SELECT ifnull(sum(price*qty),0) FROM lines WHERE sale_id=s.id) AS sum FROM sales s' +
      ' WHERE n=0 OR sum<>s.total',
  );
  if (broken.length) problems.push('incomplete bills: ' + JSON.stringify(broken.slice(0, 3)));
}

// ---- Checkouts ----------------------------------------------------------

async function checkoutRound(dir, acknowledged, products) {
  const p = await start(dir);
  if (!products.length) {
    for (let i = 1; i <= 20; i++) {
      await api(p.key, '/api/product', { id: 0, name: `สินค้า ${i}`, price: 10 * i + 1, active: true });
    }
    products.push(...(await api(p.key, '/api/products')));
  }
  let stopped = false;
  const client = async () => {
    while (!stopped) {
      const picked = [...products].sort(() => Math.random() - 0.5).slice(0, 1 + rand(5));
      const cart = picked.map((x) => ({ id: x.id, name: x.name, price: x.price, qty: 1 + rand(9) }));
      try {
        const { id } = await api(p.key, '/api/sale', cart);
        acknowledged.push({ id, cart });
      } catch {
        return; // the program is gone
      }
    }
  };
  const clients = [client(), client(), client(), client()];
  await sleep(20 + rand(1500));
  await kill(p);
  stopped = true;
  await Promise.all(clients);
}

function checkAcknowledged(file, acknowledged, problems) {
  const lines = sql(file, 'SELECT sale_id, product_id, name, price, qty FROM lines ORDER BY id');
  const bySale = new Map();
  for (const l of lines) {
    if (!bySale.has(l.sale_id)) bySale.set(l.sale_id, []);
    bySale.get(l.sale_id).push(l);
  }
  let missing = 0;
  for (const { id, cart } of acknowledged) {
    const got = (bySale.get(id) || []).map((l) => [l.product_id, l.name, l.price, l.qty].join('|'));
    const want = cart.map((l) => [l.id, l.name, l.price, l.qty].join('|'));
    if (got.join(',') !== want.join(',')) missing++;
  }
  if (missing) problems.push(`${missing} acknowledged sales missing or changed`);
}

// ---- Restores -----------------------------------------------------------

function bigDocument(bills) {
  const products = [];
  for (let i = 1; i <= 200; i++) products.push({ id: i, name: `สินค้าทดสอบ ${i}`, price: 100 + i, active: true });
  const sales = [];
  for (let s = 1; s <= bills; s++) {
    const lines = [];
    let total = 0;
    for (let k = 0; k < 3; k++) {
      const p = products[(s * 7 + k * 13) % products.length];
      const qty = 1 + ((s + k) % 5);
      lines.push({ id: p.id, name: p.name, price: p.price, qty });
      total += p.price * qty;
    }
    sales.push({ id: s, created: '2025-03-01T10:00:00+07:00', total, voided: '', reason: '', lines });
  }
  return { doc: JSON.stringify({ format: 'pellimar-pos', version: 1, products, sales }), bills };
}

async function restoreRound(body, bills, killAfterMs, problems) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crash-restore-'));
  try {
    const p = await start(dir);
    let acknowledged = false;
    const request = api(p.key, '/api/restore-json', body).then(
      () => (acknowledged = true),
      () => {},
    );
    if (killAfterMs === null) {
      await request;
    } else {
      await sleep(killAfterMs);
    }
    await kill(p);
    await request;
    const file = path.join(dir, 'sats-pos.sqlite3');
    const round = [];
    checkFile(file, round);
    const [{ products, sales, lines }] = sql(
      file,
      'SELECT (SELECT count(*) FROM products) AS products, (SELECT count(*) FROM sales) AS sales,' +
        ' (SELECT count(*) FROM lines) AS lines',
    );
    const whole = products === 200 && sales === bills && lines === 3 * bills;
    const none = products === 0 && sales === 0 && lines === 0;
    if (!whole && !none) round.push(`partial restore: ${products}/${sales}/${lines}`);
    if (acknowledged && !whole) round.push('acknowledged restore is not whole');
    problems.push(...round);
    return { acknowledged, whole };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ---- Snapshots ----------------------------------------------------------

const SNAPSHOT = /^sats-pos-\d{8}-\d{6}\.sqlite3$/;

// The first copy of a day is the day's copy, the later ones stop copies.
function kindsOf(names) {
  const kinds = new Map();
  let day = '';
  for (const n of [...names].sort()) {
    kinds.set(n, n.slice(0, 17) === day ? 'stop' : 'daily');
    day = n.slice(0, 17);
  }
  return kinds;
}

function snapshotsIn(dir) {
  const folder = path.join(dir, 'backups');
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder).filter((n) => SNAPSHOT.test(n)).sort();
}

function tempsIn(dir) {
  const folder = path.join(dir, 'backups');
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => n.startsWith('.snapshot-')) : [];
}

// Every file under a snapshot's name is a whole copy: it passes its
// integrity check and holds the shop's products (none in the day's copy made
// at the first start, before the shop was restored).
function checkSnapshots(dir, problems) {
  for (const name of snapshotsIn(dir)) {
    const file = path.join(dir, 'backups', name);
    const round = [];
    checkFile(file, round);
    const [{ n }] = sql(file, 'SELECT count(*) AS n FROM products');
    if (n !== 200 && n !== 0) round.push(`holds ${n} products`);
    problems.push(...round.map((x) => `${name}: ${x}`));
  }
}

// Stops the program through its stop route; resolves once it has ended.
async function stopProgram(p) {
  await api(p.key, '/api/stop', {});
  return p.exited;
}

// One round: start the program on the shop (every other round with the
// copies set aside, so the day's copy is made at start), record sales, and
// kill it during the day's copy or during the stop copy. The shop's file and every earlier
// snapshot must be whole, and no part copy may carry a snapshot's name.
async function snapshotRound(dir, r, copyMs, acknowledged, products, problems) {
  const before = snapshotsIn(dir);
  const daily = r % 2 === 0;
  if (daily) {
    for (const n of before) {
      fs.renameSync(path.join(dir, 'backups', n), path.join(dir, 'backups', 'kept-' + n));
    }
  }
  const p = await start(dir);
  let stopped = false;
  const client = async () => {
    while (!stopped) {
      const x = products[rand(products.length)];
      const cart = [{ id: x.id, name: x.name, price: x.price, qty: 1 + rand(9) }];
      try {
        const { id } = await api(p.key, '/api/sale', cart);
        acknowledged.push({ id, cart });
      } catch {
        return;
      }
    }
  };
  const clients = [client(), client()];
  if (!daily) {
    await sleep(rand(100));
    api(p.key, '/api/stop', {}).catch(() => {});
  }
  await sleep(rand(copyMs + 50));
  await kill(p);
  stopped = true;
  await Promise.all(clients);

  const round = [];
  checkFile(path.join(dir, 'sats-pos.sqlite3'), round);
  checkAcknowledged(path.join(dir, 'sats-pos.sqlite3'), acknowledged, round);
  checkSnapshots(dir, round);
  const after = new Set(snapshotsIn(dir));
  const kindBefore = kindsOf(before);
  const kindAfter = kindsOf(after);
  const fresh = [...after].filter((n) => !before.includes(n)).length;
  const keep = { daily: 14, stop: 10 };
  for (const k of ['stop', 'daily']) {
    // Only a new whole copy rotates: the oldest go while the newest `keep`
    // of their kind stay.
    // (Copies set aside for the round are back afterwards.)
    const lost = daily ? [] : before.filter((n) => kindBefore.get(n) === k && !after.has(n));
    const left = [...after].filter((n) => kindAfter.get(n) === k).length;
    if (lost.length && (fresh === 0 || left !== keep[k])) {
      round.push('earlier snapshots lost: ' + lost.join(' '));
    }
  }
  if (tempsIn(dir).length > 2) round.push('temporary files pile up: ' + tempsIn(dir).join(' '));
  for (const x of round) problems.push(`snapshot round ${r}: ${x}`);
  if (daily) {
    for (const n of fs.readdirSync(path.join(dir, 'backups')).filter((x) => x.startsWith('kept-'))) {
      fs.renameSync(path.join(dir, 'backups', n), path.join(dir, 'backups', n.slice(5)));
    }
  }
  return fresh;
}

async function snapshots(doc, problems) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crash-snapshot-'));
  try {
    let p = await start(dir);
    await api(p.key, '/api/restore-json', doc);
    const products = await api(p.key, '/api/products');
    const timed = Date.now();
    await stopProgram(p);
    const copyMs = Date.now() - timed;
    const acknowledged = [];
    let made = 0;
    for (let r = 1; r <= snapshotRounds; r++) {
      made += await snapshotRound(dir, r, copyMs, acknowledged, products, problems);
      if (r % 10 === 0) process.stdout.write(`snapshot rounds: ${r}\n`);
    }
    p = await start(dir);
    await stopProgram(p);
    checkSnapshots(dir, problems);
    if (tempsIn(dir).length) problems.push('temporary files left after a whole copy: ' + tempsIn(dir));
    return { copyMs, made, acknowledged: acknowledged.length, files: snapshotsIn(dir).length };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const problems = [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crash-checkout-'));
  const file = path.join(dir, 'sats-pos.sqlite3');
  const acknowledged = [];
  const products = [];
  const t0 = Date.now();
  for (let r = 1; r <= checkoutRounds; r++) {
    await checkoutRound(dir, acknowledged, products);
    const round = [];
    checkFile(file, round);
    checkAcknowledged(file, acknowledged, round);
    for (const x of round) problems.push(`checkout round ${r}: ${x}`);
    if (r % 10 === 0) process.stdout.write(`checkout rounds: ${r}, acknowledged sales: ${acknowledged.length}\n`);
  }
  const stored = sql(file, 'SELECT count(*) AS n FROM sales')[0].n;
  fs.rmSync(dir, { recursive: true, force: true });

  const { doc, bills } = bigDocument(60000);
  const timed = Date.now();
  await restoreRound(doc, bills, null, problems);
  const restoreMs = Date.now() - timed;
  let wholeCount = 0;
  let acknowledgedCount = 0;
  for (let r = 1; r <= restoreRounds; r++) {
    const round = [];
    const out = await restoreRound(doc, bills, rand(restoreMs + 200), round);
    if (out.whole) wholeCount++;
    if (out.acknowledged) acknowledgedCount++;
    for (const x of round) problems.push(`restore round ${r}: ${x}`);
  }

  // A smaller shop keeps each round's checks short; its copy still takes
  // many steps.
  const snaps = await snapshots(bigDocument(10000).doc, problems);

  console.log(
    `snapshot: ${snapshotRounds} kills during a copy (${snaps.copyMs} ms uncut stop with its copy), ` +
      `${snaps.acknowledged} acknowledged sales, net new snapshots ${snaps.made}, ` +
      `${snaps.files} snapshots at the end\n` +
      `checkout: ${checkoutRounds} kills, ${acknowledged.length} acknowledged sales, ${stored} bills stored\n` +
      `restore: ${restoreRounds} kills of a ${(doc.length / 1e6).toFixed(1)} MB document ` +
      `(${bills} bills, ${restoreMs} ms uncut): ${wholeCount} whole (${acknowledgedCount} acknowledged), ` +
      `${restoreRounds - wholeCount} empty\n` +
      `time: ${((Date.now() - t0) / 1000).toFixed(0)} s`,
  );
  if (problems.length) {
    console.log(`FAILED: ${problems.length} problems\n` + problems.slice(0, 20).join('\n'));
    process.exit(1);
  }
  console.log('crash-test: every check held');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
