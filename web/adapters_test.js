'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const core = require('./core.js');
const adapters = require('./adapters.js');

const KEY = 'pellimar-pos-universal-v1';
const DESK_KEY = 'ab'.repeat(32);

function throwsMessage(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message);
}

// The localStorage interface over a Map; setItem refuses while `full` is set,
// as a browser does when its quota is used up.
function memoryStore(initial) {
  const items = new Map(Object.entries(initial || {}));
  return {
    items,
    full: false,
    getItem(k) { return items.has(k) ? items.get(k) : null; },
    setItem(k, v) {
      if (this.full) {
        throw new Error('QuotaExceededError');
      }
      items.set(k, String(v));
    },
    removeItem(k) { items.delete(k); },
  };
}

function storeWith(doc) {
  return memoryStore({ [KEY]: JSON.stringify(doc) });
}

function shop(products, sales) {
  return { format: 'pellimar-pos', version: 1, products, sales: sales || [] };
}

function saleAt(id, created, extra) {
  return Object.assign({ id, created, total: 10, voided: '', reason: '',
    lines: [{ id: 1, name: 'Tea', price: 10, qty: 1 }] }, extra);
}

const TEA = { id: 1, name: 'Tea', price: 10, active: true };

test('the page script assembled from both units publishes exactly two globals', () => {
  const source = ['core.js', 'adapters.js']
    .map((f) => fs.readFileSync(path.join(__dirname, f), 'utf8')).join('\n');
  const sandbox = { localStorage: memoryStore() };
  vm.createContext(sandbox);
  vm.runInContext(source + '\nvar shown = POSAdapters.browser(localStorage).request("products");',
    sandbox);
  assert.deepEqual(Object.keys(sandbox).sort(), ['POSAdapters', 'POSCore', 'localStorage', 'shown']);
  assert.equal(sandbox.shown.length, 0);
});

test('browser: fresh storage answers empty and stores nothing until a change', () => {
  const store = memoryStore();
  const api = adapters.browser(store);
  assert.equal(api.kind, 'browser');
  assert.deepEqual(api.request('products'), []);
  assert.deepEqual(api.request('backup-json'), core.empty());
  assert.deepEqual(api.request('report?from=2025-01-01&to=2025-12-31'), []);
  assert.equal(store.items.size, 0);

  assert.deepEqual(api.request('product', { id: 0, name: ' Tea ', price: 10, active: true }),
    { ok: true });
  assert.equal(store.getItem(KEY), JSON.stringify(shop([TEA])));
  assert.deepEqual(api.request('sale', [{ id: 1, name: 'Tea', price: 10, qty: 2 }]), { id: 1 });
  assert.deepEqual(api.request('sale', [{ id: 1, name: 'Tea', price: 10, qty: 1 }]), { id: 2 });
  const stored = JSON.parse(store.getItem(KEY));
  assert.deepEqual(stored.sales.map((s) => [s.id, s.total]), [[1, 20], [2, 10]]);
  assert.deepEqual(api.request('report?from=' + core.day() + '&to=' + core.day())
    .map((s) => s.id), [2, 1]);
});

test('browser: the probe surfaces a refusing storage', () => {
  const store = memoryStore();
  store.full = true;
  throwsMessage(() => adapters.browser(store), 'QuotaExceededError');
  const ok = memoryStore();
  adapters.browser(ok);
  assert.equal(ok.items.size, 0);
});

test('browser: a damaged stored document makes every request fail', () => {
  const damaged = [
    '{',
    '',
    'null',
    JSON.stringify(Object.assign(shop([TEA]), { version: 2 })),
    JSON.stringify(shop([Object.assign({}, TEA, { price: 0 })])),
  ];
  const paths = [['products'], ['backup-json'], ['report?from=2025-01-01&to=2025-01-02'],
    ['product', { id: 0, name: 'x', price: 1, active: true }], ['toggle', { id: 1 }],
    ['restore-json', shop([])], ['photos']];
  for (const text of damaged) {
    const store = memoryStore({ [KEY]: text });
    const api = adapters.browser(store);
    for (const [p, payload] of paths) {
      assert.throws(() => api.request(p, payload), Error, `${text} ${p}`);
    }
    assert.equal(store.getItem(KEY), text);
  }
});

