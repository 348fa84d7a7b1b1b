// Where a traced piece of work spent the page's main thread: reads a trace
// saved by run.js --trace and prints the time by kind (script, collector,
// parsing, image decoding, style, layout, paint, loading, idle) and the
// script functions that took most of it, from the sampled profile.
//
//   node bench/page/trace_table.js TRACE.json [--top N] [--tasks MS]
//
// --tasks lists every task of at least MS ms, in order, with where in the
// trace it started and its own time by kind.
//
// The thread is the renderer main thread with the most traced time (only
// the page under test runs work while a figure is taken). Each event's own
// time is its length less that of the events nested in it, so nothing is
// counted twice; time the thread spent outside any task is idle.
'use strict';

const fs = require('node:fs');
const { rendererMainTasks } = require('./trace_tasks.js');

// Kinds by event name; the first pattern that matches wins.
const KINDS = [
  ['collector', /GC|Sweep|Marking|Scavenge|Compact|CppGC|BlinkGC|ThreadState::|Finaliz/],
  ['text decode (answers)', /TextResourceDecoder/],
  ['image decode', /Decode|ImageFrame|Image.*Load|ImageResource/],
  ['parse HTML/CSS', /^Parse|HTMLDocumentParser|ParseAuthorStyleSheet/],
  ['style', /UpdateLayoutTree|RecalculateStyles|[Rr]ecalcStyle|StyleRecalc|Style::|UpdateStyle|InvalidateStyle|rebuildLayoutTree/],
  ['layout', /^Layout|LayoutView|LocalFrameView::layout|[Pp]erformLayout|UpdateLayout\b|IntersectionObserv|Shape/],
  ['paint, layers', /Paint|Layeriz|UpdateLayer|Composit|Commit|Raster|Prepaint|PrePaint|Hit ?Test/],
  ['loading', /Resource|XHR|Loader|Request|Response|Navigation|mojo/],
  ['script', /FunctionCall|EvaluateScript|v8\.|V8\.|TimerFire|FireAnimationFrame|EventDispatch|RunMicrotasks|Compile|Script|ParseOnBackground|Callback/],
];

function kindOf(name) {
  for (const [kind, pattern] of KINDS) if (pattern.test(name)) return kind;
  return 'other (' + name + ')';
}

function options() {
  const args = process.argv.slice(2);
  const o = { file: '', top: 25, tasks: 0 };
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--top') o.top = Number(args[++i]);
    else if (args[i] === '--tasks') o.tasks = Number(args[++i]);
    else o.file = args[i];
  }
  if (!o.file) throw new Error('usage: node bench/page/trace_table.js TRACE.json [--top N]');
  return o;
}

const ms = (us) => (us / 1000).toFixed(0);

// The complete events (X, or B/E pairs) of one thread as [start, end, name].
function spansOf(events, key) {
  const spans = [];
  const open = [];
  for (const e of events) {
    if (e.pid + ':' + e.tid !== key) continue;
    if (e.ph === 'X') spans.push([e.ts, e.ts + (e.dur || 0), e.name]);
    else if (e.ph === 'B') open.push(e);
    else if (e.ph === 'E' && open.length) {
      const b = open.pop();
      spans.push([b.ts, e.ts, b.name]);
    }
  }
  // Outer before inner: by start, the longer first.
  spans.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
  return spans;
}

// Own time by event name: each span less the spans nested in it.
function ownTimes(spans) {
  const own = new Map();
  const stack = [];
  const close = (until) => {
    while (stack.length && stack[stack.length - 1].end <= until) stack.pop();
  };
  for (const [start, end, name] of spans) {
    close(start);
    const parent = stack[stack.length - 1];
    const length = Math.max(0, Math.min(end, parent ? parent.end : end) - start);
    own.set(name, (own.get(name) || 0) + length);
    if (parent) own.set(parent.name, own.get(parent.name) - length);
    stack.push({ end: parent ? Math.min(end, parent.end) : end, name });
  }
  return own;
}

