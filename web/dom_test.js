'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const POSDom = require('./dom.js');

// A window with just the elements POSDom touches: the status line, the
// notice, the busy layer and its line. Timers are recorded so that a test
// runs them when it chooses.
function fakeWindow() {
  const nodes = {};
  for (const id of ['status', 'notice', 'busy', 'busy-text']) {
    nodes[id] = { id, textContent: '', hidden: id !== 'status', attrs: {},
      setAttribute(k, v) { this.attrs[k] = v; }, getAttribute(k) { return this.attrs[k]; } };
  }
  const timers = new Map();
  let next = 1;
  const frames = [];
  const body = { attrs: {}, setAttribute(k, v) { this.attrs[k] = v; },
    removeAttribute(k) { delete this.attrs[k]; } };
  const win = {
    alerts: [],
    nodes,
    timers,
    frames,
    document: { hidden: false, body, getElementById: (id) => nodes[id] || null },
    alert(m) { this.alerts.push(m); },
    setTimeout(fn, ms) { const id = next++; timers.set(id, { fn, ms }); return id; },
    clearTimeout(id) { timers.delete(id); },
    requestAnimationFrame(fn) { frames.push(fn); },
    // Runs the pending frames, then every timer of at most ms, once.
    tick(ms) {
      frames.splice(0).forEach((f) => f());
      for (const [id, t] of [...timers]) {
        if (t.ms <= ms) {
          timers.delete(id);
          t.fn();
        }
      }
    },
  };
  return win;
}

// Lets pending promise reactions run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('escapeHtml', () => {
  const dom = POSDom(fakeWindow());
  const cases = [
    ['plain ไทย', 'plain ไทย'],
    ['<b>&"\'', '&lt;b&gt;&amp;&quot;&#39;'],
    [12, '12'],
    ['', ''],
  ];
  for (const [input, want] of cases) {
    assert.equal(dom.escapeHtml(input), want);
  }
});

test('act: results, thrown failures and rejected promises', async () => {
  const cases = [
    { fn: () => 7, result: 7, shown: null },
    { fn: () => { throw new Error('พัง'); }, result: undefined, shown: 'พัง' },
    { fn: () => { throw 'text'; }, result: undefined, shown: 'text' },
    { fn: () => Promise.resolve(8), result: 8, shown: null },
    { fn: () => Promise.reject(new Error('ช้าแล้วพัง')), result: undefined, shown: 'ช้าแล้วพัง' },
    // A thenable is a promise for act, whatever made it.
    { fn: () => ({ then: (ok, bad) => Promise.resolve(9).then(ok, bad) }), result: 9, shown: null },
  ];
  for (const c of cases) {
    const win = fakeWindow();
    const dom = POSDom(win);
    let result = dom.act(c.fn)();
    if (result && typeof result.then === 'function') {
      result = await result;
    }
    assert.equal(result, c.result);
    if (c.shown === null) {
      assert.deepEqual(win.alerts, []);
      assert.equal(win.nodes.notice.hidden, true);
    } else {
      assert.deepEqual(win.alerts, [c.shown]);
      assert.equal(win.nodes.status.textContent, c.shown);
      assert.equal(win.nodes.notice.textContent, c.shown);
      assert.equal(win.nodes.notice.attrs['data-kind'], 'error');
      assert.equal(win.nodes.notice.hidden, false);
    }
  }
});

test('act passes receiver and arguments', () => {
  const dom = POSDom(fakeWindow());
  const target = { n: 2 };
  target.run = dom.act(function (a, b) { return this.n + a + b; });
  assert.equal(target.run(3, 4), 9);
});

test('the notice: a success replaces a failure, and each goes after its time', () => {
  const win = fakeWindow();
  const dom = POSDom(win);
  dom.failed('ผิด');
  assert.equal(win.nodes.notice.attrs['data-kind'], 'error');
  dom.done('บันทึกสินค้าแล้ว');
  assert.equal(win.nodes.status.textContent, 'บันทึกสินค้าแล้ว');
  assert.equal(win.nodes.notice.textContent, 'บันทึกสินค้าแล้ว');
  assert.equal(win.nodes.notice.attrs['data-kind'], 'ok');
  // Only the latest notice's timer is left.
  assert.equal(win.timers.size, 1);
  win.tick(3999);
  assert.equal(win.nodes.notice.hidden, false);
  win.tick(4000);
  assert.equal(win.nodes.notice.hidden, true);
  assert.equal(win.nodes.notice.textContent, '');
  assert.equal(win.nodes.status.textContent, 'บันทึกสินค้าแล้ว');
  dom.msg('เฉย ๆ');
  assert.equal(win.nodes.notice.hidden, true);
});