test('browser: report path and day membership', () => {
  const voided = { voided: '2025-03-02T09:00:00Z', reason: 'mistake' };
  const api = adapters.browser(storeWith(shop([TEA], [
    saleAt(1, '2025-03-01T23:59:00+07:00'),
    saleAt(2, '2025-03-02T00:00:01+07:00'),
    saleAt(5, '2025-03-01T00:30:00+07:00'),
    saleAt(3, '2025-03-01T12:00:00Z', voided),
    saleAt(4, '2025-02-28T23:59:59-05:00'),
  ])));
  const ids = (p) => api.request(p).map((s) => s.id);
  assert.deepEqual(ids('report?from=2025-03-01&to=2025-03-01'), [5, 3, 1]);
  assert.deepEqual(ids('report?from=2025-02-28&to=2025-03-02'), [5, 4, 3, 2, 1]);
  assert.deepEqual(ids('report?from=2025-03-03&to=2025-03-09'), []);
  const refused = [
    'report?to=2025-03-01&from=2025-03-01',
    'report?from=2025-03-01&to=2025-03-01&x=1',
    'report?x=1&from=2025-03-01&to=2025-03-01',
    'report?from=2025-03-01&to=2025-03-01 ',
    'report?from=&to=2025-03-01',
    'report?from=2025/03/01&to=2025-03-01',
    'report?from=2025-03-02&to=2025-03-01',
    'report?from=2025-02-30&to=2025-03-01',
    'report?from=20250301&to=20250302',
  ];
  for (const p of refused) {
    throwsMessage(() => api.request(p), 'ช่วงวันที่ไม่ถูกต้อง');
  }
  throwsMessage(() => api.request('report'), 'ไม่รองรับคำสั่ง');
});

test('browser: restore only into an empty store, stored normalised', () => {
  const offOnly = storeWith(shop([Object.assign({}, TEA, { active: false })]));
  const before = offOnly.getItem(KEY);
  throwsMessage(() => adapters.browser(offOnly).request('restore-json', shop([])),
    'Restore ต้องใช้ฐานข้อมูลว่าง');
  assert.equal(offOnly.getItem(KEY), before);

  const fresh = memoryStore();
  const api = adapters.browser(fresh);
  const v2 = Object.assign(shop([TEA]), { version: 2, productImages: {}, photoMode: 'compact' });
  throwsMessage(() => api.request('restore-json', v2), 'ไฟล์ Backup ไม่ถูกต้อง');
  throwsMessage(() => api.request('restore-json'), 'ไฟล์ Backup ไม่ถูกต้อง');
  assert.equal(fresh.items.size, 0);

  const incoming = shop([{ id: 4, name: '  Tea  ', price: 10, active: false, color: 'red' }],
    [saleAt(7, '2025-03-01T10:00:00+07:00', { lines: [{ id: 4, name: ' Tea', price: 10, qty: 1, x: 1 }] })]);
  incoming.note = 'extra';
  // A document written as JSON already is read as the same document.
  const text = JSON.stringify(incoming);
  assert.deepEqual(api.request('restore-json',
    adapters.written([text.slice(0, 9), text.slice(9, 40), text.slice(40)])), { ok: true });
  assert.equal(fresh.getItem(KEY), JSON.stringify(shop(
    [{ id: 4, name: 'Tea', price: 10, active: false }],
    [saleAt(7, '2025-03-01T10:00:00+07:00', { lines: [{ id: 4, name: 'Tea', price: 10, qty: 1 }] })])));
  throwsMessage(() => api.request('restore-json', incoming), 'Restore ต้องใช้ฐานข้อมูลว่าง');
});

