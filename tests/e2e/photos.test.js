// Product photos end to end: the dialog crops and compresses pictures made
// here as PNG files, the real program stores them, and the sale tiles show
// them in photo mode.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const h = require('./helpers');

const INFO = 'ครอปตรงกลาง 1:1 • JPEG 400 × 400 • สูงสุด 80 KiB';
const READY = 'รูปพร้อมบันทึก';
const READ_FAILED = 'อ่านคลังรูปไม่ได้ • ข้อมูลร้านยังอยู่ กรุณาตรวจสอบ Backup';
const STALE = 'คลังรูปเปลี่ยนจากอีกหน้าต่าง กรุณาเปิด POS ใหม่';

// ---- PNG files written with zlib ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// colorType 0 = grey, 2 = RGB, 6 = RGBA; pixel(x, y) gives the channel
// bytes of one pixel, or is absent for an all-zero picture.
function png(width, height, colorType, depth, pixel) {
  const channels = { 0: 1, 2: 3, 6: 4 }[colorType];
  const rowBytes = Math.ceil(width * channels * depth / 8);
  const raw = Buffer.alloc(height * (rowBytes + 1));
  if (pixel) {
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        Buffer.from(pixel(x, y)).copy(raw, y * (rowBytes + 1) + 1 + x * channels);
      }
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = depth;
  ihdr[9] = colorType;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Width and height from the first frame header of a JPEG.
function jpegSize(bytes) {
  let i = 2;
  while (i + 9 < bytes.length && bytes[i] === 0xff) {
    const marker = bytes[i + 1];
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    }
    i += 2 + bytes.readUInt16BE(i + 2);
  }
  return null;
}

function jpegOf(data) {
  assert.match(data, /^data:image\/jpeg;base64,/);
  return Buffer.from(data.slice(23), 'base64');
}

// Pixels of a photo as the browser decodes it: [r, g, b] at each point.
function samplePhoto(page, data, points) {
  return page.evaluate(async ([src, at]) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return at.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, [data, points]);
}

// Screenshots for a look by eye, when POS_SHOTS names a folder.
async function shot(page, name) {
  if (process.env.POS_SHOTS) {
    await page.screenshot({ path: path.join(process.env.POS_SHOTS, name + '.png') });
  }
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 40);

