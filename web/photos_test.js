'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const POSPhotos = require('./photos.js');

const PREFIX = 'data:image/jpeg;base64,';

// A photo text of n bytes that starts and ends as a JPEG does.
function jpegData(n, head = [0xff, 0xd8], tail = [0xff, 0xd9]) {
  const bytes = Buffer.alloc(n, 0x41);
  bytes.set(head, 0);
  bytes.set(tail, n - tail.length);
  return PREFIX + bytes.toString('base64');
}

function throwsMessage(fn, message) {
  assert.throws(fn, (e) => e instanceof Error && e.message === message);
}

const SHAPE_BAD = 'รูปใน Backup ไม่ถูกต้อง';
const JPEG_BAD = 'รูป JPEG ไม่ถูกต้อง';

test('the published pure rules', () => {
  assert.deepEqual(Object.keys(POSPhotos).sort(),
    ['checkPhotoState', 'imageShape', 'readPhotoText', 'sameJson']);
});

test('imageShape', () => {
  const ok = jpegData(100);
  const cases = [
    [ok, ok],
    [jpegData(4), jpegData(4)],
    [jpegData(81920), jpegData(81920)],
    [jpegData(81921), JPEG_BAD],
    [jpegData(81923), SHAPE_BAD],
    [jpegData(3, [0xff], [0xd9]), JPEG_BAD],
    [jpegData(100, [0xff, 0xd9]), JPEG_BAD],
    [jpegData(100, [0xff, 0xd8], [0xff, 0xd8]), JPEG_BAD],
    [ok.replace('jpeg', 'png'), SHAPE_BAD],
    [PREFIX, SHAPE_BAD],
    [ok + '===', SHAPE_BAD],
    [ok.slice(0, 30) + '-' + ok.slice(31), SHAPE_BAD],
    [' ' + ok, SHAPE_BAD],
    [null, SHAPE_BAD],
    [42, SHAPE_BAD],
    [{}, SHAPE_BAD],
  ];
  for (const [input, want] of cases) {
    if (want === SHAPE_BAD || want === JPEG_BAD) {
      throwsMessage(() => POSPhotos.imageShape(input), want);
    } else {
      assert.equal(POSPhotos.imageShape(input), want);
    }
  }
  // A length that base64 does not allow fails with the decoder's own error.
  assert.throws(() => POSPhotos.imageShape(PREFIX + '/9j/2'), (e) =>
    e.message !== SHAPE_BAD && e.message !== JPEG_BAD);
});

test('checkPhotoState', () => {
  const photo = jpegData(50);
  const many = {};
  for (let i = 1; i <= 501; i++) many[i] = photo;
  const five = Object.fromEntries(Object.entries(many).slice(0, 500));
  const STATE_BAD = 'คลังรูปไม่ถูกต้อง';
  const ID_BAD = 'รหัสรูปไม่ถูกต้อง';
  const cases = [
    [{ images: {}, mode: 'compact' }, true],
    [{ images: { 7: photo }, mode: 'photo' }, true],
    [{ images: five, mode: 'photo' }, true],
    [{ images: many, mode: 'photo' }, STATE_BAD],
    [null, STATE_BAD],
    [undefined, STATE_BAD],
    [{ mode: 'compact' }, STATE_BAD],
    [{ images: [], mode: 'compact' }, STATE_BAD],
    [{ images: 'x', mode: 'compact' }, STATE_BAD],
    [{ images: {}, mode: 'Photo' }, STATE_BAD],
    [{ images: {}, mode: '' }, STATE_BAD],
    [{ images: { 0: photo }, mode: 'compact' }, ID_BAD],
    [{ images: { '07': photo }, mode: 'compact' }, ID_BAD],
    [{ images: { '+7': photo }, mode: 'compact' }, ID_BAD],
    [{ images: { 9007199254740991: photo }, mode: 'compact' }, true],
    [{ images: { 9007199254740992: photo }, mode: 'compact' }, ID_BAD],
    [{ images: { 7: 'data:image/jpeg;base64,' }, mode: 'compact' }, SHAPE_BAD],
  ];
  for (const [input, want] of cases) {
    if (want === true) {
      assert.equal(POSPhotos.checkPhotoState(input), input);
    } else {
      throwsMessage(() => POSPhotos.checkPhotoState(input), want);
    }
  }
});