test('browser: toggle, void and unsupported operations', () => {
  const store = storeWith(shop([TEA, { id: 2, name: 'Cake', price: 5, active: true }],
    [saleAt(1, '2025-03-01T10:00:00+07:00')]));
  const api = adapters.browser(store);
  assert.deepEqual(api.request('toggle', { id: 2 }), { ok: true });
  assert.deepEqual(api.request('products').map((p) => p.active), [true, false]);
  api.request('toggle', { id: 2 });
  assert.deepEqual(api.request('products').map((p) => p.active), [true, true]);

  const refusals = [
    ['toggle', { id: 3 }, 'ไม่พบสินค้า'],
    ['toggle', { id: '1' }, 'ไม่พบสินค้า'],
    ['toggle', null, 'ไม่พบสินค้า'],
    ['product', { id: 9, name: 'x', price: 1, active: true }, 'ไม่พบสินค้า'],
    ['product', { id: 0, name: 'x', price: 0, active: true }, 'ราคาไม่ถูกต้อง'],
    ['sale', [{ id: 1, name: 'Tea', price: 9, qty: 1 }], 'สินค้าเปลี่ยนแปลง กรุณาเลือกใหม่'],
    ['sale', [], 'ตะกร้าไม่ถูกต้อง'],
    ['void', { id: 1, reason: '   ' }, 'ข้อความไม่ถูกต้อง'],
    ['void', { id: 1, reason: 'x'.repeat(501) }, 'ข้อความไม่ถูกต้อง'],
    ['void', { id: 2, reason: 'x' }, 'ไม่พบรายการหรือยกเลิกแล้ว'],
    ['void', null, 'ไม่พบรายการหรือยกเลิกแล้ว'],
    ...['replace-json', 'recovery', 'photos', 'photo', 'photo-mode', 'stop', 'csv', 'backup',
      'Products', 'products/'].map((p) => [p, {}, 'ไม่รองรับคำสั่ง']),
  ];
  const before = store.getItem(KEY);
  for (const [p, payload, message] of refusals) {
    throwsMessage(() => api.request(p, payload), message);
    assert.equal(store.getItem(KEY), before, p);
  }

  assert.deepEqual(api.request('void', { id: 1, reason: ' wrong item ' }), { ok: true });
  const voided = api.request('backup-json').sales[0];
  assert.equal(voided.reason, 'wrong item');
  assert.match(voided.voided, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);
  throwsMessage(() => api.request('void', { id: 1, reason: 'again' }), 'ไม่พบรายการหรือยกเลิกแล้ว');
  assert.equal(api.request('backup-json').sales[0].reason, 'wrong item');
});

test('browser: a failed write leaves the stored document as it was', () => {
  const store = storeWith(shop([TEA], [saleAt(1, '2025-03-01T10:00:00+07:00')]));
  const api = adapters.browser(store);
  const before = store.getItem(KEY);
  store.full = true;
  const changes = [
    ['product', { id: 0, name: 'Cake', price: 5, active: true }],
    ['product', { id: 1, name: 'Tea', price: 11, active: true }],
    ['toggle', { id: 1 }],
    ['sale', [{ id: 1, name: 'Tea', price: 10, qty: 1 }]],
    ['void', { id: 1, reason: 'x' }],
    ['restore-json', shop([])],
  ];
  for (const [p, payload] of changes) {
    assert.throws(() => api.request(p, payload), p === 'restore-json' ? /ฐานข้อมูลว่าง/ : /Quota/);
    assert.equal(store.getItem(KEY), before, p);
  }
  store.full = false;
  assert.deepEqual(api.request('sale', [{ id: 1, name: 'Tea', price: 10, qty: 1 }]), { id: 2 });
});

// A stand-in for the browser's XMLHttpRequest: records what the adapter sets
// and answers synchronous sends with the queued reply.
function fakeXHR() {
  const sent = [];
  const state = { reply: { status: 200, text: '{}' } };
  class XHR {
    constructor() {
      this.headers = {};
      sent.push(this);
    }
    open(method, url, async) { Object.assign(this, { method, url, async }); }
    setRequestHeader(k, v) { this.headers[k] = v; }
    send(body) {
      this.body = body;
      if (this.async) {
        return;
      }
      if (state.reply.error) {
        throw state.reply.error;
      }
      this.status = state.reply.status;
      this.responseText = state.reply.text;
    }
  }
  return { XHR, sent, state };
}

function withGlobals(globals, fn) {
  const saved = {};
  for (const k of Object.keys(globals)) {
    saved[k] = Object.getOwnPropertyDescriptor(globalThis, k);
    globalThis[k] = globals[k];
  }
  try {
    fn();
  } finally {
    for (const k of Object.keys(globals)) {
      if (saved[k]) {
        Object.defineProperty(globalThis, k, saved[k]);
      } else {
        delete globalThis[k];
      }
    }
  }
}

