// Where a page's time went: sums the busiest renderer main thread of a
// Chrome trace (one saved by run.js --trace DIR) by kind of work, by trace
// event, by script function (from the trace's CPU profile) and by request.
//
//   node bench/page/trace_sum.js TRACE.json [--top N]
//
// Kinds: requests (the page's synchronous requests, waiting on the
// program and the transfer), script (functions, timers, events, frames'
// callbacks, compiling),
// gc (V8's and Blink's collectors), style, layout, paint (pre-paint, paint,
// layers, image decoding), parse (HTML), other (the rest of a task: the loop,
// IPC). Each event counts only its own time, its children's taken out, so
// the kinds add up to the thread's busy time.
'use strict';

const fs = require('node:fs');

function kindOf(name) {
  if (/loadSynchronously/.test(name)) {
    return 'requests';
  }
  if (/GC|Scavenge|MarkCompact|Sweep|Collect|Mark|Compact|Finalize/i.test(name) &&
      !/Layout|Paint/.test(name)) {
    return 'gc';
  }
  if (/^(UpdateLayoutTree|RecalculateStyles|ParseAuthorStyleSheet|InvalidateLayout|StyleInvalidator)/
    .test(name) || /Style/.test(name)) {
    return 'style';
  }
  if (/^(Layout|LocalFrameView::layout|IntersectionObserverController|ComputeIntersections)/.test(name) ||
      /Layout$/.test(name)) {
    return 'layout';
  }
  if (/Paint|Layeri[sz]e|Composit|UpdateLayer|Raster|Decode|Image|Commit|Draw|BeginMainThreadFrame/
    .test(name)) {
    return 'paint';
  }
  if (/^ParseHTML/.test(name)) {
    return 'parse';
  }
  if (/^(FunctionCall|EvaluateScript|v8\.|V8\.|TimerFire|FireAnimationFrame|EventDispatch|XHR|RunMicrotasks|FireIdleCallback|HandlePostMessage|ScheduleAnimationFrame|TimerInstall|TimerRemove)/
    .test(name) || /Script|Compile|Microtask|JS/.test(name)) {
    return 'script';
  }
  return 'other';
}

function isTask(name) {
  return name === 'ThreadControllerImpl::RunTask' || name === 'RunTask';
}

// Complete events of one thread, begin/end pairs joined into them.
function completeEvents(events, key) {
  const out = [];
  const open = [];
  for (const e of events) {
    if (e.pid + ':' + e.tid !== key) continue;
    if (e.ph === 'X') {
      out.push({ name: e.name, ts: e.ts, dur: e.dur || 0 });
    } else if (e.ph === 'B') {
      open.push(e);
    } else if (e.ph === 'E' && open.length) {
      const b = open.pop();
      out.push({ name: b.name, ts: b.ts, dur: e.ts - b.ts });
    }
  }
  out.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  return out;
}

// Each event's own time: its duration less that of the events inside it.
function selfTimes(list) {
  const byName = new Map();
  const byKind = new Map();
  const stack = [];
  const add = (map, k, v) => map.set(k, (map.get(k) || 0) + v);
  const close = (frame) => {
    const own = Math.max(0, frame.dur - frame.inner);
    add(byName, frame.name, own);
    add(byKind, isTask(frame.name) ? 'other' : kindOf(frame.name), own);
  };
  for (const e of list) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) {
      close(stack.pop());
    }
    if (stack.length) {
      const parent = stack[stack.length - 1];
      parent.inner += Math.min(e.dur, parent.ts + parent.dur - e.ts);
    }
    stack.push({ name: e.name, ts: e.ts, dur: e.dur, inner: 0 });
  }
  while (stack.length) close(stack.pop());
  return { byName, byKind };
}