test('checkPhotoState trusts only the photos it is told have passed', () => {
  const photo = jpegData(50);
  const bad = PREFIX + 'not a photo';
  const cases = [
    // value, known, outcome
    [{ images: { 7: bad }, mode: 'photo' }, { 7: bad }, true],
    [{ images: { 7: bad }, mode: 'photo' }, undefined, SHAPE_BAD],
    [{ images: { 7: bad }, mode: 'photo' }, { 8: bad }, SHAPE_BAD],
    [{ images: { 7: bad }, mode: 'photo' }, { 7: photo }, SHAPE_BAD],
    [{ images: { 7: photo, 8: bad }, mode: 'photo' }, { 7: photo }, SHAPE_BAD],
    [{ images: { '07': photo }, mode: 'photo' }, { '07': photo }, 'รหัสรูปไม่ถูกต้อง'],
    [{ images: { 7: {} }, mode: 'photo' }, { 7: photo }, SHAPE_BAD],
    [{ images: { 7: photo }, mode: 'Photo' }, { 7: photo }, 'คลังรูปไม่ถูกต้อง'],
    [{ images: { 7: bad }, mode: 'photo' }, Object.create({ 7: bad }), SHAPE_BAD],
  ];
  for (const [value, known, want] of cases) {
    if (want === true) {
      assert.equal(POSPhotos.checkPhotoState(value, known), value);
    } else {
      throwsMessage(() => POSPhotos.checkPhotoState(value, known), want);
    }
  }
});

test('readPhotoText reads as JSON.parse does and gives known photos back as held', () => {
  const a = jpegData(300);
  const b = jpegData(301);
  const c = jpegData(302);
  const known = { 1: a, 2: b, 7: 'data:image/jpeg;base64,QUJD' };
  const texts = [
    JSON.stringify({ images: { 1: a, 2: b }, mode: 'photo' }),
    JSON.stringify({ images: { 1: a, 2: c, 3: a }, mode: 'compact' }),
    JSON.stringify({ mode: 'photo', images: { 2: b } }),
    JSON.stringify({ images: {}, mode: 'compact' }),
    JSON.stringify({ images: { 1: a } }),
    JSON.stringify({ mode: 'photo' }),
    ' \n{ "images" : { "1" : ' + JSON.stringify(a) + ' ,\t"2":' + JSON.stringify(b) +
      ' } ,\r\n "mode" : "photo" } \n',
    // Escapes, in a value, a key and the mode.
    '{"images":{"1":"' + a.replace('/', '\\/') + '","\\u0032":"x\\"y\\\\"},"mode":"ph\\u006fto"}',
    // A known photo that is only the start of the value, and one that
    // continues past it.
    '{"images":{"1":"' + a + 'AAAA","7":"data:image/jpeg;base64,QUJ"},"mode":"photo"}',
    // A repeated id: the last value stands, at the first place.
    '{"images":{"2":"one","1":' + JSON.stringify(a) + ',"2":' + JSON.stringify(b) + '},"mode":"photo"}',
    // Forms left to JSON.parse whole.
    '{"images":{"1":5},"mode":"photo"}',
    '{"images":[],"mode":"photo"}',
    '{"images":{},"mode":null}',
    '{"images":{},"mode":"photo","other":1}',
    '{"images":{},"images":{"1":"x"},"mode":"photo"}',
    '{"images":{"__proto__":"x"},"mode":"photo"}',
    '{}',
    'null',
    '[1]',
    '"text"',
    // Not JSON at all.
    '',
    '{"images":{"1":' + JSON.stringify(a) + '},"mode":"photo"',
    '{"images":{"1":' + JSON.stringify(a) + '},"mode":"photo"}x',
    '{"images":{"1":"' + a + '},"mode":"photo"}',
    '{"images":{"1":"a\u0001b"},"mode":"photo"}',
    '{"images":{"1":"a\\qb"},"mode":"photo"}',
    '{"images":{"1":' + JSON.stringify(a) + ',},"mode":"photo"}',
    "{'images':{},'mode':'photo'}",
  ];
  for (const text of texts) {
    let want;
    try {
      want = { value: JSON.parse(text) };
    } catch (e) {
      want = { error: e.constructor };
    }
    for (const k of [undefined, {}, known]) {
      let got;
      try {
        got = { value: POSPhotos.readPhotoText(text, k) };
      } catch (e) {
        got = { error: e.constructor };
      }
      assert.deepEqual(got, want, text.slice(0, 80));
      if (got.value && typeof got.value === 'object') {
        // The same members in the same order, down to the photos' places.
        assert.equal(JSON.stringify(got.value), JSON.stringify(want.value), text.slice(0, 80));
        assert.equal(Object.getPrototypeOf(got.value), Object.getPrototypeOf(want.value));
        if (got.value.images) {
          assert.equal(Object.getPrototypeOf(got.value.images),
            Object.getPrototypeOf(want.value.images));
          assert.deepEqual(Object.keys(got.value.images), Object.keys(want.value.images));
        }
      }
    }
  }
  // A photo equal to the known one is the known text itself (no copy);
  // a different one is a text of its own.
  const held = { 1: a, 2: b };
  const read = POSPhotos.readPhotoText(JSON.stringify({ images: { 1: a, 2: c }, mode: 'photo' }), held);
  assert.ok(read.images[1] === held[1]);
  assert.equal(read.images[2], c);
});