test('browser: a Backup JSON reminder once a day when the last is over 7 days old or never', () => {
  const LAST = KEY + '-last-backup-json';
  const REMINDED = KEY + '-backup-reminded';
  const NEVER = 'ยังไม่เคยสำรอง JSON • กด Backup JSON ในหน้า 03 รายงาน แล้วเก็บไฟล์ไว้นอกเบราว์เซอร์';
  const ago = (n) => 'สำรอง JSON ครั้งล่าสุดเมื่อ ' + n +
    ' วันก่อน • กด Backup JSON ในหน้า 03 รายงาน แล้วเก็บไฟล์ไว้นอกเบราว์เซอร์';
  const now = new Date(2025, 5, 20, 9, 30);
  const before = (days, hours) => String(now.getTime() - (days * 24 + (hours || 0)) * 3600000);
  const cases = [
    ['never made, a shop with products', { [KEY]: JSON.stringify(shop([TEA])) }, NEVER],
    ['never made, an empty shop', {}, ''],
    ['never made, an empty stored shop', { [KEY]: JSON.stringify(shop([])) }, ''],
    ['a damaged stored shop', { [KEY]: '{' }, ''],
    ['made 7 days ago to the minute', { [KEY]: JSON.stringify(shop([TEA])), [LAST]: before(7) }, ''],
    ['made 3 days ago', { [KEY]: JSON.stringify(shop([TEA])), [LAST]: before(3) }, ''],
    ['made 7 days and an hour ago', { [KEY]: JSON.stringify(shop([TEA])), [LAST]: before(7, 1) },
      ago(7)],
    ['made 40 days ago', { [KEY]: JSON.stringify(shop([TEA])), [LAST]: before(40) }, ago(40)],
    ['a note that is no time', { [KEY]: JSON.stringify(shop([TEA])), [LAST]: 'x' }, NEVER],
    ['reminded today already', { [KEY]: JSON.stringify(shop([TEA])), [REMINDED]: core.day(now) },
      ''],
    ['reminded yesterday', { [KEY]: JSON.stringify(shop([TEA])),
      [REMINDED]: core.day(new Date(2025, 5, 19, 23, 59)) }, NEVER],
  ];
  for (const [name, items, want] of cases) {
    const store = memoryStore(items);
    const api = adapters.browser(store);
    assert.equal(api.reminder(now), want, name);
    assert.equal(store.getItem(REMINDED), want ? core.day(now) : (items[REMINDED] || null), name);
    if (want) {
      // Once a day: a reminder given is not given again the same day.
      assert.equal(api.reminder(new Date(2025, 5, 20, 23, 59)), '', name + ', again');
    }
  }
  // Seven days old in the morning, past seven by the evening: reminded then.
  const turning = adapters.browser(memoryStore({ [KEY]: JSON.stringify(shop([TEA])),
    [LAST]: before(7) }));
  assert.equal(turning.reminder(now), '');
  assert.equal(turning.reminder(new Date(2025, 5, 20, 23, 59)), ago(7));

  // A Backup JSON made stops the reminders for seven days; the shop's
  // document is not touched by the note.
  const store = storeWith(shop([TEA]));
  const api = adapters.browser(store);
  api.backupMade(now);
  assert.equal(store.getItem(LAST), String(now.getTime()));
  assert.equal(store.getItem(KEY), JSON.stringify(shop([TEA])));
  assert.equal(api.reminder(new Date(2025, 5, 27, 9, 30)), '');
  assert.equal(api.reminder(new Date(2025, 5, 28, 9, 30)), ago(8));
  // A full store loses the note, never the sale or the panel.
  store.full = true;
  api.backupMade(new Date(2025, 5, 29));
  assert.equal(store.getItem(LAST), String(now.getTime()));
  assert.equal(api.reminder(new Date(2025, 5, 30, 9, 30)), ago(10));
});

test('askToKeep: the browser\'s answer to persistent storage, in the shop\'s words', async () => {
  const KEPT = 'เบราว์เซอร์จะเก็บข้อมูลไว้ถาวร';
  const MAY_CLEAR = 'เบราว์เซอร์อาจลบข้อมูลเมื่อพื้นที่เต็ม — สำรอง JSON เป็นประจำ';
  const cases = [
    ['granted', { storage: { persist: () => Promise.resolve(true) } }, KEPT],
    ['refused', { storage: { persist: () => Promise.resolve(false) } }, MAY_CLEAR],
    ['failed', { storage: { persist: () => Promise.reject(new Error('no')) } }, MAY_CLEAR],
    ['thrown', { storage: { persist: () => { throw new Error('no'); } } }, MAY_CLEAR],
    ['no promise', { storage: { persist: () => true } }, MAY_CLEAR],
    ['no persist', { storage: {} }, MAY_CLEAR],
    ['no storage manager', {}, MAY_CLEAR],
  ];
  for (const [name, nav, want] of cases) {
    const shown = [];
    await new Promise((resolve) => {
      adapters.askToKeep(nav, (text) => {
        shown.push(text);
        resolve();
      });
    });
    // Answers come once.
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(shown, [want], name);
  }
});

