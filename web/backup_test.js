'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const POSBackup = require('./backup.js');

const PHOTO = 'data:image/jpeg;base64,' + Buffer.from([0xff, 0xd8, 1, 2, 0xff, 0xd9]).toString('base64');
const NOTICE = 'ระบบจะเก็บจุดกู้คืนเดิมล่าสุด 1 ชุด (แทนจุดกู้คืนครั้งก่อน) ในเครื่อง ' +
  'กรุณาเก็บไฟล์สำรองนอกเครื่องก่อนดำเนินการ';

function throwsMessage(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message);
}

function shop(version, extra) {
  return Object.assign({
    format: 'pellimar-pos',
    version,
    products: [{ id: 1, name: 'ชา', price: 20, active: true },
      { id: 2, name: 'กาแฟ', price: 35, active: false }],
    sales: [{ id: 5, created: '2025-03-01T14:05:09+07:00', total: 40, voided: '', reason: '',
      lines: [{ id: 1, name: 'ชา', price: 20, qty: 2 }] }],
  }, extra);
}

const text = (doc) => JSON.stringify(doc);
const v1 = shop(1);

test('the published pure rules', () => {
  assert.deepEqual(Object.keys(POSBackup).sort(),
    ['fullBackup', 'indented', 'jsonPieces', 'parseBackup', 'previewRows', 'restorePrompt']);
});

test('previewRows: the document beside the shop, as the report writes numbers', () => {
  const core = require('./core.js');
  const restored = POSBackup.parseBackup(text(shop(2, { productImages: { 1: PHOTO },
    photoMode: 'photo' })));
  const incoming = core.figures(restored.core, restored.photos.images);
  const current = core.figures(core.empty());
  current.total = '10500000000000009';
  assert.deepEqual(POSBackup.previewRows(incoming, current), [
    ['สินค้า', '2', '0'],
    ['บิลรับเงินแล้ว', '1', '0'],
    ['บิลยกเลิก', '0', '0'],
    ['วันแรก', '2025-03-01', '\u2014'],
    ['วันสุดท้าย', '2025-03-01', '\u2014'],
    ['ยอดขาย (sats)', '40', '10,500,000,000,000,009'],
    ['รูป', '1', '0'],
  ]);
});