test('working: the layer is painted before the work and goes on every way out', async () => {
  for (const outcome of ['value', 'throw', 'reject']) {
    const win = fakeWindow();
    const dom = POSDom(win);
    let ran = false;
    const running = dom.working('กำลังโหลดรายงาน…', () => {
      ran = true;
      if (outcome === 'throw') throw new Error('x');
      if (outcome === 'reject') return Promise.reject(new Error('y'));
      return 5;
    });
    assert.equal(win.nodes.busy.hidden, false);
    assert.equal(win.nodes['busy-text'].textContent, 'กำลังโหลดรายงาน…');
    assert.equal(win.document.body.attrs['aria-busy'], 'true');
    assert.equal(dom.isBusy(), true);
    await settle();
    assert.equal(ran, false, 'no work before a frame');
    win.tick(0);
    const got = await running.then((v) => v, (e) => 'failed ' + e.message);
    assert.equal(ran, true);
    assert.equal(got, { value: 5, throw: 'failed x', reject: 'failed y' }[outcome]);
    assert.equal(win.nodes.busy.hidden, true);
    assert.equal(win.nodes['busy-text'].textContent, '');
    assert.equal(win.document.body.attrs['aria-busy'], undefined);
    assert.equal(dom.isBusy(), false);
  }
});

test('working: a frame that never comes holds the work back only briefly', async () => {
  const win = fakeWindow();
  win.requestAnimationFrame = () => {};
  const dom = POSDom(win);
  let ran = false;
  const running = dom.working('…', () => { ran = true; });
  win.tick(249);
  await settle();
  assert.equal(ran, false);
  win.tick(250);
  await running;
  assert.equal(ran, true);
});

test('working: nested runs share one layer; progress changes its line', async () => {
  const win = fakeWindow();
  const dom = POSDom(win);
  const pump = setInterval(() => win.tick(0), 1);
  try {
    await dom.working('นอก', async (progress) => {
      await progress('กำลังตรวจรูป 1/2');
      assert.equal(win.nodes['busy-text'].textContent, 'กำลังตรวจรูป 1/2');
      await dom.working('ใน', () => {});
      assert.equal(win.nodes.busy.hidden, false);
    });
  } finally {
    clearInterval(pump);
  }
  assert.equal(win.nodes.busy.hidden, true);
});

test('working: a nested run under the line on screen starts without another frame', async () => {
  const win = fakeWindow();
  const dom = POSDom(win);
  const seen = [];
  const outer = dom.working('กำลังโหลดรายงาน…', async () => {
    seen.push('outer');
    // The same line: the layer shows it already.
    const same = dom.working('กำลังโหลดรายงาน…', () => seen.push('same'));
    await settle();
    assert.deepEqual(seen, ['outer', 'same']);
    await same;
    // Another line waits until the layer has been painted with it.
    const other = dom.working('กำลังสร้าง CSV…', () => seen.push('other'));
    await settle();
    assert.deepEqual(seen, ['outer', 'same']);
    win.tick(0);
    await other;
    assert.deepEqual(seen, ['outer', 'same', 'other']);
  });
  await settle();
  assert.deepEqual(seen, []);
  win.tick(0);
  await outer;
  assert.equal(win.nodes.busy.hidden, true);
  // A new run after the layer went waits for its frame again.
  const again = dom.working('กำลังโหลดรายงาน…', () => seen.push('again'));
  await settle();
  assert.equal(seen.length, 3);
  win.tick(0);
  await again;
  assert.deepEqual(seen, ['outer', 'same', 'other', 'again']);
});

test('act starts nothing while the busy layer is up', async () => {
  const win = fakeWindow();
  const dom = POSDom(win);
  let calls = 0;
  const click = dom.act(() => { calls++; });
  const running = dom.working('…', () => {});
  assert.equal(click(), undefined);
  assert.equal(calls, 0);
  win.tick(0);
  await running;
  click();
  assert.equal(calls, 1);
});

test('a held notice stays past its time until hidden or replaced', () => {
  const win = fakeWindow();
  const dom = POSDom(win);
  dom.done('บันทึกบิล #2 เรียบร้อย');
  dom.holdNotice();
  assert.equal(win.timers.size, 0);
  win.tick(60000);
  assert.equal(win.nodes.notice.hidden, false);
  dom.hideNotice();
  assert.equal(win.nodes.notice.hidden, true);
  assert.equal(win.nodes.notice.textContent, '');
  // A later result replaces it and goes after its own time.
  dom.done('บันทึกบิล #3 เรียบร้อย');
  dom.holdNotice();
  dom.failed('ผิด');
  win.tick(8000);
  assert.equal(win.nodes.notice.hidden, true);
  assert.equal(win.nodes.status.textContent, 'ผิด');
});