test('desktop: requests carry the key and JSON bodies; answers map to messages', () => {
  const fake = fakeXHR();
  withGlobals({ XMLHttpRequest: fake.XHR }, () => {
    const api = adapters.desktop(DESK_KEY);
    assert.equal(api.kind, 'desktop');
    const product = { id: 0, name: 'Tea', price: 10, active: true };
    const cases = [
      ['products', undefined, 200, '[{"id":1}]\n', [{ id: 1 }]],
      ['report?from=2025-03-01&to=2025-03-02', undefined, 200, '[]\n', []],
      ['product', product, 200, '{"ok":true}\n', { ok: true }],
      ['stop', {}, 200, '{"ok":true}\n', { ok: true }],
      ['sale', [{ id: 1, name: 'Tea', price: 10, qty: 1 }], 200, '{"id":7}\n', { id: 7 }],
      ['products', undefined, 403, 'Unauthorized\n', Error('ไม่สามารถติดต่อโปรแกรมในเครื่อง')],
      ['products', undefined, 403, 'Invalid host\n', Error('ไม่สามารถติดต่อโปรแกรมในเครื่อง')],
      ['products', undefined, 200, '', Error('ไม่สามารถติดต่อโปรแกรมในเครื่อง')],
      ['product', product, 400, '{"error":"ราคาไม่ถูกต้อง"}\n', Error('ราคาไม่ถูกต้อง')],
      ['product', product, 400, '{}', Error('เกิดข้อผิดพลาด')],
      ['product', product, 500, 'null', Error('เกิดข้อผิดพลาด')],
      ['product', product, 400, '{"error":5}', Error('เกิดข้อผิดพลาด')],
    ];
    for (const [p, payload, status, text, want] of cases) {
      fake.state.reply = { status, text };
      const label = `${p} ${status} ${text}`;
      if (want instanceof Error) {
        throwsMessage(() => api.request(p, payload), want.message);
      } else {
        assert.deepEqual(api.request(p, payload), want, label);
      }
      const x = fake.sent[fake.sent.length - 1];
      assert.equal(x.url, '/api/' + p, label);
      assert.equal(x.async, false, label);
      if (payload === undefined) {
        assert.equal(x.method, 'GET', label);
        assert.deepEqual(x.headers, { 'X-POS-Key': DESK_KEY }, label);
        assert.equal(x.body, undefined, label);
      } else {
        assert.equal(x.method, 'POST', label);
        assert.deepEqual(x.headers,
          { 'X-POS-Key': DESK_KEY, 'Content-Type': 'application/json' }, label);
        assert.equal(x.body, JSON.stringify(payload), label);
      }
    }
    fake.state.reply = { error: new Error('NetworkError: Failed to execute send') };
    throwsMessage(() => api.request('products'), 'NetworkError: Failed to execute send');
  });
});

test('desktop: a body of over a mebibyte goes as a Blob of the same text', async () => {
  const fake = fakeXHR();
  const sent = [];
  withGlobals({ XMLHttpRequest: fake.XHR }, () => {
    const api = adapters.desktop(DESK_KEY);
    fake.state.reply = { status: 200, text: '{"ok":true}' };
    // One-byte and Thai texts of either side of the size; a Thai character
    // is one character of the limit and three bytes on the wire.
    for (const [name, fill, n] of [['ascii', 'a', 1048576 - 11], ['ascii', 'a', 1048576 - 10],
      ['thai', 'ก', 1048576 - 10]]) {
      const payload = { name: fill.repeat(n) };
      assert.deepEqual(api.request('product', payload), { ok: true });
      sent.push([name, JSON.stringify(payload), fake.sent[fake.sent.length - 1]]);
    }
    // A payload written already goes as its pieces joined, by the same rule.
    for (const n of [1048576 - 11, 1048576 - 10]) {
      const pieces = ['{"name":', '"' + 'a'.repeat(n) + '"', '}'];
      api.request('product', adapters.written(pieces));
      sent.push(['written', pieces.join(''), fake.sent[fake.sent.length - 1]]);
    }
  });
  let blobs = 0;
  for (const [name, text, x] of sent) {
    const label = name + ' ' + text.length;
    assert.equal(x.headers['Content-Type'], 'application/json', label);
    if (text.length <= 1048576) {
      assert.equal(x.body, text, label);
    } else {
      assert.ok(x.body instanceof Blob, label);
      assert.equal(await x.body.text(), text, label);
      assert.equal(x.body.size, Buffer.byteLength(text), label);
      blobs++;
    }
  }
  assert.equal(blobs, 3);
});

