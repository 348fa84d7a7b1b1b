// Generates a shop of one year's size for the page benchmark and leaves it in
// a folder, ready to start:
//
//   node bench/page/generate.js DIR [--exe PATH]
//
// DIR/pellimar-pos        a copy of the program (release build by default)
// DIR/sats-pos.sqlite3    its database holding the shop: 1,000 products,
//                         20,001 bills of 1 to 8 lines over the last 365
//                         days (ending today, Asia/Bangkok), 500 photos,
//                         photo mode "compact"
// DIR/backup-56.json      that shop's backup document as the page's Backup
//                         JSON panel saves it (indented by two spaces),
//                         about 56 MiB
// DIR/backup-80.json      a larger shop (same products and photos, more
//                         bills going further back) as the same kind of
//                         file, just under the restore form's 80 MiB limit
// DIR/shop.json           what was generated (counts, sizes, days)
//
// The database is written by the program itself: the generated document is
// posted to the restore request of a program started in DIR, so every row is
// exactly what the program writes. backup-56.json is then the program's own
// export. The photos are distinct 400 × 400 JPEGs made with cjpeg from
// noise, padded with a comment segment to the size that brings the document
// to its target. Everything is seeded, so two runs give the same shop (the
// days move with today).
//
// The program listens on the fixed port 43871: run this where no other copy
// of the program is running (or in a network namespace of its own).
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ZONE, DB_NAME, startProgram, stopProgram, api, apiRaw } = require('./program.js');

const ROOT = path.resolve(__dirname, '..', '..');

const PRODUCTS = 1000;
const SALES = 20001;
const PHOTOS = 500;
const DAYS = 365;
const TARGET_56 = 56 * 1048576;
const FILE_MAX = 80 * 1048576;
// The 80 MiB file stays a little below the form's limit.
const TARGET_80 = FILE_MAX - 65536;
const JPEG_MAX = 81920;
const PREFIX = 'data:image/jpeg;base64,';

function defaultExe() {
  for (const preset of ['release', 'debug']) {
    const exe = path.join(ROOT, 'build', preset, 'pellimar-pos');
    if (fs.existsSync(exe)) return exe;
  }
  throw new Error('no built program: build the release preset first');
}

// Small seeded generator (mulberry32), so the shop is the same every time.
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  return next;
}

const pad2 = (n) => String(n).padStart(2, '0');

// Today's day in the shop's zone as [year, month, day].
function todayParts() {
  const text = new Intl.DateTimeFormat('en-CA', {
    timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit',
  }).format(new Date());
  return text.split('-').map(Number);
}

// The day `back` days before today, as YYYY-MM-DD.
function dayBefore(back) {
  const [y, m, d] = todayParts();
  const t = new Date(Date.UTC(y, m - 1, d - back));
  return t.getUTCFullYear() + '-' + pad2(t.getUTCMonth() + 1) + '-' + pad2(t.getUTCDate());
}

const WORDS = ['ข้าวผัด', 'กาแฟ', 'ชาเย็น', 'น้ำดื่ม', 'ขนมปัง', 'ไข่ไก่', 'นมสด', 'สบู่', 'แชมพู',
  'ยาสีฟัน', 'ข้าวสาร', 'น้ำปลา', 'ซีอิ๊ว', 'น้ำตาล', 'เกลือ', 'มาม่า', 'ปลากระป๋อง', 'ถ่านไฟฉาย',
  'Coffee', 'Cocoa', 'Matcha', 'Sticker', 'T-shirt', 'Notebook'];
const SIZES = ['เล็ก', 'กลาง', 'ใหญ่', 'แพ็ค 6', 'ขวด', 'ถุง', 'S', 'M', 'L'];

function makeProducts(rnd) {
  const products = [];
  for (let id = 1; id <= PRODUCTS; id++) {
    const name = WORDS[rnd.int(0, WORDS.length - 1)] + ' ' + SIZES[rnd.int(0, SIZES.length - 1)] +
      ' #' + String(id).padStart(4, '0');
    products.push({ id, name, price: rnd.int(5, 400) * 25, active: rnd() > 0.03 });
  }
  return products;
}

