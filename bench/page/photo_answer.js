// The program's side of the photo store: the time of one GET /api/photos on
// a generated shop (generate.js), the program's peak resident memory during
// it and its resident memory once the answer is over, without a browser.
// The processor time the program spent on the answer is given too (USER_HZ
// of 100 assumed, as on every Linux this runs on).
//
//   node bench/page/photo_answer.js [--exe PATH] --shop DIR [--runs N]
//
// Each run reads the answer whole from Node. The peak is the process's
// high-water mark (VmHWM), reset before every request through
// /proc/PID/clear_refs; "after" is VmRSS once a small request that needs the
// same lock as the photo answer has been answered, so the photo answer has
// finished and given back what it will. Linux only. Runs the program in a
// temporary folder on a copy of the shop's database; it listens on the fixed
// port, so run it in a network namespace of its own on a shared machine.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { DB_NAME, startProgram, stopProgram, apiRaw, parseOptions } = require('./program.js');

const ROOT = path.resolve(__dirname, '..', '..');

function options() {
  const o = parseOptions({ exe: path.join(ROOT, 'build', 'release', 'pellimar-pos'), shop: '', runs: 5 });
  if (!o.shop) throw new Error('--shop DIR is needed (made by generate.js)');
  return o;
}

// GET /api/photos read whole as bytes: the client's own share of the time
// stays small (no text decoding, no parsing).
function getPhotos(p) {
  return new Promise((resolve, reject) => {
    const req = http.get(p.url.replace(/\/\?key=.*$/, '/api/photos'),
      { headers: { 'X-POS-Key': p.key } }, (res) => {
        const parts = [];
        res.on('data', (b) => parts.push(b));
        res.on('end', () => resolve({ status: res.statusCode, bytes: Buffer.concat(parts).length }));
        res.on('error', reject);
      });
    req.on('error', reject);
  });
}

function statusMB(pid, field) {
  const m = new RegExp(field + ':\\s+(\\d+) kB').exec(
    fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The process's processor time (user and system) so far, in ms: on a
// shared machine it varies far less with the load than the wall time does.
function cpuMs(pid) {
  const fields = fs.readFileSync('/proc/' + pid + '/stat', 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / 100;
}

function median(list) {
  const s = list.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function main() {
  const o = options();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-photo-answer-'));
  let p;
  try {
    fs.copyFileSync(path.join(o.shop, DB_NAME), path.join(dir, DB_NAME));
    p = await startProgram(o.exe, dir);
    const pid = p.child.pid;
    const rows = [];
    const before = statusMB(pid, 'VmRSS');
    for (let i = 0; i < o.runs; i++) {
      fs.writeFileSync('/proc/' + pid + '/clear_refs', '5');
      const c0 = cpuMs(pid);
      const t0 = performance.now();
      const r = await getPhotos(p);
      const t = performance.now() - t0;
      const cpu = cpuMs(pid) - c0;
      if (r.status !== 200) throw new Error('photos answered ' + r.status);
      // A request behind the same lock: answered only once the photo answer
      // has been completed and its handler has returned.
      await apiRaw(p, 'GET', 'no-such-route');
      const row = { t, cpu, bytes: r.bytes, peak: statusMB(pid, 'VmHWM'), after: statusMB(pid, 'VmRSS') };
      rows.push(row);
      process.stderr.write('  run ' + (i + 1) + ': ' + t.toFixed(0) + ' ms (processor ' + cpu.toFixed(0) + ' ms), peak ' +
        row.peak.toFixed(0) + ' MB, after ' + row.after.toFixed(0) + ' MB\n');
    }
    const pick = (k) => median(rows.map((r) => r[k]));
    process.stdout.write('GET /api/photos (' + rows[0].bytes + ' bytes, ' + o.runs + ' runs, medians; ' +
      'resident before the first: ' + before.toFixed(0) + ' MB)\n' +
      'time ' + pick('t').toFixed(0) + ' ms | processor ' + pick('cpu').toFixed(0) + ' ms | peak RSS ' + pick('peak').toFixed(0) + ' MB | RSS after ' +
      pick('after').toFixed(0) + ' MB\n');
  } finally {
    await stopProgram(p);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exitCode = 1;
});
