'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const core = require('./core.js');

const MAX = 2100000000000000;
const SAFE = 9007199254740991;

function throwsMessage(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message);
}

function line(id, price, qty, name) {
  return { id, name: name === undefined ? 'P' + id : name, price, qty };
}

function sale(id, lines, extra) {
  const total = lines.reduce((t, l) => t + l.price * l.qty, 0);
  return Object.assign(
    { id, created: '2025-03-01T14:05:09+07:00', total, voided: '', reason: '', lines },
    extra);
}

function doc(products, sales) {
  return { format: 'pellimar-pos', version: 1, products, sales: sales || [] };
}

function product(id, extra) {
  return Object.assign({ id, name: 'P' + id, price: 100, active: true }, extra);
}

test('the published surface is exactly the shop rules', () => {
  assert.deepEqual(Object.keys(core).sort(), [
    'MAX', 'byCode', 'checkout', 'clean', 'codeFromKeys', 'csv', 'day', 'empty', 'figures',
    'find', 'fmt', 'keyDigit', 'nameMatches', 'olderThan', 'pick', 'range', 'saveProduct', 'searchKey', 'stamp', 'summarize',
    'total', 'typedQty', 'validate',
  ]);
  assert.equal(core.MAX, MAX);
});

test('clean', () => {
  const cases = [
    ['  Tea  ', 100, 'Tea'],
    ['\u00a0\ufeffชา\u2028', 100, 'ชา'],
    ['x'.repeat(100), 100, 'x'.repeat(100)],
    ['x'.repeat(100) + ' ', 100, Error],
    ['   ', 100, Error],
    ['', 100, Error],
    ['a\u0000b', 100, Error],
    [5, 100, Error],
    [null, 100, Error],
    ['\ud83d\ude00'.repeat(50), 100, '\ud83d\ude00'.repeat(50)],
    ['\ud83d\ude00'.repeat(50) + 'x', 100, Error],
  ];
  for (const [input, n, want] of cases) {
    if (want === Error) {
      throwsMessage(() => core.clean(input, n), 'ข้อความไม่ถูกต้อง');
    } else {
      assert.equal(core.clean(input, n), want);
    }
  }
});

test('find matches id by type and value', () => {
  const list = [{ id: 1, n: 'a' }, { id: 2, n: 'b' }, { id: 2, n: 'c' }];
  assert.equal(core.find(list, 2).n, 'b');
  assert.equal(core.find(list, '2'), null);
  assert.equal(core.find([], 1), null);
});

test('total', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => line(i + 1, 1, 1));
  const cases = [
    [[], 'ตะกร้าไม่ถูกต้อง'],
    [null, 'ตะกร้าไม่ถูกต้อง'],
    [{ length: 1, 0: line(1, 1, 1) }, 'ตะกร้าไม่ถูกต้อง'],
    [many(1001), 'ตะกร้าไม่ถูกต้อง'],
    [many(1000), 1000],
    [[line(1, 5, 2), line(1, 5, 1)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, 5, 2), null], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, '5', 2)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, 5, 0)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, 5, 10000)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, 5, 9999)], 49995],
    [[line(1, 5.5, 1)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(0, 5, 1)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(SAFE, 5, 1)], 5],
    [[line(SAFE + 1, 5, 1)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, MAX, 1)], MAX],
    [[line(1, MAX + 1, 1)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, MAX, 2)], 'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, MAX / 2, 1), line(2, MAX / 2, 1)], MAX],
    [[line(1, MAX / 2, 1), line(2, MAX / 2, 1), line(3, 1, 1)],
      'จำนวนหรือยอดเกินขอบเขต'],
    [[line(1, MAX - 1, 1), line(2, 1, 1)], MAX],
    [[line(1, MAX - 2, 1), line(2, 1, 3)], 'จำนวนหรือยอดเกินขอบเขต'],
    // With qty 9,999 the highest price is the whole part of MAX / 9,999.
    [[line(1, 210021002100, 9999)], 210021002100 * 9999],
    [[line(1, 210021002101, 9999)], 'จำนวนหรือยอดเกินขอบเขต'],
  ];
  for (const [lines, want] of cases) {
    if (typeof want === 'string') {
      throwsMessage(() => core.total(lines), want);
    } else {
      assert.equal(core.total(lines), want);
    }
  }
});

