'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const core = require('./core.js');
const receipts = require('./receipt.js');

const MAX = 2100000000000000;

function sale(id, created, lines, extra) {
  const total = lines.reduce((t, l) => t + l.price * l.qty, 0);
  return Object.assign({ id, created, total, voided: '', reason: '', lines }, extra);
}

function throwsMessage(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message);
}

test('a stamp in Thai form is the wall-clock time written in it', () => {
  const cases = [
    ['2026-12-16T13:05:09+07:00', 'Asia/Bangkok'],
    ['2026-01-06T03:05:09+07:00', 'Asia/Bangkok'],
    ['2025-03-01T23:59:59+00:00', 'UTC'],
    ['2024-02-29T00:00:00-05:00', 'America/New_York'],
    ['1999-12-31T12:00:00Z', 'UTC'],
  ];
  for (const [stamp, zone] of cases) {
    // The same text the browser gives for that moment in the stamp's zone.
    assert.equal(receipts.thaiTime(stamp),
      new Date(stamp).toLocaleString('th-TH', { timeZone: zone }), stamp);
  }
  assert.equal(receipts.thaiTime('2026-12-16T13:05:09+07:00'), '16/12/2569 13:05:09');
  assert.equal(receipts.thaiDay('2026-01-06'), '6/1/2569');
  assert.equal(receipts.clock('2026-01-06T03:05:09+07:00'), '03:05');
  assert.equal(receipts.thaiTime('not a stamp'), 'not a stamp');
});

test('settings are kept within their limits and refused past them', () => {
  const good = {
    paper: '80', shop: '  ร้านกาแฟ  ', header: ['สาขา 1', '', 'โทร 02'], footer: 'ขอบคุณ', rate: '3,500.5',
  };
  assert.deepEqual(receipts.checkSettings(good), {
    paper: '80', shop: 'ร้านกาแฟ', header: ['สาขา 1', '', 'โทร 02'], footer: 'ขอบคุณ', rate: '3,500.5',
  });
  const base = receipts.defaults();
  const refused = [
    [{ paper: '57' }, 'ขนาดกระดาษไม่ถูกต้อง'],
    [{ shop: 'ก'.repeat(41) }, 'ชื่อร้านยาวเกิน 40 ตัวอักษร'],
    [{ header: ['', 'x'.repeat(49)] }, 'หัวใบเสร็จบรรทัด 2 ยาวเกิน 48 ตัวอักษร'],
    [{ header: ['a', 'b', 'c', 'd'] }, 'หัวใบเสร็จได้ไม่เกิน 3 บรรทัด'],
    [{ footer: 'y'.repeat(49) }, 'ท้ายใบเสร็จยาวเกิน 48 ตัวอักษร'],
    [{ footer: 'a\u0007b' }, 'ท้ายใบเสร็จมีอักขระที่ใช้ไม่ได้'],
  ];
  for (const [change, message] of refused) {
    throwsMessage(() => receipts.checkSettings(Object.assign({}, base, change)), message);
  }
  // At the limits exactly, kept.
  assert.equal(receipts.checkSettings(Object.assign({}, base, { shop: 'ก'.repeat(40) })).shop.length, 40);
  for (const rate of ['0', '-1', '1.234', 'abc', '1e3', '100000000.01']) {
    assert.throws(() => receipts.checkSettings(Object.assign({}, base, { rate })), /อัตราอ้างอิง/, rate);
  }
  // Stored text that is damaged or foreign reads as the defaults.
  for (const stored of [null, '', '{', '{"paper":"A3"}', '[]']) {
    assert.deepEqual(receipts.readSettings(stored), base, String(stored));
  }
  assert.deepEqual(receipts.readSettings(JSON.stringify(good)), receipts.checkSettings(good));
});

test('the baht reference is exact to the satang, past 2^53 sats', () => {
  const cases = [
    // [sats, rate typed, baht]
    [1000000, '3500.50', '3,500.50'],
    [1234567, '123.45', '152.41'],
    [1, '0.01', '0.00'],
    [50000000, '0.01', '0.50'],
    [150000, '3', '0.45'],
    ['10500000000000000', '3500', '36,750,000,000,000.00'],
    [999999, '100000000', '99,999,900.00'],
    [5, '1000', '0.01'],
    [4, '1000', '0.00'],
  ];
  for (const [sats, rate, baht] of cases) {
    assert.equal(receipts.baht(sats, receipts.rateOf(rate)), baht, sats + ' at ' + rate);
  }
  assert.equal(receipts.rateOf(''), 0);
  assert.equal(receipts.baht(1000, 0), '');
  assert.equal(receipts.bahtNote(2000000, { rate: '3,500' }), '≈ 7,000.00 บาท (อ้างอิง)');
  assert.equal(receipts.bahtNote(2000000, { rate: '' }), '');
});