describe('product photos', () => {
  let browser;
  let dir;
  const files = {};

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-photos-'));
    const write = (name, bytes) => {
      files[name] = path.join(dir, name);
      fs.writeFileSync(files[name], bytes);
    };
    // Red outer quarters around a green and a blue band: the middle square
    // is green on its left half and blue on its right half.
    write('wide.png', png(1000, 500, 2, 8, (x) =>
      x < 250 || x >= 750 ? [255, 0, 0] : x < 500 ? [0, 255, 0] : [0, 0, 255]));
    write('clear.png', png(300, 200, 6, 8));
    write('small.png', png(40, 40, 2, 8, () => [200, 120, 30]));
    // One-bit grey pictures compress to a few kilobytes at any size.
    write('limit.png', png(10000, 5000, 0, 1));
    write('over.png', png(8000, 6251, 0, 1));
    files['huge.png'] = path.join(dir, 'huge.png');
    fs.writeFileSync(files['huge.png'], fs.readFileSync(files['small.png']));
    fs.truncateSync(files['huge.png'], 20971521);
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const withProgram = (fn) => h.withProgram(browser, fn);


  // The photo requests a page sends, as "METHOD route".
  function photoRequests(page) {
    const seen = [];
    page.on('request', (r) => {
      const m = /\/api\/(photos|photo|photo-mode)$/.exec(r.url());
      if (m) seen.push(r.method() + ' ' + m[1]);
    });
    return seen;
  }

  async function addProducts(page, names) {
    await h.tab(page, '02 สินค้า');
    for (const name of names) await h.addProduct(page, name, '10');
  }

  async function openDialog(page, name) {
    await h.tab(page, '02 สินค้า');
    await page.locator('#plist tr', { hasText: name }).locator('button:text-is("รูปสินค้า")').click();
    await page.waitForSelector('.photo-dialog');
  }

  // Chooses a file in the dialog and waits until its controls unlock.
  async function choose(page, file) {
    await page.setInputFiles('#photo-file', file);
    await page.waitForSelector('#photo-file:enabled', { timeout: 30000 });
    return page.textContent('.photo-dialog p');
  }

  async function stored(program) {
    const answer = await h.apiCall(program, 'GET', 'photos');
    assert.equal(answer.status, 200);
    return answer.json;
  }

  test('the dialog crops to the middle square, on white, within the size limits',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      await addProducts(page, ['กาแฟ', 'ชา', 'ขนม']);
      const requests = photoRequests(page);
      await openDialog(page, 'กาแฟ');
      assert.equal(await page.textContent('.photo-dialog h2'), 'รูปสินค้า: กาแฟ');
      assert.equal(await page.textContent('.photo-dialog p'), INFO);
      assert.equal(await page.isHidden('.photo-preview'), true);
      assert.deepEqual(await page.$$eval('main, nav, header', (n) => n.map((x) => x.inert)),
        [true, true, true]);
      assert.equal(await page.isDisabled('#photo-mode'), true);

      // Refused before it is opened: the bytes are no picture at all.
      assert.equal(await choose(page, files['huge.png']), 'เลือกรูปขนาดไม่เกิน 20 MB');
      assert.equal(await choose(page, files['over.png']), 'รูปใหญ่เกินไป กรุณาลดขนาดก่อน');
      assert.equal(await page.isHidden('.photo-preview'), true);
      assert.equal(await choose(page, files['limit.png']), READY);
      assert.equal(await page.isVisible('.photo-preview'), true);
      assert.equal(await choose(page, files['wide.png']), READY);
      await shot(page, 'photo-dialog');
      await page.click('#photo-save');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      assert.deepEqual(requests, ['GET photos', 'POST photo', 'GET photos']);
      assert.equal(await page.textContent('#photo-status'), 'รูปเก็บในเครื่องเท่านั้น • 1 รูป');
      assert.deepEqual(await page.$$eval('main, nav, header', (n) => n.map((x) => x.inert)),
        [false, false, false]);

      let store = await stored(program);
      assert.deepEqual(Object.keys(store.images), ['1']);
      const wide = jpegOf(store.images['1']);
      assert.deepEqual(jpegSize(wide), { width: 400, height: 400 });
      assert.ok(wide.length <= 81920);
      const [left, beforeMiddle, afterMiddle, right] = await samplePhoto(page, store.images['1'],
        [[3, 200], [190, 200], [210, 200], [396, 200]]);
      assert.ok(near(left, [0, 255, 0]) && near(beforeMiddle, [0, 255, 0]), String(left));
      assert.ok(near(afterMiddle, [0, 0, 255]) && near(right, [0, 0, 255]), String(right));

      await openDialog(page, 'ชา');
      assert.equal(await choose(page, files['clear.png']), READY);
      await page.click('#photo-save');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      store = await stored(program);
      assert.deepEqual(Object.keys(store.images), ['1', '2']);
      for (const px of await samplePhoto(page, store.images['2'], [[0, 0], [200, 200], [399, 399]])) {
        assert.ok(near(px, [255, 255, 255]), String(px));
      }

      // Saving the photo a product has, or removing one it lacks, reads the
      // store twice and writes nothing.
      requests.length = 0;
      await openDialog(page, 'กาแฟ');
      assert.equal(await page.getAttribute('.photo-preview', 'src'), store.images['1']);
      await page.click('#photo-save');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      await openDialog(page, 'ขนม');
      await page.click('#photo-remove');
      assert.equal(log.last().message, 'เอารูปสินค้าออก?');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      assert.deepEqual(requests, ['GET photos', 'GET photos', 'GET photos', 'GET photos']);

      // Removing asks first; declined, nothing happens.
      await openDialog(page, 'ชา');
      log.answer(false);
      await page.click('#photo-remove');
      assert.equal(await page.isVisible('.photo-dialog'), true);
      await page.click('#photo-remove');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      assert.deepEqual(Object.keys((await stored(program)).images), ['1']);
      assert.deepEqual(log.alerts(), []);
    }));

  test('photo mode shows photos and placeholders; a change from another window is refused',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program, context) => {
      await addProducts(page, ['กาแฟ', 'ชา']);
      await openDialog(page, 'กาแฟ');
      await choose(page, files['small.png']);
      await page.click('#photo-save');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      await h.tab(page, '01 ขายสินค้า');
      assert.equal(await page.textContent('#photo-mode'), 'Photo Mode');
      assert.equal(await page.locator('#tiles .product-photo').count(), 0);

      // The switch redraws the photos only: the tiles stay the same nodes.
      await page.evaluate(() => { window.firstTile = document.querySelector('#tiles .tile'); });
      await page.click('#photo-mode');
      await page.waitForSelector('#photo-mode:text-is("Compact Mode")');
      assert.equal(await page.evaluate(() => document.querySelector('#tiles .tile') === window.firstTile),
        true);
      assert.equal((await stored(program)).mode, 'photo');
      assert.equal(await page.$eval('#tiles', (t) => t.className), 'tiles photo-mode');
      const tiles = await page.$$eval('#tiles .tile', (list) => list.map((t) => {
        const first = t.firstElementChild;
        const box = first.getBoundingClientRect();
        return [first.tagName, first.className, first.textContent,
          Math.round(box.width) === Math.round(box.height)];
      }));
      assert.deepEqual(tiles, [
        ['IMG', 'product-photo', '', true],
        ['DIV', 'product-photo photo-placeholder', 'ไม่มีรูป', true]]);
      await shot(page, 'photo-mode');

      // The second window starts from the same store and changes it.
      const other = await context.newPage();
      const otherLog = h.dialogs(other);
      await other.goto(program.url);
      assert.equal(await other.textContent('#photo-mode'), 'Compact Mode');
      await openDialog(other, 'ชา');
      await choose(other, files['small.png']);
      await other.click('#photo-save');
      await other.waitForSelector('.photo-dialog', { state: 'detached' });
      assert.deepEqual(otherLog.alerts(), []);
      const after = await stored(program);
      assert.deepEqual(Object.keys(after.images), ['1', '2']);

      // The first window's copy is out of date: its next changes write
      // nothing and say why.
      const requests = photoRequests(page);
      await page.bringToFront();
      await openDialog(page, 'กาแฟ');
      await page.click('#photo-remove');
      await page.waitForFunction((text) =>
        document.querySelector('.photo-dialog p').textContent === text, STALE);
      assert.equal(await page.isEnabled('#photo-save'), true);
      await page.click('#photo-close');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      await h.tab(page, '01 ขายสินค้า');
      await page.click('#photo-mode');
      await page.waitForSelector('#photo-mode:enabled');
      assert.deepEqual(log.alerts(), [STALE]);
      assert.deepEqual(requests, ['GET photos', 'GET photos']);
      assert.deepEqual(await stored(program), after);
      assert.equal(await page.textContent('#photo-mode'), 'Compact Mode');

      // The second window, up to date, switches back to compact.
      await other.bringToFront();
      await h.tab(other, '01 ขายสินค้า');
      await other.click('#photo-mode');
      await other.waitForSelector('#photo-mode:text-is("Photo Mode")');
      assert.equal(await other.locator('#tiles .product-photo').count(), 0);
      assert.equal(await other.$eval('#tiles', (t) => t.className), 'tiles');
      assert.equal((await stored(program)).mode, 'compact');
    }));

  test('changes in a row: each read of the store holds the photos as the program stored them',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      await addProducts(page, ['กาแฟ', 'ชา', 'ขนม']);
      const requests = photoRequests(page);
      const save = async (name, file) => {
        await openDialog(page, name);
        assert.equal(await choose(page, file), READY);
        await page.click('#photo-save');
        await page.waitForSelector('.photo-dialog', { state: 'detached' });
      };
      // Each change reads the store before it, holding the photos saved
      // earlier, and after it, holding one photo more: a held photo found
      // anew is the same, so the next change is not refused.
      await save('กาแฟ', files['small.png']);
      await save('ชา', files['wide.png']);
      await save('กาแฟ', files['wide.png']);
      await h.tab(page, '01 ขายสินค้า');
      await page.click('#photo-mode');
      await page.waitForSelector('#photo-mode:text-is("Compact Mode")');
      assert.deepEqual(requests, ['GET photos', 'POST photo', 'GET photos',
        'GET photos', 'POST photo', 'GET photos', 'GET photos', 'POST photo', 'GET photos',
        'GET photos', 'POST photo-mode', 'GET photos']);
      assert.deepEqual(log.alerts(), []);
      const store = await stored(program);
      assert.deepEqual(Object.keys(store.images), ['1', '2']);
      assert.equal(store.images['1'], store.images['2']);
      assert.equal(await page.textContent('#photo-status'), 'รูปเก็บในเครื่องเท่านั้น • 2 รูป');
      const sources = Object.fromEntries(await page.$$eval('#tiles .tile', (list) => list.map((t) => {
        const first = t.firstElementChild;
        return [t.querySelector('.tile-name').textContent,
          first.tagName === 'IMG' ? first.getAttribute('src') : first.textContent];
      })));
      assert.deepEqual(sources, { 'กาแฟ': store.images['1'], 'ชา': store.images['2'], 'ขนม': 'ไม่มีรูป' });
    }));

  test('a 501st photo is refused before any request', { timeout: h.TEST_TIMEOUT },
    () => withProgram(async (page, log, program) => {
      const made = await page.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 400;
        c.height = 400;
        const g = c.getContext('2d');
        g.fillStyle = '#3a7';
        g.fillRect(0, 0, 400, 400);
        return c.toDataURL('image/jpeg', 0.5);
      });
      // Restored in one request: one product more than photos allowed.
      const products = [];
      const productImages = {};
      for (let id = 1; id <= 501; id++) {
        products.push({ id, name: 'สินค้า ' + id, price: id, active: true });
        if (id <= 500) productImages[id] = made;
      }
      const restored = await h.apiCall(program, 'POST', 'restore-json', {
        format: 'pellimar-pos', version: 2, products, sales: [], productImages, photoMode: 'compact',
      });
      assert.equal(restored.status, 200, restored.text);
      await page.reload();
      assert.equal(await page.textContent('#photo-status'), 'รูปเก็บในเครื่องเท่านั้น • 500 รูป');
      const requests = photoRequests(page);
      await openDialog(page, 'สินค้า 501');
      await choose(page, files['small.png']);
      await page.click('#photo-save');
      await page.waitForFunction(() =>
        document.querySelector('.photo-dialog p').textContent === 'คลังรูปไม่ถูกต้อง');
      assert.deepEqual(requests, []);
      assert.equal(Object.keys((await stored(program)).images).length, 500);

      // Photo mode with 500 photos: the first tiles' pictures get their
      // source at once, the others as they come near the screen.
      await page.click('#photo-close');
      await page.waitForSelector('.photo-dialog', { state: 'detached' });
      await h.tab(page, '01 ขายสินค้า');
      await page.click('#photo-mode');
      await page.waitForSelector('#photo-mode:text-is("Compact Mode")');
      const sources = () => page.$$eval('#tiles img.product-photo', (list) =>
        list.map((img) => img.getAttribute('src')));
      const before = await sources();
      assert.equal(before.length, 500);
      assert.deepEqual(before.slice(0, 60), Array(60).fill(made));
      assert.equal(before[499], null);
      await page.locator('#tiles .tile >> nth=499').scrollIntoViewIfNeeded();
      await page.waitForFunction(() => {
        const list = document.querySelectorAll('#tiles img.product-photo');
        return list[list.length - 1].hasAttribute('src');
      });
      assert.equal((await sources())[499], made);
    }));

  test('the trial edition keeps the photo functions closed', { timeout: h.TEST_TIMEOUT },
    async () => {
      const context = await h.newContext(browser);
      try {
        const { page, log } = await h.openTrial(context);
        assert.equal(await page.isDisabled('#photo-mode'), true);
        assert.equal(await page.textContent('#photo-status'), READ_FAILED);
        await addProducts(page, ['กาแฟ']);
        await page.locator('#plist tr', { hasText: 'กาแฟ' })
          .locator('button:text-is("รูปสินค้า")').click();
        assert.deepEqual(log.alerts(), [READ_FAILED]);
        assert.equal(await page.locator('.photo-dialog').count(), 0);
        assert.equal(await page.$eval('main', (m) => m.inert), false);
      } finally {
        await context.close();
      }
    });
});
