// The real program for the page benchmark: started with --no-browser in a
// folder of the benchmark's choosing (its database lives beside the copied
// executable), asked through its API with the session key, and stopped with
// its own stop request.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { spawnProgram } = require('../../tests/e2e/helpers.js');

const ORIGIN = 'http://127.0.0.1:43871';
const ZONE = 'Asia/Bangkok';
const EXE_NAME = 'pellimar-pos';
const DB_NAME = 'sats-pos.sqlite3';

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Copies the executable into dir (when it is not there yet) and starts it.
// The port may still be held for a moment by a program that just ended, so a
// start that fails before the address line is retried for a while.
async function startProgram(exe, dir) {
  const local = path.join(dir, EXE_NAME);
  if (path.resolve(exe) !== path.resolve(local)) {
    fs.copyFileSync(exe, local);
    fs.chmodSync(local, 0o755);
  }
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      return await startOnce(local, dir);
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await sleep(300);
    }
  }
}

// The same start as the end-to-end tests', with a longer wait for the
// address: a one-year shop's database is opened first.
function startOnce(exe, dir) {
  return spawnProgram(exe, dir, 15000);
}

// One API request with the session key. body may be an object (sent as
// JSON) or a ready text. Answers status and the raw text of the answer.
async function apiRaw(program, method, route, body) {
  const headers = { 'X-POS-Key': program.key };
  let payload;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  }
  const res = await fetch(ORIGIN + '/api/' + route, { method, headers, body: payload });
  const text = await res.text();
  return { status: res.status, text };
}

async function api(program, method, route, body) {
  const r = await apiRaw(program, method, route, body);
  if (r.status !== 200) {
    throw new Error(method + ' ' + route + ' answered ' + r.status + ': ' + r.text.slice(0, 300));
  }
  return JSON.parse(r.text);
}

async function stopProgram(program) {
  if (!program) return;
  try {
    await apiRaw(program, 'POST', 'stop', {});
  } catch (e) {
    // Already on its way out.
  }
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, 15000, null); });
  const how = await Promise.race([program.exited, late]);
  clearTimeout(timer);
  if (!how) {
    program.child.kill('SIGKILL');
    await program.exited;
  }
}

// The drivers' command line: --exe PATH, --shop DIR and --runs N over
// `defaults`, and any option named in `more` (a function from the option's
// text to the value it sets, by the option's name without dashes).
function parseOptions(defaults, more) {
  const args = process.argv.slice(2);
  const o = Object.assign({}, defaults);
  const read = Object.assign({
    exe: (v) => path.resolve(v),
    shop: (v) => path.resolve(v),
    runs: (v) => Math.max(1, parseInt(v, 10) || 1),
  }, more || {});
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const name = a.startsWith('--') ? a.slice(2) : '';
    if (!Object.prototype.hasOwnProperty.call(read, name)) throw new Error('unknown option ' + a);
    if (i + 1 >= args.length) throw new Error(a + ' needs a value');
    o[name] = read[name](args[++i]);
  }
  return o;
}

module.exports = {
  ORIGIN, ZONE, EXE_NAME, DB_NAME, sleep, startProgram, stopProgram, api, apiRaw, parseOptions,
};
