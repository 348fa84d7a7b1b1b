'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const POSSnapshots = require('./snapshots.js');

process.env.TZ = 'Asia/Bangkok';

const list = [
  { name: 'sats-pos-20261216-071500.sqlite3', size: 3 * 1024 * 1024, time: '2026-12-16T07:15:00+07:00', kind: 'stop' },
  { name: 'sats-pos-20261215-080000.sqlite3', size: 40960, time: '2026-12-15T08:00:00+07:00', kind: 'daily' }
];

test('the last line names the newest snapshot in Thai, or says there is none', () => {
  const line = POSSnapshots.lastLine(list);
  assert.match(line, /^สำรองอัตโนมัติล่าสุด: /);
  assert.match(line, /16 ธันวาคม 2569/);
  assert.match(line, /07:15/);
  assert.equal(POSSnapshots.lastLine([]), 'สำรองอัตโนมัติล่าสุด: ยังไม่มี');
  assert.equal(POSSnapshots.when('not a time'), 'not a time');
});

test('sizes read in KB below a megabyte and MB above', () => {
  for (const [bytes, text] of [[0, '1 KB'], [1500, '1 KB'], [40960, '40 KB'],
    [1024 * 1024, '1.0 MB'], [80 * 1024 * 1024 + 524288, '80.5 MB']]) {
    assert.equal(POSSnapshots.sizeText(bytes), text, String(bytes));
  }
});

test('draw puts one button per snapshot that picks its exact name', () => {
  const make = (tag) => ({ tag, children: [], attrs: {}, textContent: '',
    appendChild(c) { this.children.push(c); this.lastChild = c; return c; },
    setAttribute(k, v) { this.attrs[k] = v; } });
  const dom = {
    el: (tag) => make(tag),
    blank: (n) => { n.children = []; },
    btn: (text, fn) => Object.assign(make('button'), { textContent: text, onclick: fn })
  };
  const line = make('p');
  const items = make('ul');
  items.appendChild(make('li'));  // an older drawing goes
  const picked = [];
  POSSnapshots.draw(dom, line, items, list, (name) => picked.push(name));
  assert.match(line.textContent, /^สำรองอัตโนมัติล่าสุด: 16 ธันวาคม 2569/);
  assert.equal(items.children.length, 2);
  assert.match(items.children[0].children[0].textContent, /ตอนปิดโปรแกรม · 3\.0 MB$/);
  assert.match(items.children[1].children[0].textContent, /ประจำวัน · 40 KB$/);
  items.children[1].children[0].onclick();
  assert.deepEqual(picked, ['sats-pos-20261215-080000.sqlite3']);
  assert.equal(items.children[0].children[0].attrs['data-snapshot'], list[0].name);
});