test('fmt', () => {
  const cases = [
    [0, '0'], [999, '999'], [1000, '1,000'], [1234567, '1,234,567'],
    [MAX, '2,100,000,000,000,000'], ['12345678901234567890', '12,345,678,901,234,567,890'],
    ['100000', '100,000'],
  ];
  for (const [v, want] of cases) {
    assert.equal(core.fmt(v), want);
  }
});

test('range and the day rule', () => {
  const good = [['2024-02-29', '2024-02-29'], ['2024-01-31', '2024-02-01'],
    ['1000-01-01', '9999-12-31'], ['2025-03-01', '2025-03-02']];
  for (const [a, b] of good) {
    assert.equal(core.range(a, b), undefined);
  }
  const badDays = ['2023-02-29', '2024-13-01', '0999-12-31', '0099-01-01', '2024-01-00',
    '2024-04-31', '2024-1-01', '2024-01-01 ', '２０２４-01-01', 20240101, undefined];
  for (const bad of badDays) {
    throwsMessage(() => core.range(bad, '9999-12-31'), 'ช่วงวันที่ไม่ถูกต้อง');
    throwsMessage(() => core.range('1000-01-01', bad), 'ช่วงวันที่ไม่ถูกต้อง');
  }
  throwsMessage(() => core.range('2024-01-02', '2024-01-01'), 'ช่วงวันที่ไม่ถูกต้อง');
});

test('day and stamp in the local zone of the device', () => {
  const script = `
    const core = require(${JSON.stringify(path.join(__dirname, 'core.js'))});
    const at = (ms) => new Date(ms);
    console.log(JSON.stringify([
      core.stamp(at(Date.UTC(2025, 2, 1, 7, 5, 9))),
      core.day(at(Date.UTC(2025, 2, 1, 17, 0, 0))),
      core.stamp(at(Date.UTC(2024, 0, 1, 2, 3, 4))),
      core.stamp(at(Date.UTC(2024, 6, 1, 2, 3, 4))),
      core.stamp().length,
    ]));`;
  const run = (tz) => JSON.parse(execFileSync(process.execPath, ['-e', script],
    { env: Object.assign({}, process.env, { TZ: tz }) }).toString());
  const cases = [
    ['UTC', ['2025-03-01T07:05:09+00:00', '2025-03-01', '2024-01-01T02:03:04+00:00',
      '2024-07-01T02:03:04+00:00', 25]],
    ['Asia/Bangkok', ['2025-03-01T14:05:09+07:00', '2025-03-02', '2024-01-01T09:03:04+07:00',
      '2024-07-01T09:03:04+07:00', 25]],
    ['America/St_Johns', ['2025-03-01T03:35:09-03:30', '2025-03-01',
      '2023-12-31T22:33:04-03:30', '2024-06-30T23:33:04-02:30', 25]],
    ['Asia/Kathmandu', ['2025-03-01T12:50:09+05:45', '2025-03-01', '2024-01-01T07:48:04+05:45',
      '2024-07-01T07:48:04+05:45', 25]],
  ];
  for (const [tz, want] of cases) {
    assert.deepEqual(run(tz), want, tz);
  }
});