// The sampled CPU profile of the thread: own and total time by function.
function profile(events, pid, tid) {
  const ids = new Set();
  for (const e of events) {
    if (e.name === 'Profile' && e.pid === pid && e.tid === tid) ids.add(e.id);
  }
  const nodes = new Map();
  const own = new Map();
  const total = new Map();
  let sampled = 0;
  const label = (node) => {
    const f = node.callFrame || {};
    const where = f.url ? ' ' + f.url.replace(/^.*\//, '') + ':' + ((f.lineNumber || 0) + 1) : '';
    return (f.functionName || '(anonymous)') + where;
  };
  const add = (map, k, v) => map.set(k, (map.get(k) || 0) + v);
  for (const e of events) {
    if (e.name !== 'ProfileChunk' || !ids.has(e.id) || e.pid !== pid) continue;
    const data = (e.args && e.args.data) || {};
    const cpu = data.cpuProfile || {};
    for (const n of cpu.nodes || []) nodes.set(n.id, n);
    const samples = cpu.samples || [];
    const deltas = data.timeDeltas || [];
    // A sample stands for the time until the next one.
    for (let i = 0; i < samples.length; i++) {
      const dt = i + 1 < deltas.length ? Math.max(0, deltas[i + 1]) : 0;
      const node = nodes.get(samples[i]);
      if (!node) continue;
      sampled += dt;
      add(own, label(node), dt);
      const seen = new Set();
      for (let n = node; n; n = nodes.get(n.parent)) {
        const l = label(n);
        if (!seen.has(l)) {
          seen.add(l);
          add(total, l, dt);
        }
      }
    }
  }
  // Parents are named by id in each node of newer traces.
  return { own, total, sampled };
}

// Requests the thread's page made: from sending to the end of the answer.
function requests(events, pid) {
  const sent = new Map();
  const byUrl = new Map();
  for (const e of events) {
    if (e.pid !== pid) continue;
    const d = e.args && e.args.data;
    if (!d || !d.requestId) continue;
    if (e.name === 'ResourceSendRequest') {
      sent.set(d.requestId, { at: e.ts, url: (d.requestMethod || '') + ' ' + d.url });
    } else if (e.name === 'ResourceFinish' && sent.has(d.requestId)) {
      const s = sent.get(d.requestId);
      const url = s.url.replace(/^(\w+ )https?:\/\/[^/]+/, '$1').replace(/\?.*$/, '?…');
      const r = byUrl.get(url) || { n: 0, t: 0 };
      r.n++;
      r.t += e.ts - s.at;
      byUrl.set(url, r);
    }
  }
  return byUrl;
}

function table(title, rows, top) {
  const lines = [title];
  const sorted = [...rows].sort((a, b) => b[1] - a[1]).slice(0, top);
  const width = Math.max(...sorted.map(([k]) => k.length), 4);
  for (const [k, v] of sorted) lines.push('  ' + k.padEnd(width) + '  ' + (v / 1000).toFixed(0).padStart(8) + ' ms');
  return lines.join('\n');
}

function main() {
  const args = process.argv.slice(2);
  let top = 25;
  const files = [];
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--top') top = parseInt(args[++i], 10) || top;
    else files.push(args[i]);
  }
  if (!files.length) throw new Error('usage: node bench/page/trace_sum.js TRACE.json [--top N]');
  for (const file of files) {
    const parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
    const events = Array.isArray(parsed) ? parsed : parsed.traceEvents || [];
    const mains = new Set();
    for (const e of events) {
      if (e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') {
        mains.add(e.pid + ':' + e.tid);
      }
    }
    // The page under test is the busiest renderer.
    let key = '';
    let busiest = -1;
    let longest = 0;
    // Tasks nest a RunTask inside ThreadControllerImpl::RunTask: count the
    // outer one where the trace has it.
    const outer = events.some((e) => e.name === 'ThreadControllerImpl::RunTask') ?
      'ThreadControllerImpl::RunTask' : 'RunTask';
    for (const k of mains) {
      let busy = 0;
      let most = 0;
      for (const e of events) {
        if (e.ph === 'X' && e.name === outer && e.pid + ':' + e.tid === k) {
          busy += e.dur || 0;
          most = Math.max(most, e.dur || 0);
        }
      }
      if (busy > busiest) {
        busiest = busy;
        key = k;
        longest = most;
      }
    }
    if (!key) throw new Error(file + ': no renderer main thread');
    const [pid, tid] = key.split(':').map(Number);
    const list = completeEvents(events, key);
    const first = list.length ? list[0].ts : 0;
    const last = list.reduce((m, e) => Math.max(m, e.ts + e.dur), first);
    const { byName, byKind } = selfTimes(list);
    const out = [file,
      'span ' + ((last - first) / 1e6).toFixed(2) + ' s, busy ' + (busiest / 1e6).toFixed(2) +
        ' s, longest task ' + (longest / 1e6).toFixed(2) + ' s'];
    out.push(table('by kind (own time):', byKind, top));
    out.push(table('by trace event (own time):', byName, top));
    const prof = profile(events, pid, tid);
    if (prof.sampled) {
      out.push(table('script by function, own time (sampled ' + (prof.sampled / 1e6).toFixed(2) + ' s):',
        prof.own, top));
      out.push(table('script by function, with callees:', prof.total, top));
    }
    const req = requests(events, pid);
    if (req.size) {
      out.push(table('requests (send to finish):',
        [...req].map(([u, r]) => [u + ' ×' + r.n, r.t]), top));
    }
    process.stdout.write(out.join('\n') + '\n\n');
  }
}

main();