test('parseBackup', () => {
  const cases = [
    [text(v1), { core: v1, photos: { images: {}, mode: 'compact' } }],
    [text(shop(2, { productImages: { 2: PHOTO }, photoMode: 'photo' })),
      { core: v1, photos: { images: { 2: PHOTO }, mode: 'photo' } }],
    [text(shop(2, { productImages: {}, photoMode: 'compact', extra: 1 })),
      { core: v1, photos: { images: {}, mode: 'compact' } }],
    [text(shop(1, { productImages: null })), 'Backup v1 ต้องไม่มีรูป'],
    [text(shop(1, { photoMode: '' })), 'Backup v1 ต้องไม่มีรูป'],
    [text(shop(3)), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [text(shop(2, { format: 'pellimar-pos ', productImages: {}, photoMode: 'compact' })),
      'ไฟล์ Backup ไม่ถูกต้อง'],
    [text(shop(2, { photoMode: 'compact' })), 'คลังรูปไม่ถูกต้อง'],
    [text(shop(2, { productImages: { 3: PHOTO }, photoMode: 'photo' })), 'รูปไม่มีสินค้าที่ตรงกัน'],
    [text(shop(2, { productImages: { '01': PHOTO }, photoMode: 'photo' })), 'รหัสรูปไม่ถูกต้อง'],
    [text(shop(2, { productImages: { 1: 'x' }, photoMode: 'photo' })), 'รูปใน Backup ไม่ถูกต้อง'],
    [text(shop(1, { products: null })), 'ไฟล์ Backup ไม่ถูกต้อง'],
    [text(shop(1, { sales: [{ ...v1.sales[0], total: 41 }] })), 'ยอดบิลไม่ตรง'],
  ];
  for (const [input, want] of cases) {
    if (typeof want === 'string') {
      throwsMessage(() => POSBackup.parseBackup(input), want);
    } else {
      assert.deepEqual(POSBackup.parseBackup(input), want);
    }
  }
  // Syntax errors and null keep the engine's own wording.
  assert.throws(() => POSBackup.parseBackup(''), SyntaxError);
  assert.throws(() => POSBackup.parseBackup('null'), TypeError);
});

test('indented: the text JSON.stringify gives with two spaces, photos written as they stand', () => {
  const tricky = shop(2, { productImages: { 1: PHOTO, 2: PHOTO.slice(0, -4) + 'AAA=' }, photoMode: 'photo' });
  // Texts that look like the photo map's key, inside values and deeper.
  tricky.products[0].name = '\n  "productImages": 0';
  tricky.sales[0].reason = '"productImages": {}';
  const cases = [
    v1,
    shop(2, { productImages: {}, photoMode: 'compact' }),
    shop(2, { productImages: { 2: PHOTO }, photoMode: 'photo' }),
    // The map where the server puts it, and elsewhere among the keys.
    Object.assign({ productImages: { 10: PHOTO, 9: PHOTO } }, shop(2, { photoMode: 'photo' })),
    tricky,
  ];
  for (const doc of cases) {
    assert.equal(POSBackup.indented(doc), JSON.stringify(doc, null, 2));
  }
});

test('jsonPieces: the text JSON.stringify gives, in pieces', () => {
  const odd = shop(2, { photoMode: 'photo' });
  // Photo map values the serializer must write itself: escapes, a lone
  // surrogate, values that are not texts, one it leaves out.
  odd.productImages = { 1: PHOTO, 2: 'a"b\\c\n', 3: '\u2028\ud800', 4: null, 5: { x: [1] }, 6: undefined };
  odd.products[0].name = '"productImages":{}';
  const cases = [
    v1,
    shop(2, { productImages: {}, photoMode: 'compact' }),
    shop(2, { productImages: { 2: PHOTO }, photoMode: 'photo' }),
    Object.assign({ productImages: { 10: PHOTO, 9: PHOTO } }, shop(2, { photoMode: 'photo' })),
    Object.assign(shop(2, { productImages: { 1: PHOTO } }), { skipped: undefined, after: [1] }),
    { productImages: { 1: PHOTO } },
    { productImages: [PHOTO] },
    odd,
    null,
  ];
  for (const doc of cases) {
    const pieces = POSBackup.jsonPieces(doc);
    assert.ok(pieces.every((p) => typeof p === 'string'));
    assert.equal(pieces.join(''), JSON.stringify(doc));
  }
  // A photo is a piece of its own, never copied into a longer text.
  assert.ok(POSBackup.jsonPieces(cases[2]).includes(PHOTO));
});

test('fullBackup', () => {
  const cases = [
    [{ images: {}, mode: 'compact' }, v1],
    [{ images: {}, mode: 'photo' }, { ...v1, version: 2, productImages: {}, photoMode: 'photo' }],
    [{ images: { 2: PHOTO, 9: PHOTO }, mode: 'compact' },
      { ...v1, version: 2, productImages: { 2: PHOTO }, photoMode: 'compact' }],
    [{ images: { 9: PHOTO }, mode: 'compact' }, v1],
  ];
  for (const [stored, want] of cases) {
    const got = POSBackup.fullBackup(v1, stored);
    assert.deepEqual(got, want);
    assert.deepEqual(Object.keys(got), Object.keys(want));
  }
  throwsMessage(() => POSBackup.fullBackup(v1, { images: {}, mode: 'x' }), 'คลังรูปไม่ถูกต้อง');
  throwsMessage(() => POSBackup.fullBackup(shop(2), { images: {}, mode: 'compact' }),
    'ไฟล์ Backup ไม่ถูกต้อง');
});

test('restorePrompt', () => {
  const restored = { core: v1, photos: { images: { 1: PHOTO }, mode: 'photo' } };
  const current = { products: [1, 2, 3], sales: [] };
  const cases = [
    [false, 'นำเข้าข้อมูล 2 สินค้า / 1 บิล / 1 รูป?'],
    [true, 'แทนที่ข้อมูลทั้งหมดในร้านนี้ (3 สินค้า / 0 บิล) ด้วย 2 สินค้า / 1 บิล / 1 รูป?\n' + NOTICE],
  ];
  for (const [replace, want] of cases) {
    assert.equal(POSBackup.restorePrompt(restored, current, replace), want);
  }
});