test('validate normalises a document and drops unknown keys', () => {
  const input = {
    extra: 1,
    sales: [Object.assign(sale(4, [{ qty: 2, price: 50, name: ' old name ', id: 2, x: 1 }]),
      { more: true }),
    sale(9, [line(1, 100, 1)], { voided: '2025-03-02T10:00:00Z', reason: ' wrong item ' })],
    products: [{ active: true, price: 100, name: '  Tea ', id: 1, photo: 'x' },
      { id: 2, name: 'Coffee', price: 70, active: false }],
    version: 1,
    format: 'pellimar-pos',
    productImages: {},
  };
  const snapshot = JSON.stringify(input);
  const out = core.validate(input);
  assert.equal(JSON.stringify(input), snapshot);
  assert.equal(JSON.stringify(out), JSON.stringify({
    format: 'pellimar-pos',
    version: 1,
    products: [{ id: 1, name: 'Tea', price: 100, active: true },
      { id: 2, name: 'Coffee', price: 70, active: false }],
    sales: [
      { id: 4, created: '2025-03-01T14:05:09+07:00', total: 100, voided: '', reason: '',
        lines: [{ id: 2, name: 'old name', price: 50, qty: 2 }] },
      { id: 9, created: '2025-03-01T14:05:09+07:00', total: 100,
        voided: '2025-03-02T10:00:00Z', reason: 'wrong item',
        lines: [{ id: 1, name: 'P1', price: 100, qty: 1 }] },
    ],
  }));
  assert.deepEqual(core.validate(core.empty()), core.empty());
  assert.notEqual(core.empty(), core.empty());
});

