// The tasks of the renderers' main threads in a Chrome trace: what the page
// benchmark's longest task and trace_table.js's busiest thread are read from.
'use strict';

// Maps "pid:tid" of each renderer main thread to its task events (a task is
// all the thread did between two returns to its loop).
function rendererMainTasks(trace) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents || [];
  const mains = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') {
      mains.set(e.pid + ':' + e.tid, []);
    }
  }
  for (const e of events) {
    const tasks = mains.get(e.pid + ':' + e.tid);
    if (tasks && e.ph === 'X' && (e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask')) {
      tasks.push(e);
    }
  }
  return mains;
}

module.exports = { rendererMainTasks };