test('desktop: a reader given for an answer reads successful answers only', () => {
  const fake = fakeXHR();
  withGlobals({ XMLHttpRequest: fake.XHR }, () => {
    const api = adapters.desktop(DESK_KEY);
    const seen = [];
    const read = (text) => {
      seen.push(text);
      if (text === 'bad') {
        throw new SyntaxError('not JSON');
      }
      return { read: text };
    };
    const cases = [
      [200, '{"images":{},"mode":"photo"}', { read: '{"images":{},"mode":"photo"}' }, 1],
      [200, 'bad', Error('ไม่สามารถติดต่อโปรแกรมในเครื่อง'), 1],
      [400, '{"error":"เกิน 500 รูป"}', Error('เกิน 500 รูป'), 0],
      [403, 'Unauthorized\n', Error('ไม่สามารถติดต่อโปรแกรมในเครื่อง'), 0],
    ];
    for (const [status, text, want, reads] of cases) {
      fake.state.reply = { status, text };
      seen.length = 0;
      if (want instanceof Error) {
        throwsMessage(() => api.request('photos', undefined, read), want.message);
      } else {
        assert.deepEqual(api.request('photos', undefined, read), want);
      }
      assert.equal(seen.length, reads, text);
      const x = fake.sent[fake.sent.length - 1];
      assert.equal(x.method, 'GET');
      assert.equal(x.body, undefined);
    }
  });
});

test('desktop: backup downloads the database copy asynchronously', () => {
  const fake = fakeXHR();
  const alerts = [];
  const downloads = [];
  let refuse = null;
  const globals = {
    XMLHttpRequest: fake.XHR,
    alert: (m) => alerts.push(m),
    POSDownload: (blob, name) => {
      if (refuse) {
        throw new Error(refuse);
      }
      downloads.push([blob, name]);
    },
  };
  withGlobals(globals, () => {
    const api = adapters.desktop(DESK_KEY);
    const start = () => {
      assert.equal(api.backup(), undefined);
      const x = fake.sent[fake.sent.length - 1];
      assert.deepEqual([x.method, x.url, x.async, x.responseType, x.headers],
        ['GET', '/api/backup', true, 'blob', { 'X-POS-Key': DESK_KEY }]);
      return x;
    };
    const blob = { size: 3 };
    let x = start();
    assert.equal(downloads.length + alerts.length, 0);
    Object.assign(x, { status: 200, response: blob });
    x.onload();
    assert.deepEqual(downloads, [[blob, 'Pellimar-backup-' + core.day() + '.sqlite3']]);
    assert.deepEqual(alerts, []);

    x = start();
    Object.assign(x, { status: 403, response: null });
    x.onload();
    x = start();
    x.onerror();
    x = start();
    x.ontimeout();
    assert.deepEqual(alerts, ['Backup ไม่สำเร็จ', 'Backup ไม่สำเร็จ', 'Backup ไม่สำเร็จ']);

    refuse = 'no download';
    x = start();
    Object.assign(x, { status: 200, response: blob });
    x.onload();
    assert.deepEqual(alerts.slice(3), ['no download']);
    assert.equal(downloads.length, 1);
  });
});

test('desktop: a snapshot downloads by its name, encoded, under that name', () => {
  const fake = fakeXHR();
  const alerts = [];
  const downloads = [];
  const globals = {
    XMLHttpRequest: fake.XHR,
    alert: (m) => alerts.push(m),
    POSDownload: (blob, name) => downloads.push([blob, name]),
  };
  withGlobals(globals, () => {
    const api = adapters.desktop(DESK_KEY);
    const ended = [];
    const name = 'sats-pos-20261216-071500.sqlite3';
    for (const [n, url] of [[name, '/api/snapshot?name=' + name],
      ['../a b&c', '/api/snapshot?name=..%2Fa%20b%26c']]) {
      api.snapshot(n, () => ended.push(n));
      const x = fake.sent[fake.sent.length - 1];
      assert.deepEqual([x.method, x.url, x.async, x.responseType, x.headers],
        ['GET', url, true, 'blob', { 'X-POS-Key': DESK_KEY }]);
      Object.assign(x, { status: n === name ? 200 : 404, response: { size: 1 } });
      x.onload();
    }
    assert.deepEqual(ended, [name, '../a b&c']);
    assert.deepEqual(downloads, [[{ size: 1 }, name]]);
    assert.deepEqual(alerts, ['ดาวน์โหลดไม่สำเร็จ']);
  });
});