test('validate refuses bad documents with the first failing message', () => {
  const ok = () => doc([product(1), product(2, { active: false })], [sale(1, [line(2, 100, 1)])]);
  const withSale = (fields) => {
    const d = ok();
    Object.assign(d.sales[0], fields);
    return d;
  };
  const withProduct = (fields) => {
    const d = ok();
    Object.assign(d.products[0], fields);
    return d;
  };
  const cases = [
    [null, 'ไฟล์ Backup ไม่ถูกต้อง'],
    [[], 'ไฟล์ Backup ไม่ถูกต้อง'],
    [Object.assign(ok(), { version: '1' }), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [Object.assign(ok(), { version: 2 }), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [Object.assign(ok(), { format: 'pellimar-pos ' }), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [Object.assign(ok(), { products: null }), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [Object.assign(ok(), { sales: {} }), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [doc([null]), 'ข้อมูลสินค้าไม่ถูกต้อง'],
    [withProduct({ id: 0 }), 'ข้อมูลสินค้าไม่ถูกต้อง'],
    [withProduct({ id: SAFE + 1 }), 'ข้อมูลสินค้าไม่ถูกต้อง'],
    [withProduct({ id: 2 }), 'ข้อมูลสินค้าไม่ถูกต้อง'],
    [withProduct({ price: MAX + 1 }), 'ข้อมูลสินค้าไม่ถูกต้อง'],
    [withProduct({ active: 1 }), 'ข้อมูลสินค้าไม่ถูกต้อง'],
    [withProduct({ name: ' ' }), 'ข้อความไม่ถูกต้อง'],
    [withProduct({ name: 'ก'.repeat(101) }), 'ข้อความไม่ถูกต้อง'],
    [withSale({ id: 0 }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [Object.assign(ok(), { sales: [sale(1, [line(1, 100, 1)]), sale(1, [line(1, 100, 1)])] }),
      'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ created: '2025-03-01T14:05:09.5+07:00' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ created: '2023-02-29T10:00:00Z' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ created: '2025-03-01T25:00:00Z' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ created: '2025-03-01t10:00:00Z' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ created: '2025-03-01T10:00:00+0700' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ voided: undefined }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ reason: ' ' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ voided: '2025-03-02T10:00:00Z', reason: ' \n ' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ voided: '2025-03-02T10:00:00Z', reason: 'x'.repeat(501) }),
      'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ voided: 'yesterday', reason: 'x' }), 'ข้อมูลบิลไม่ถูกต้อง'],
    [withSale({ total: 101 }), 'ยอดบิลไม่ตรง'],
    [withSale({ total: '100' }), 'ยอดบิลไม่ตรง'],
    [withSale({ lines: [] }), 'ตะกร้าไม่ถูกต้อง'],
    [withSale({ lines: [line(1, 50, 1), line(1, 50, 1)] }), 'จำนวนหรือยอดเกินขอบเขต'],
    [withSale({ lines: [line(3, 100, 1)] }), 'ไม่พบสินค้าในประวัติ'],
    [withSale({ lines: [line(1, 100, 1, '')] }), 'ข้อความไม่ถูกต้อง'],
    [withSale({ voided: '2025-03-02T10:00:00Z', reason: 'a\u0000' }), 'ข้อความไม่ถูกต้อง'],
    // A bad product is reported before a bad bill.
    [Object.assign(withSale({ id: 0 }), { products: [product(1, { price: 0 })] }),
      'ข้อมูลสินค้าไม่ถูกต้อง'],
  ];
  for (const [input, message] of cases) {
    throwsMessage(() => core.validate(input), message);
  }
  const accepted = [
    withSale({ created: '2024-02-29T23:59:59Z' }),
    withSale({ created: '2024-02-29T23:59:59+07:00' }),
    withSale({ created: '2024-02-29T23:59:59-03:30' }),
    withSale({ voided: '2025-03-02T10:00:00+07:00', reason: 'x'.repeat(500) }),
    withSale({ lines: [line(2, 1, 1, 'renamed since'), line(1, 99, 1)] }),
    doc([product(SAFE, { price: MAX })], [sale(SAFE, [line(SAFE, MAX, 1)])]),
  ];
  for (const input of accepted) {
    assert.equal(core.validate(input).sales.length, input.sales.length);
  }
});

test('saveProduct adds and edits only after every check', () => {
  const d = core.empty();
  core.saveProduct(d, { id: 0, name: ' Tea ', price: 100, active: false });
  assert.deepEqual(d.products, [{ id: 1, name: 'Tea', price: 100, active: true }]);

  const gaps = doc([product(3), product(7, { active: false })]);
  core.saveProduct(gaps, { id: 0, name: 'New', price: 5 });
  core.saveProduct(gaps, { id: 7, name: 'Renamed', price: 9, active: true });
  assert.deepEqual(gaps.products.map((p) => [p.id, p.name, p.price, p.active]),
    [[3, 'P3', 100, true], [7, 'Renamed', 9, false], [8, 'New', 5, true]]);

  const cases = [
    [{ id: 0, name: '', price: 5 }, 'ข้อความไม่ถูกต้อง'],
    [{ id: 0, name: 'x', price: '5' }, 'ราคาไม่ถูกต้อง'],
    [{ id: 0, name: 'x', price: MAX + 1 }, 'ราคาไม่ถูกต้อง'],
    [{ id: 0, name: 'x', price: 0 }, 'ราคาไม่ถูกต้อง'],
    [{ id: 99, name: 'x', price: 5 }, 'ไม่พบสินค้า'],
    [{ id: '3', name: 'x', price: 5 }, 'ไม่พบสินค้า'],
    [null, 'ข้อความไม่ถูกต้อง'],
  ];
  for (const [p, message] of cases) {
    const before = JSON.stringify(gaps);
    throwsMessage(() => core.saveProduct(gaps, p), message);
    assert.equal(JSON.stringify(gaps), before);
  }

  const full = doc([product(SAFE)]);
  throwsMessage(() => core.saveProduct(full, { id: 0, name: 'x', price: 1 }), 'ID เกินขอบเขต');
  assert.equal(full.products.length, 1);
});

test('checkout records a copy of the cart and refuses a changed product', () => {
  const d = doc([product(1, { price: 30 }), product(2, { price: 5 })],
    [sale(6, [line(1, 30, 1)])]);
  const cart = [line(2, 5, 3), line(1, 30, 1)];
  const when = new Date(Date.UTC(2025, 2, 1, 7, 5, 9));
  assert.deepEqual(core.checkout(d, cart, when), { id: 7 });
  cart[0].qty = 9;
  cart.push(line(3, 1, 1));
  const recorded = d.sales[1];
  assert.deepEqual(recorded, {
    id: 7, created: core.stamp(when), total: 45, voided: '', reason: '',
    lines: [line(2, 5, 3), line(1, 30, 1)],
  });
  assert.equal(Object.keys(recorded).join(), 'id,created,total,voided,reason,lines');
  assert.doesNotThrow(() => core.validate(d));
  assert.ok(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/.test(
    d.sales[core.checkout(d, [line(1, 30, 1)]).id - 6].created));

  const changes = [
    ['switched off', (p) => { p.active = false; }],
    ['renamed', (p) => { p.name = 'Other'; }],
    ['repriced', (p) => { p.price = 31; }],
    ['removed', (p, shop) => { shop.products.splice(0, 1); }],
  ];
  for (const [what, change] of changes) {
    const shop = doc([product(1, { price: 30 }), product(2, { price: 5 })]);
    change(shop.products[0], shop);
    const before = JSON.stringify(shop);
    throwsMessage(() => core.checkout(shop, [line(2, 5, 1), line(1, 30, 1, 'P1')]),
      'สินค้าเปลี่ยนแปลง กรุณาเลือกใหม่');
    assert.equal(JSON.stringify(shop), before, what);
  }
  throwsMessage(() => core.checkout(doc([product(1)]), []), 'ตะกร้าไม่ถูกต้อง');
  throwsMessage(() => core.checkout(doc([product(1)], [sale(SAFE, [line(1, 100, 1)])]),
    [line(1, 100, 1)]), 'ID เกินขอบเขต');
});

test('summarize', () => {
  const voided = { voided: '2025-03-02T10:00:00Z', reason: 'x' };
  assert.deepEqual(core.summarize([sale(1, [line(1, 5, 1)], voided)]),
    { total: '0', qty: '0', count: 0, groups: [] });
  assert.deepEqual(core.summarize([]), { total: '0', qty: '0', count: 0, groups: [] });

  const s = core.summarize([
    sale(1, [line(1, 10, 2, 'Tea'), line(2, 5, 1, 'Cake')]),
    sale(2, [line(1, 10, 1, 'Tea (large)')]),
    sale(3, [line(3, 5, 1, 'Tea'), line(2, 5, 1, 'Cake')]),
    sale(4, [line(1, 1000, 1, 'Tea')], voided),
    sale(5, [line(4, 10, 1, 'Bun')]),
  ]);
  assert.deepEqual(s, {
    total: '55', qty: '7', count: 4,
    groups: [
      { name: 'Tea', qty: '2', total: '20' },
      { name: 'Cake', qty: '2', total: '10' },
      { name: 'Tea (large)', qty: '1', total: '10' },
      { name: 'Bun', qty: '1', total: '10' },
      { name: 'Tea', qty: '1', total: '5' },
    ],
  });

  // Five bills of MAX pass 2^53; every digit must survive.
  const big = Array.from({ length: 5 }, (_, i) => sale(i + 1, [line(1, MAX / 2, 2, 'Gold')]));
  big.push(sale(6, [line(2, 9, 1, 'Small')]));
  assert.deepEqual(core.summarize(big), {
    total: '10500000000000009', qty: '11', count: 6,
    groups: [{ name: 'Gold', qty: '10', total: '10500000000000000' },
      { name: 'Small', qty: '1', total: '9' }],
  });
  // Amounts of equal length compare as text, longer first.
  const order = core.summarize([sale(1, [line(1, 99, 1), line(2, 100, 1), line(3, 101, 1)])]);
  assert.deepEqual(order.groups.map((g) => g.total), ['101', '100', '99']);
});

test('summarize: an id under names in turn, back and forth, a group for each pair', () => {
  const s = core.summarize([
    sale(1, [line(1, 10, 1, 'Tea'), line(1, 12, 1, 'Tea (large)'), line(1, 10, 2, 'Tea')]),
    sale(2, [line(2, 3, 1, 'Tea'), line(1, 12, 1, 'Tea (large)'), line(1, 10, 1, 'Tea')]),
    sale(3, [line(1, 12, 1, 'Tea (large)'), line(2, 3, 1, 'Tea'), line(1, 1, 1, 'toString')]),
    sale(4, [line(1, 1, 1, '__proto__'), line(1, 1, 1, 'toString')]),
  ]);
  assert.deepEqual(s.groups, [
    { name: 'Tea', qty: '4', total: '40' },
    { name: 'Tea (large)', qty: '3', total: '36' },
    { name: 'Tea', qty: '2', total: '6' },
    { name: 'toString', qty: '2', total: '2' },
    { name: '__proto__', qty: '1', total: '1' },
  ]);
  assert.equal(s.qty, '12');
});

test('figures: what a document holds, counted in one pass', () => {
  const voided = { voided: '2025-03-09T10:00:00Z', reason: 'x' };
  const at = (created) => ({ created });
  const cases = [
    {
      name: 'an empty shop',
      doc: doc([], []),
      want: { products: 0, paid: 0, voided: 0, first: '', last: '', total: '0', photos: 0,
        newest: null },
    },
    {
      name: 'paid and voided bills; days as written in the stamps, in any order',
      doc: doc([product(1), product(2), product(3)], [
        sale(1, [line(1, 10, 2)], at('2025-03-05T23:30:00+07:00')),
        sale(2, [line(2, 1000, 1)], Object.assign(at('2025-01-02T08:00:00+07:00'), voided)),
        sale(3, [line(1, 10, 1), line(2, 5, 3)], at('2025-02-01T00:10:00+07:00')),
        // Written in UTC on the 5th, but the 6th in Bangkok: the day of the
        // stamp counts, the time decides which bill is newest.
        sale(4, [line(3, 7, 1)], at('2025-03-05T17:00:00Z')),
      ]),
      images: { 1: 'a', 3: 'b' },
      want: { products: 3, paid: 3, voided: 1, first: '2025-01-02', last: '2025-03-05',
        total: '52', photos: 2, newest: Date.parse('2025-03-05T17:00:00Z') },
    },
    {
      name: 'a paid total past 2^53 keeps every digit',
      doc: doc([product(1), product(2)], [
        ...Array.from({ length: 5 }, (_, i) => sale(i + 1, [line(1, MAX / 2, 2)])),
        sale(6, [line(2, 9, 1)]),
      ]),
      images: {},
      want: { products: 2, paid: 6, voided: 0, first: '2025-03-01', last: '2025-03-01',
        total: '10500000000000009', photos: 0, newest: Date.parse('2025-03-01T14:05:09+07:00') },
    },
  ];
  for (const c of cases) {
    assert.deepEqual(core.figures(c.doc, c.images), c.want, c.name);
    // The total is the report's own.
    assert.equal(core.figures(c.doc, c.images).total, core.summarize(c.doc.sales).total, c.name);
  }
  // A photo map's inherited members are not photos.
  assert.equal(core.figures(doc([]), Object.create({ 9: 'x' })).photos, 0);
});

test('olderThan: the newest bills decide', () => {
  const f = (created) => core.figures(doc([product(1)],
    created.map((c, i) => sale(i + 1, [line(1, 1, 1)], { created: c }))));
  const cases = [
    ['older newest bill', ['2025-01-01T10:00:00+07:00'], ['2025-01-01T10:00:01+07:00'], true],
    ['same newest bill', ['2025-01-01T10:00:00+07:00'], ['2025-01-01T03:00:00Z'], false],
    ['newer newest bill', ['2025-01-02T00:00:00+07:00', '2024-01-01T00:00:00Z'],
      ['2025-01-01T23:59:59+07:00'], false],
    // 10:00 in Bangkok is earlier than 09:00 in London the same day.
    ['times in other zones', ['2025-01-01T10:00:00+07:00'], ['2025-01-01T09:00:00Z'], true],
    ['an older bill among newer ones does not count',
      ['2020-01-01T00:00:00Z', '2025-06-01T00:00:00Z'], ['2025-05-01T00:00:00Z'], false],
    ['a document without bills', [], ['2025-01-01T00:00:00Z'], false],
    ['a shop without bills', ['2025-01-01T00:00:00Z'], [], false],
  ];
  for (const [name, incoming, current, want] of cases) {
    assert.equal(core.olderThan(f(incoming), f(current)), want, name);
  }
});

test('csv', () => {
  const header = '"sale_id","datetime","status","product","unit_sats","qty","line_sats","void_reason"';
  assert.equal(core.csv([]), '\ufeff' + header);
  const text = core.csv([
    sale(1, [line(1, 10, 2, '=1+1'), line(2, 3, 1, ' -x')]),
    sale(2, [line(3, 5, 1, 'say "hi"')], { voided: '2025-03-02T10:00:00Z', reason: '@home, sorry' }),
    sale(3, [line(4, 1, 1, '\tTab'), line(5, 1, 1, '+1'), line(6, 1, 1, 'a-b')]),
  ]);
  assert.equal(text, '\ufeff' + [
    header,
    '"1","2025-03-01T14:05:09+07:00","PAID_MANUAL","\'=1+1","10","2","20",""',
    '"1","2025-03-01T14:05:09+07:00","PAID_MANUAL","\' -x","3","1","3",""',
    '"2","2025-03-01T14:05:09+07:00","VOID","say ""hi""","5","1","5","\'@home, sorry"',
    '"3","2025-03-01T14:05:09+07:00","PAID_MANUAL","\'\tTab","1","1","1",""',
    '"3","2025-03-01T14:05:09+07:00","PAID_MANUAL","\'+1","1","1","1",""',
    '"3","2025-03-01T14:05:09+07:00","PAID_MANUAL","a-b","1","1","1",""',
  ].join('\r\n'));
});

test('csv: a name seen again, white space of every kind before a sign, numbers', () => {
  const rows = core.csv([
    sale(7, [line(1, 10, 2, '=SUM(A1)'), line(2, -4, 3, '__proto__')]),
    sale(8, [line(1, 10, 1, '=SUM(A1)'), line(3, 2.5, 1, '\u00a0=x'), line(4, 1, 1, '\u3000@y'),
      line(5, 1, 1, '\u2028-z'), line(6, 1, 1, '\u00a0plain'), line(7, 0, 1, 'toString')]),
  ]).split('\r\n').slice(1).map((r) => r.split('","').slice(3, 7).join('|'));
  assert.deepEqual(rows, [
    '\'=SUM(A1)|10|2|20',
    '__proto__|\'-4|3|\'-12',
    '\'=SUM(A1)|10|1|10',
    '\'\u00a0=x|2.5|1|2.5',
    '\'\u3000@y|1|1|1',
    '\'\u2028-z|1|1|1',
    '\u00a0plain|1|1|1',
    'toString|0|1|0',
  ]);
});

test('nameMatches: Latin letters either case, Thai as typed, outer spaces dropped', () => {
  const cases = [
    ['Latte', 'lat', true],
    ['latte', 'LAT', true],
    ['Iced Latte', ' ed l ', true],
    ['ชาไทย', 'ไทย', true],
    ['ชาไทย', 'ชา', true],
    ['ชาไทย', 'กาแฟ', false],
    ['กาแฟเย็น', '  เย็น  ', true],
    ['Café', 'CAFÉ', false],
    ['Tea', 'tea ', true],
    ['Tea', 'te a', false],
    ['ขนมปัง', 'ขนมปั', true],
    ['ABC', '', true],
  ];
  for (const [name, query, want] of cases) {
    assert.equal(core.nameMatches(name, query), want, name + ' / ' + query);
  }
});

test('keyDigit and codeFromKeys read the physical digit keys under any layout', () => {
  const keys = [
    ['1', 'Digit1', '1'],
    ['ๅ', 'Digit1', '1'],
    ['/', 'Digit2', '2'],
    ['-', 'Digit3', '3'],
    ['ภ', 'Digit4', '4'],
    ['ถ', 'Digit5', '5'],
    ['ุ', 'Digit6', '6'],
    ['ึ', 'Digit7', '7'],
    ['ค', 'Digit8', '8'],
    ['ต', 'Digit9', '9'],
    ['จ', 'Digit0', '0'],
    ['7', 'Numpad7', '7'],
    ['End', 'Numpad1', '1'],
    ['5', '', '5'],
    ['ก', 'KeyD', ''],
    ['a', 'KeyA', ''],
    ['Enter', 'NumpadEnter', ''],
    ['Shift', 'ShiftLeft', ''],
    [undefined, undefined, ''],
    ['12', 'Digit1x', ''],
  ];
  for (const [key, code, want] of keys) {
    assert.equal(core.keyDigit(key, code), want, key + ' ' + code);
  }
  const thai = 'ๅ/-ภถุึคตจ'.split('').map((key, i) => ({ key, code: 'Digit' + ((i + 1) % 10) }));
  const runs = [
    [thai, '1234567890'],
    [[{ key: '4', code: 'Digit4' }, { key: '2', code: 'Numpad2' }], '42'],
    [[{ key: 'ภ', code: 'Digit4' }, { key: 'ก', code: 'KeyD' }], ''],
    [[], ''],
  ];
  for (const [run, want] of runs) {
    assert.equal(core.codeFromKeys(run), want);
  }
});

test('pick: what Enter in the search box adds', () => {
  const list = [
    product(1, { name: 'ชาไทย' }),
    product(2, { name: 'ชาเขียว' }),
    product(12, { name: 'Latte' }),
    product(7, { name: 'Cocoa 12' }),
    product(30, { name: 'กาแฟดำ', active: false }),
    product(45, { name: 'น้ำเปล่า' }),
  ];
  const cases = [
    ['ไทย', '', 1],
    ['  latte ', '', 12],
    ['ชา', '', 'พบสินค้าหลายรายการ พิมพ์ชื่อให้ละเอียดขึ้น'],
    ['12', '', 12],
    ['7', '', 7],
    ['007', '', 'ไม่พบสินค้ารหัส 007'],
    ['30', '', 'ไม่พบสินค้ารหัส 30'],
    ['999', '', 'ไม่พบสินค้ารหัส 999'],
    ['กาแฟ', '', 'ไม่พบสินค้า'],
    ['', '', ''],
    ['   ', '', ''],
    ['ภถ', '45', 45],
    ['ๅ/', '12', 12],
    ['ๅ', '1', 1],
    ['ต', '9', 'ไม่พบสินค้ารหัส 9'],
    ['ชาไ', '1', 1],
  ];
  for (const [query, keyed, want] of cases) {
    const got = core.pick(list, query, keyed);
    if (typeof want === 'number') {
      assert.equal(got.product && got.product.id, want, query);
    } else {
      assert.deepEqual(got, { message: want }, query);
    }
  }
});

test('typedQty takes whole numbers 1 to 9,999 only', () => {
  for (const [text, want] of [['1', 1], [' 25 ', 25], ['9999', 9999], ['0012', 12]]) {
    assert.equal(core.typedQty(text), want);
  }
  for (const text of ['0', '10000', '', ' ', '-1', '1.5', '1e3', '๕', 'abc', '12a']) {
    throwsMessage(() => core.typedQty(text), 'จำนวนเกินขอบเขต');
  }
});