test('a receipt holds the settings, the bill and its lines, and marks a voided bill', () => {
  const settings = receipts.checkSettings({
    paper: '58', shop: 'ร้านป้าแดง', header: ['ตลาดเช้า', '', ''], footer: 'ขอบคุณค่ะ', rate: '',
  });
  const bill = sale(41, '2026-12-16T13:05:09+07:00', [
    { id: 1, name: 'กาแฟเย็น', price: 1234, qty: 1 },
    { id: 2, name: 'ชาไทย', price: 45, qty: 2 },
  ]);
  assert.equal(receipts.sheetText(receipts.receipt(bill, settings)), [
    'ร้านป้าแดง', 'ตลาดเช้า', 'บิล #41', '16/12/2569 13:05:09', '----',
    'กาแฟเย็น', '1 × 1,234 | 1,234', 'ชาไทย', '2 × 45 | 90', '----',
    'รวม | 1,324 sats', 'ชำระแล้ว • ตรวจสอบใน Wallet', 'ขอบคุณค่ะ',
  ].join('\n'));

  const voided = Object.assign({}, bill, { voided: '2026-12-16T13:20:00+07:00', reason: 'ลูกค้าขอคืน' });
  const text = receipts.sheetText(receipts.receipt(voided, receipts.defaults()));
  assert.equal(text, [
    'ยกเลิกแล้ว', 'เหตุผล: ลูกค้าขอคืน', 'บิล #41', '16/12/2569 13:05:09', '----',
    'กาแฟเย็น', '1 × 1,234 | 1,234', 'ชาไทย', '2 × 45 | 90', '----',
    'รวม | 1,324 sats', 'ชำระแล้ว • ตรวจสอบใน Wallet', 'ยกเลิกแล้ว',
  ].join('\n'));

  const withRate = receipts.receipt(bill, Object.assign({}, settings, { rate: '3500' }));
  assert.deepEqual(withRate.find((r) => r.cls === 'baht'),
    { cls: 'baht', left: 'อัตราอ้างอิง 3500 บาท / 1,000,000 sats', right: '≈ 4.63 บาท (อ้างอิง)' });
});

test('the close sums exactly past 2^53 and lists first, last and voided bills', () => {
  const big = (id, at) => sale(id, '2026-12-16T' + at + '+07:00',
    [{ id: 1, name: 'ทอง', price: MAX, qty: 1 }]);
  const sales = [
    big(7, '18:00:00'),
    sale(6, '2026-12-16T17:00:00+07:00', [{ id: 2, name: 'น้ำ', price: 10, qty: 3 }],
      { voided: '2026-12-16T17:01:00+07:00', reason: 'กดซ้ำ' }),
    big(5, '16:00:00'), big(4, '15:00:00'), big(3, '14:00:00'),
    sale(2, '2026-12-16T09:30:00+07:00', [{ id: 2, name: 'น้ำ', price: 10, qty: 2 }]),
  ];
  const summary = core.summarize(sales);
  const f = receipts.closeFigures(sales, summary);
  assert.deepEqual(f.first, { id: 2, created: '2026-12-16T09:30:00+07:00' });
  assert.deepEqual(f.last, { id: 7, created: '2026-12-16T18:00:00+07:00' });
  assert.equal(f.count, 5);
  assert.equal(f.total, (BigInt(MAX) * 4n + 20n).toString());
  assert.equal(f.qty, '6');
  assert.deepEqual(f.voided, [{ id: 6, created: '2026-12-16T17:00:00+07:00', reason: 'กดซ้ำ',
    total: 30, pieces: 3 }]);

  const text = receipts.sheetText(receipts.close('2026-12-16', '2026-12-16', sales, summary,
    '2026-12-16T21:00:05+07:00', receipts.defaults()));
  assert.equal(text, [
    'สรุปยอดขาย', 'วันที่ 16/12/2569', '----',
    'บิลแรก | #2 · 16/12/2569 09:30:00', 'บิลสุดท้าย | #7 · 16/12/2569 18:00:00',
    'จำนวนบิล | 5', 'บิลยกเลิก | 1', 'จำนวนชิ้น | 6', 'ยอดขาย | 8,400,000,000,000,020 sats', '----',
    'ยอดขายแยกสินค้า', 'ทอง', '4 ชิ้น | 8,400,000,000,000,000', 'น้ำ', '2 ชิ้น | 20', '----',
    'บิลที่ยกเลิก', '#6 · 16/12/2569 17:00:00 | 30', 'เหตุผล: กดซ้ำ', '----',
    'พิมพ์เมื่อ 16/12/2569 21:00:05',
  ].join('\n'));

  const none = receipts.sheetText(receipts.close('2026-12-01', '2026-12-16', [], core.summarize([]),
    '2026-12-16T21:00:05+07:00'));
  assert.match(none, /^สรุปยอดขาย\nวันที่ 1\/12\/2569 – 16\/12\/2569\n----\nบิลแรก \| —\nบิลสุดท้าย \| —\nจำนวนบิล \| 0/);
});