// count bills spread over `days` days ending `endBack` days before today,
// numbered from firstId upwards in time order. Lines name products on sale.
function makeSales(rnd, products, count, days, endBack, firstId) {
  const onSale = products.filter((p) => p.active);
  const perDay = new Array(days).fill(0);
  for (let i = 0; i < count; i++) perDay[rnd.int(0, days - 1)]++;
  const sales = [];
  let id = firstId;
  for (let back = days - 1; back >= 0; back--) {
    const day = dayBefore(back + endBack);
    const seconds = [];
    for (let i = 0; i < perDay[back]; i++) seconds.push(rnd.int(8 * 3600, 20 * 3600));
    seconds.sort((a, b) => a - b);
    for (const s of seconds) {
      const at = day + 'T' + pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor(s / 60) % 60) +
        ':' + pad2(s % 60) + '+07:00';
      const n = rnd.int(1, 8);
      const chosen = new Set();
      const lines = [];
      let total = 0;
      while (lines.length < n) {
        const p = onSale[rnd.int(0, onSale.length - 1)];
        if (chosen.has(p.id)) continue;
        chosen.add(p.id);
        const qty = rnd() < 0.7 ? 1 : rnd.int(2, 6);
        lines.push({ id: p.id, name: p.name, price: p.price, qty });
        total += p.price * qty;
      }
      const sale = { id: id++, created: at, total, voided: '', reason: '', lines };
      if (rnd() < 0.01) {
        const v = Math.min(s + 300, 86399);
        sale.voided = day + 'T' + pad2(Math.floor(v / 3600)) + ':' + pad2(Math.floor(v / 60) % 60) +
          ':' + pad2(v % 60) + '+07:00';
        sale.reason = 'ลูกค้ายกเลิก';
      }
      sales.push(sale);
    }
  }
  return sales;
}

// The program exports bills newest first and products by id.
function documentOf(products, sales, images, mode) {
  return {
    format: 'pellimar-pos',
    version: 2,
    products,
    sales: sales.slice().sort((a, b) => b.id - a.id),
    productImages: images,
    photoMode: mode,
  };
}

// A 400 × 400 JPEG of noise over a gradient, exactly `bytes` long: encoded
// with cjpeg, then padded with comment segments right after the start marker.
function makeJpeg(rnd, bytes) {
  const w = 400;
  const h = 400;
  const px = Buffer.alloc(w * h * 3);
  const tint = rnd.int(0, 255);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const n = Math.floor(rnd() * 96);
      const i = (y * w + x) * 3;
      px[i] = (x + n + tint) & 255;
      px[i + 1] = (y + n) & 255;
      px[i + 2] = (tint + n * 2) & 255;
    }
  }
  const ppm = Buffer.concat([Buffer.from('P6\n400 400\n255\n'), px]);
  for (let q = 80; q >= 20; q -= 5) {
    const r = spawnSync('cjpeg', ['-quality', String(q)], { input: ppm, maxBuffer: 1 << 24 });
    if (r.status !== 0) throw new Error('cjpeg failed: ' + r.stderr);
    const jpeg = r.stdout;
    if (jpeg.length + 64 > bytes) continue;  // room for a per-photo comment
    const segments = [jpeg.subarray(0, 2)];
    let missing = bytes - jpeg.length;
    while (missing > 0) {
      // One segment holds at most 65,533 bytes of comment; none less than 0.
      let take = Math.min(missing, 65535 + 2);
      if (missing - take > 0 && missing - take < 4) take -= 4;
      const seg = Buffer.alloc(take, 0x20);
      seg[0] = 0xFF;
      seg[1] = 0xFE;
      seg.writeUInt16BE(take - 2, 2);
      segments.push(seg);
      missing -= take;
    }
    segments.push(jpeg.subarray(2));
    return Buffer.concat(segments);
  }
  throw new Error('cannot make a JPEG of ' + bytes + ' bytes');
}

// The largest JPEG size whose data URL is at most `chars` long.
function jpegBytesFor(chars) {
  const b64 = Math.floor((chars - PREFIX.length) / 4) * 4;
  return Math.min(JPEG_MAX, (b64 / 4) * 3);
}

const indented = (doc) => JSON.stringify(doc, null, 2);