test('sameJson is equality of JSON texts', () => {
  const values = [
    { images: {}, mode: 'compact' },
    { images: {}, mode: 'photo' },
    { mode: 'compact', images: {} },
    { images: { 1: 'a', 2: 'b' }, mode: 'compact' },
    { images: { 1: 'a', 2: 'c' }, mode: 'compact' },
    { images: { 1: 'a' }, mode: 'compact' },
    { images: { 1: 'a', 2: 'b', 3: 'c' }, mode: 'compact' },
    { a: [1, 2], b: null },
    { a: [1, 2], b: {} },
    { a: [2, 1], b: null },
    { a: { 0: 1, 1: 2 }, b: null },
    [],
    {},
    null,
    'x',
    1,
  ];
  for (const a of values) {
    for (const b of values) {
      const copy = JSON.parse(JSON.stringify(b));
      assert.equal(POSPhotos.sameJson(a, copy), JSON.stringify(a) === JSON.stringify(b),
        JSON.stringify(a) + ' vs ' + JSON.stringify(b));
    }
  }
});

// The photo rule written out plainly: the anchored form, then the whole text
// decoded. imageShape must agree with it on every text, errors included.
function referenceShape(data) {
  if (typeof data !== 'string' || data.length > 109251 ||
      !/^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/.test(data)) {
    throw new Error(SHAPE_BAD);
  }
  const bytes = atob(data.slice(PREFIX.length));
  const n = bytes.length;
  if (n > 81920 || n < 4 || bytes.charCodeAt(0) !== 0xff || bytes.charCodeAt(1) !== 0xd8 ||
      bytes.charCodeAt(n - 2) !== 0xff || bytes.charCodeAt(n - 1) !== 0xd9) {
    throw new Error(JPEG_BAD);
  }
  return data;
}

function outcome(fn, data) {
  try {
    return 'ok ' + fn(data).length;
  } catch (e) {
    return (e instanceof Error ? e.constructor.name : typeof e) + ' ' + e.message;
  }
}

test('imageShape agrees with the rule as written, on many texts', () => {
  let seed = 7;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const texts = [];
  for (let len = 0; len <= 40; len++) {
    for (let k = 0; k < 30; k++) {
      const bytes = Buffer.alloc(len);
      for (let i = 0; i < len; i++) bytes[i] = rnd(256);
      if (len >= 2 && k % 2 === 0) bytes.set([0xff, 0xd8], 0);
      if (len >= 4 && k % 3 !== 2) bytes.set([0xff, 0xd9], len - 2);
      let body = bytes.toString('base64');
      switch (k % 10) {
        case 1: body = body.replace(/=+$/, ''); break;
        case 2: body += '='; break;
        case 3: body = body.slice(0, -1); break;
        case 4: body = '=' + body; break;
        case 5: body = body.slice(0, 2) + '=' + body.slice(2); break;
        case 6: body = body.slice(0, 1) + alphabet[rnd(64)] + body.slice(1); break;
        case 7: body = body.slice(0, 3) + [' ', '\n', '-', '_', '.'][rnd(5)] + body.slice(3); break;
        case 8: body += '==='; break;
        default: break;
      }
      texts.push(PREFIX + body);
    }
  }
  texts.push(PREFIX.slice(0, -1), 'data:image/jpeg;base64', '', PREFIX + '====');
  for (const data of texts) {
    assert.equal(outcome(POSPhotos.imageShape, data), outcome(referenceShape, data), data);
  }
});