// Own time by script function from the sampled profile of the thread.
function profileOf(events, pid, tid) {
  const profiles = new Map();
  for (const e of events) {
    if (e.pid !== pid) continue;
    if (e.name === 'Profile' && e.tid === tid) {
      profiles.set(e.id, { nodes: new Map(), start: e.args.data.startTime, samples: [], deltas: [] });
    }
  }
  for (const e of events) {
    if (e.pid !== pid || e.name !== 'ProfileChunk' || !profiles.has(e.id)) continue;
    const p = profiles.get(e.id);
    const data = e.args.data;
    const cpu = data.cpuProfile || {};
    for (const n of cpu.nodes || []) p.nodes.set(n.id, n);
    for (const s of cpu.samples || []) p.samples.push(s);
    for (const d of data.timeDeltas || []) p.deltas.push(d);
  }
  const own = new Map();
  for (const p of profiles.values()) {
    let t = p.start;
    const times = p.deltas.map((d) => (t += d));
    for (let i = 0; i + 1 < p.samples.length; i++) {
      const node = p.nodes.get(p.samples[i]);
      const f = node ? node.callFrame : null;
      const name = f ? (f.functionName || '(anonymous)') +
        (f.url ? ' ' + f.url.replace(/^.*\//, '').replace(/\?.*$/, '') + ':' + (f.lineNumber + 1) : '') :
        '(unknown)';
      own.set(name, (own.get(name) || 0) + (times[i + 1] - times[i]));
    }
  }
  return own;
}

function table(head, rows) {
  const lines = ['| ' + head.join(' | ') + ' |', '|' + head.map(() => '---').join('|') + '|'];
  for (const r of rows) lines.push('| ' + r.join(' | ') + ' |');
  return lines.join('\n');
}

function main() {
  const o = options();
  const trace = JSON.parse(fs.readFileSync(o.file, 'utf8'));
  const events = Array.isArray(trace) ? trace : trace.traceEvents || [];
  const mains = new Map();
  for (const [at, tasks] of rendererMainTasks(trace)) {
    const [pid, tid] = at.split(':').map(Number);
    mains.set(at, { pid, tid, busy: tasks.reduce((sum, e) => sum + (e.dur || 0), 0) });
  }
  const [key, thread] = [...mains.entries()].sort((a, b) => b[1].busy - a[1].busy)[0] || [];
  if (!key) throw new Error('no renderer main thread in ' + o.file);

  const spans = spansOf(events, key);
  // A long trace holds more spans than a spread call takes as arguments.
  const first = spans.reduce((m, s) => Math.min(m, s[0]), Infinity);
  const last = spans.reduce((m, s) => Math.max(m, s[1]), -Infinity);
  const own = ownTimes(spans);
  const kinds = new Map();
  const names = new Map();
  for (const [name, t] of own) {
    const kind = kindOf(name);
    kinds.set(kind, (kinds.get(kind) || 0) + t);
    names.set(name, t);
  }
  // Tasks whose own time is left: the thread's work outside any named event.
  for (const name of ['ThreadControllerImpl::RunTask', 'RunTask']) {
    if (own.has(name)) {
      kinds.delete(kindOf(name));
      kinds.set('task, not named further', (kinds.get('task, not named further') || 0) + own.get(name));
    }
  }
  const busy = [...kinds.values()].reduce((a, b) => a + b, 0);
  kinds.set('idle (between tasks)', last - first - busy);
  const tasks = spans.filter((s) => /RunTask$/.test(s[2])).map((s) => s[1] - s[0])
    .sort((a, b) => b - a);

  const out = [];
  out.push(o.file + ': renderer ' + thread.pid + ', ' + ms(last - first) + ' ms traced, ' +
    ms(busy) + ' ms in tasks; longest tasks ' + tasks.slice(0, 5).map(ms).join(', ') + ' ms');
  out.push('');
  out.push(table(['kind', 'ms'], [...kinds.entries()].sort((a, b) => b[1] - a[1])
    .filter(([, t]) => t >= 1000).map(([k, t]) => [k, ms(t)])));
  out.push('');
  out.push(table(['event (own time)', 'kind', 'ms'], [...names.entries()].sort((a, b) => b[1] - a[1])
    .slice(0, o.top).filter(([, t]) => t >= 1000).map(([n, t]) => [n, kindOf(n), ms(t)])));
  if (o.tasks) {
    const rows = [];
    for (const task of spans.filter((s) => /RunTask$/.test(s[2]) && s[1] - s[0] >= o.tasks * 1000)) {
      // Only outermost tasks.
      if (rows.length && task[0] < rows[rows.length - 1].end) continue;
      const inner = ownTimes(spans.filter((s) => s[0] >= task[0] && s[1] <= task[1]));
      const byKind = new Map();
      for (const [name, t] of inner) {
        const kind = /RunTask$/.test(name) ? 'task' : kindOf(name);
        byKind.set(kind, (byKind.get(kind) || 0) + t);
      }
      rows.push({ end: task[1], row: [ms(task[0] - first), ms(task[1] - task[0]),
        [...byKind.entries()].sort((a, b) => b[1] - a[1]).filter(([, t]) => t >= 5000)
          .map(([k, t]) => k + ' ' + ms(t)).join(', ')] });
    }
    out.push('');
    out.push(table(['task at ms', 'ms', 'own time by kind (≥ 5 ms)'], rows.map((r) => r.row)));
  }
  const fns = profileOf(events, thread.pid, thread.tid);
  if (fns.size) {
    out.push('');
    out.push(table(['script function (sampled own time)', 'ms'], [...fns.entries()]
      .sort((a, b) => b[1] - a[1]).slice(0, o.top).filter(([, t]) => t >= 1000)
      .map(([n, t]) => [n, ms(t)])));
  }
  process.stdout.write(out.join('\n') + '\n');
}

main();