async function generate(dir, exe) {
  const started = Date.now();
  const log = (text) => process.stderr.write('[generate ' +
    ((Date.now() - started) / 1000).toFixed(1) + ' s] ' + text + '\n');
  fs.mkdirSync(dir, { recursive: true });
  if (fs.existsSync(path.join(dir, DB_NAME))) {
    throw new Error(path.join(dir, DB_NAME) + ' exists already: give an empty folder');
  }
  const rnd = random(20261215);
  const products = makeProducts(rnd);
  const sales = makeSales(rnd, products, SALES, DAYS, 0, 1);
  log(products.length + ' products, ' + sales.length + ' bills, ' +
    sales.reduce((n, s) => n + s.lines.length, 0) + ' lines');

  // Size the photos so that the indented document comes to 56 MiB.
  const photoIds = [];
  for (let i = 0; i < PHOTOS; i++) photoIds.push(String(1 + Math.floor(i * PRODUCTS / PHOTOS)));
  photoIds.sort();
  const stub = {};
  for (const id of photoIds) stub[id] = '';
  const bare = Buffer.byteLength(indented(documentOf(products, sales, stub, 'compact')));
  const jpegBytes = jpegBytesFor(Math.floor((TARGET_56 - bare) / PHOTOS));
  log('photos of ' + jpegBytes + ' bytes each');
  // 50 encoded pictures; each photo is one of them with a comment of its
  // own, so all 500 data URLs differ while cjpeg runs only 50 times.
  const base = [];
  for (let i = 0; i < 50; i++) base.push(makeJpeg(rnd, jpegBytes));
  const images = {};
  photoIds.forEach((id, i) => {
    const jpeg = Buffer.from(base[i % base.length]);
    jpeg.write(('photo ' + id + ' ').repeat(4), 6, 'latin1');
    images[id] = PREFIX + jpeg.toString('base64');
  });
  log(PHOTOS + ' photos made');

  const doc56 = documentOf(products, sales, images, 'compact');
  const program = await startProgram(exe, dir);
  try {
    await api(program, 'POST', 'restore-json', doc56);
    log('restored into ' + path.join(dir, DB_NAME));
    const exported = await apiRaw(program, 'GET', 'backup-json');
    if (exported.status !== 200) throw new Error('export failed: ' + exported.text.slice(0, 200));
    fs.writeFileSync(path.join(dir, 'backup-56.json'), indented(JSON.parse(exported.text)));
  } finally {
    await stopProgram(program);
  }

  // The larger shop: the same catalogue and photos, and bills going further
  // back, numbered below the year's bills. Sized by one estimate and a trim.
  const size56 = fs.statSync(path.join(dir, 'backup-56.json')).size;
  const perSale = (size56 - Buffer.byteLength(indented(images))) / SALES;
  let extraCount = Math.floor((TARGET_80 - size56) / perSale);
  const rnd80 = random(80);
  let extra = makeSales(rnd80, products, extraCount, 2 * DAYS, DAYS, 1);
  for (const s of sales) extra.push(Object.assign({}, s, { id: s.id + extraCount }));
  let text80 = indented(documentOf(products, extra, images, 'compact'));
  while (Buffer.byteLength(text80) > TARGET_80) {
    // Drop the oldest bills, numbers kept, until the file fits.
    const over = Buffer.byteLength(text80) - TARGET_80;
    extra = extra.slice(Math.ceil(over / perSale) + 10);
    text80 = indented(documentOf(products, extra, images, 'compact'));
  }
  fs.writeFileSync(path.join(dir, 'backup-80.json'), text80);
  const size80 = Buffer.byteLength(text80);
  text80 = null;

  const info = {
    products: products.length,
    bills: sales.length,
    lines: sales.reduce((n, s) => n + s.lines.length, 0),
    photos: PHOTOS,
    photoBytes: jpegBytes,
    firstDay: dayBefore(DAYS - 1),
    lastDay: dayBefore(0),
    backup56: { file: 'backup-56.json', bytes: size56, bills: sales.length },
    backup80: { file: 'backup-80.json', bytes: size80, bills: extra.length },
  };
  fs.writeFileSync(path.join(dir, 'shop.json'), JSON.stringify(info, null, 2) + '\n');
  log('backup-56.json ' + (size56 / 1048576).toFixed(1) + ' MiB, backup-80.json ' +
    (size80 / 1048576).toFixed(1) + ' MiB (' + extra.length + ' bills)');
  return info;
}

module.exports = { generate, defaultExe };

if (require.main === module) {
  const args = process.argv.slice(2);
  let exe;
  const at = args.indexOf('--exe');
  if (at >= 0) {
    exe = args[at + 1];
    args.splice(at, 2);
  }
  if (args.length !== 1) {
    process.stderr.write('usage: node bench/page/generate.js DIR [--exe PATH]\n');
    process.exit(2);
  }
  generate(path.resolve(args[0]), exe || defaultExe()).then(
    (info) => process.stdout.write(JSON.stringify(info, null, 2) + '\n'),
    (e) => {
      process.stderr.write((e && e.stack) || String(e));
      process.stderr.write('\n');
      process.exit(1);
    });
}