test('a bill of the same amount within ten minutes before is found', () => {
  const at = (id, time, total, extra) => Object.assign(
    { id, created: '2026-12-16T' + time + '+07:00', total, voided: '', reason: '', lines: [] }, extra);
  const cases = [
    // [bills, new bill's id, found]
    [[at(42, '10:13:00', 500), at(41, '10:10:00', 500)], 42, { id: 41, minutes: 3 }],
    [[at(42, '10:20:00', 500), at(41, '10:10:00', 500)], 42, { id: 41, minutes: 10 }],
    [[at(42, '10:20:01', 500), at(41, '10:10:00', 500)], 42, null],
    [[at(42, '10:21:00', 500), at(41, '10:10:00', 500)], 42, null],
    [[at(42, '10:10:30', 500), at(41, '10:10:00', 500)], 42, { id: 41, minutes: 0 }],
    [[at(42, '10:13:00', 500), at(41, '10:10:00', 501)], 42, null],
    [[at(42, '10:13:00', 500), at(41, '10:10:00', 500, { voided: '2026-12-16T10:11:00+07:00', reason: 'x' })], 42, null],
    // The latest of several is named.
    [[at(43, '10:15:00', 500), at(42, '10:12:00', 500), at(41, '10:10:00', 500)], 43, { id: 42, minutes: 3 }],
    // Across midnight, and across stamps written in other zones.
    [[at(9, '00:04:00', 70), { id: 8, created: '2026-12-15T23:58:00+07:00', total: 70, voided: '', reason: '', lines: [] }], 9, { id: 8, minutes: 6 }],
    [[at(9, '10:05:00', 70), { id: 8, created: '2026-12-16T03:00:00Z', total: 70, voided: '', reason: '', lines: [] }], 9, { id: 8, minutes: 5 }],
    // A bill not in the list, or one recorded later, finds nothing.
    [[at(41, '10:10:00', 500)], 42, null],
    [[at(42, '10:10:00', 500), at(41, '10:12:00', 500)], 42, null],
  ];
  for (const [bills, id, found] of cases) {
    assert.deepEqual(receipts.findDuplicate(bills, id), found, JSON.stringify(bills) + ' ' + id);
  }
  assert.equal(receipts.duplicateText({ id: 41, minutes: 3 }),
    'ยอดเท่ากับบิล #41 เมื่อ 3 นาทีก่อน — ตรวจใน Wallet ว่ามีเงินเข้า 2 ครั้ง');
  assert.equal(receipts.duplicateText({ id: 41, minutes: 0 }),
    'ยอดเท่ากับบิล #41 เมื่อไม่ถึง 1 นาทีก่อน — ตรวจใน Wallet ว่ามีเงินเข้า 2 ครั้ง');
});

test('bills in wallet order: newest first by their stamps', () => {
  const bills = [
    { id: 3, created: '2026-12-16T09:00:00+07:00', total: 1500, voided: '', reason: '', lines: [] },
    { id: 5, created: '2026-12-16T11:30:00+07:00', total: 20, voided: 'x', reason: 'y', lines: [] },
    { id: 4, created: '2026-12-16T11:30:00+07:00', total: 1234567, voided: '', reason: '', lines: [] },
  ];
  assert.deepEqual(receipts.walletRows(bills).map((r) => [r.id, r.time, r.amount, r.voided]), [
    [5, '11:30', '20', true], [4, '11:30', '1,234,567', false], [3, '09:00', '1,500', false],
  ]);
});
