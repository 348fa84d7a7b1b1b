// A look inside a backup before it replaces anything, in both editions, and
// the trial edition's care for its own storage: the browser's answer to
// persistent storage and the daily reminder to make a Backup JSON.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const MAX = 2100000000000000;
const OLDER = 'ไฟล์นี้เก่ากว่าข้อมูลปัจจุบัน';
const TRIAL = 'รุ่นทดลอง Browser storage · สำรอง JSON เป็นประจำ';
const KEPT = 'เบราว์เซอร์จะเก็บข้อมูลไว้ถาวร';
const MAY_CLEAR = 'เบราว์เซอร์อาจลบข้อมูลเมื่อพื้นที่เต็ม — สำรอง JSON เป็นประจำ';
const HOW = ' • กด Backup JSON ในหน้า 03 รายงาน แล้วเก็บไฟล์ไว้นอกเบราว์เซอร์';
const LAST_BACKUP = h.STORE_KEY + '-last-backup-json';

// A bill of lines [id, name, price, qty], voided when `reason` is given.
function bill(id, created, lines, reason) {
  return {
    id, created,
    total: lines.reduce((t, [, , price, qty]) => t + price * qty, 0),
    voided: reason ? '2025-03-06T10:00:00+07:00' : '', reason: reason || '',
    lines: lines.map(([lineId, name, price, qty]) => ({ id: lineId, name, price, qty })),
  };
}

function shop(products, sales) {
  return {
    format: 'pellimar-pos', version: 1,
    products: products.map(([id, name, price]) => ({ id, name, price, active: true })),
    sales,
  };
}

// The shop as it stands: a paid bill on the 1st of March, and the newest,
// voided, on the 5th.
const CURRENT = shop([[1, 'กาแฟ', 50], [2, 'ชา', 30]], [
  bill(1, '2025-03-01T09:00:00+07:00', [[1, 'กาแฟ', 50, 2]]),
  bill(2, '2025-03-05T18:30:00+07:00', [[2, 'ชา', 30, 1]], 'ลูกค้ายกเลิก'),
]);

// A file whose newest bill (voided) is of February; its paid total is past
// 2^53.
const OLD = shop([[1, 'ทองคำ', MAX / 2]], [
  ...[1, 2, 3, 4, 5].map((d) => bill(d, '2025-02-0' + d + 'T10:00:00+07:00', [[1, 'ทองคำ', MAX / 2, 2]])),
  bill(6, '2025-02-10T10:00:00+07:00', [[1, 'ทองคำ', MAX / 2, 1]], 'ผิด'),
]);

// A file newer than the shop, with one photo.
function newer(photo) {
  return {
    ...shop([[1, 'กาแฟ', 50]], [bill(1, '2025-04-01T08:00:00+07:00', [[1, 'กาแฟ', 50, 3]])]),
    version: 2, productImages: { 1: photo }, photoMode: 'photo',
  };
}

// A photo as the program takes it: a JPEG of 400 × 400.
function jpeg(page) {
  return page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 400;
    c.height = 400;
    c.getContext('2d').fillRect(0, 0, 400, 400);
    return c.toDataURL('image/jpeg', 0.8);
  });
}

describe('a look inside a backup, and the trial edition kept', () => {
  let browser;
  let dir;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-preview-'));
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Runs `fn` in a trial context whose stored shop is CURRENT until the page
  // changes it, and closes the context after.
  async function withStoredShop(fn) {
    const context = await h.newContext(browser);
    try {
      await context.addInitScript(([key, text]) => {
        if (localStorage.getItem(key) === null) localStorage.setItem(key, text);
      }, [h.STORE_KEY, JSON.stringify(CURRENT)]);
      await fn(context);
    } finally {
      await context.close();
    }
  }

  const area = (page) => page.locator('.text-panel textarea').last();

  // Presses one of the restore form's buttons and waits until its controls
  // are back.
  async function press(page, label) {
    await page.click('.text-panel button:text-is("' + label + '")');
    await h.idle(page);
    await page.waitForSelector('#restore-file:enabled');
  }

  async function previewRows(page) {
    return page.$$eval('#restore-preview tr', (rows) => rows.map((r) =>
      Array.from(r.cells).map((c) => c.textContent)));
  }

  const previewShown = (page) => page.$eval('#restore-preview', (p) => !p.hidden);

  // The restore form in the given edition, from the pasted text and from
  // the file chosen: the figures stand under the text area before the
  // question is asked, an older file says so in red, a newer one does not,
  // and a document that fails its checks shows none.
  async function lookInside(page, log, photosNow) {
    await h.tab(page, '03 รายงาน');
    await page.click('#restore');
    await page.waitForSelector('.text-panel #restore-file');
    assert.equal(await previewShown(page), false);
    // What the page shows when the question comes.
    await page.evaluate(() => {
      const ask = window.confirm;
      window.confirm = (message) => {
        const p = document.getElementById('restore-preview');
        window.atQuestion = p && !p.hidden ? p.innerText : null;
        return ask.call(window, message);
      };
    });
    const head = ['', 'ไฟล์นี้', 'ข้อมูลปัจจุบัน'];
    const now = [['สินค้า', '2'], ['บิลรับเงินแล้ว', '1'], ['บิลยกเลิก', '1'],
      ['วันแรก', '2025-03-01'], ['วันสุดท้าย', '2025-03-05'], ['ยอดขาย (sats)', '100'],
      ['รูป', photosNow]];
    const rows = (file) => [head, ...now.map(([label, value], i) => [label, file[i], value])];

    // Pasted: an older file.
    await area(page).fill(JSON.stringify(OLD));
    log.clear();
    log.answer(false);
    await press(page, 'แทนที่ข้อมูลเดิม');
    assert.equal(log.seen.length, 1);
    assert.equal(log.seen[0].type, 'confirm');
    assert.match(log.seen[0].message, /^แทนที่ข้อมูลทั้งหมดในร้านนี้ \(2 สินค้า \/ 2 บิล\) ด้วย 1 สินค้า/);
    assert.deepEqual(await previewRows(page), rows(['1', '5', '1', '2025-02-01', '2025-02-10',
      '10,500,000,000,000,000', '0']));
    assert.equal(await page.textContent('#restore-older'), OLDER);
    assert.equal(await page.$eval('#restore-older', (p) => getComputedStyle(p).color),
      'rgb(179, 45, 38)');
    const atQuestion = await page.evaluate(() => window.atQuestion);
    assert.ok(atQuestion && atQuestion.includes('10,500,000,000,000,000') &&
      atQuestion.includes(OLDER), String(atQuestion));
    // Under the text area, above the form's buttons.
    const [areaBox, previewBox, actionsBox] = await Promise.all([area(page).boundingBox(),
      page.locator('#restore-preview').boundingBox(),
      page.locator('.text-panel .actions').boundingBox()]);
    assert.ok(previewBox.y >= areaBox.y + areaBox.height && previewBox.y < actionsBox.y);
    // A change to the text takes the figures away with it.
    await area(page).press('End');
    await area(page).type(' ');
    assert.equal(await previewShown(page), false);

    // Chosen as a file: a newer document with a photo.
    const file = path.join(dir, 'newer.json');
    fs.writeFileSync(file, JSON.stringify(newer(await jpeg(page))));
    await page.setInputFiles('#restore-file', file);
    await h.idle(page);
    await page.waitForSelector('#restore-file:enabled');
    log.clear();
    log.answer(false);
    await press(page, 'แทนที่ข้อมูลเดิม');
    assert.equal(log.seen.length, 1);
    assert.deepEqual(await previewRows(page), rows(['1', '1', '0', '2025-04-01', '2025-04-01',
      '150', '1']));
    assert.equal(await page.$('#restore-older'), null);
    assert.ok((await page.evaluate(() => window.atQuestion)).includes('2025-04-01'));

    // A document that fails its checks: the refusal as before, no figures.
    await area(page).fill(JSON.stringify({ ...OLD, version: 3 }));
    log.clear();
    await press(page, 'แทนที่ข้อมูลเดิม');
    assert.deepEqual(log.seen.map((d) => d.message), ['ไฟล์ Backup ไม่ถูกต้อง']);
    assert.equal(await previewShown(page), false);
  }

  test('desktop: the figures of a file and of the shop before the question',
    { timeout: h.TEST_TIMEOUT }, () => h.withProgram(browser, async (page, log, program) => {
      const photo = await jpeg(page);
      const put = await h.apiCall(program, 'POST', 'restore-json',
        { ...CURRENT, version: 2, productImages: { 2: photo }, photoMode: 'photo' });
      assert.equal(put.status, 200, put.text);
      await lookInside(page, log, '1');
      // The trial edition's storage line and reminder are not the program's.
      assert.equal(await page.isHidden('#storage-status'), true);
      const before = await h.apiCall(program, 'GET', 'backup-json');
      assert.equal(before.json.sales.length, 2);
    }, { noErrors: true }));

  test('trial: the figures of a file and of the stored shop before the question',
    { timeout: h.TEST_TIMEOUT }, async () => {
      await withStoredShop(async (context) => {
        const { page, log } = await h.openTrial(context);
        await lookInside(page, log, '0');
        assert.deepEqual(log.errors, []);
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), h.STORE_KEY),
          JSON.stringify(CURRENT));
      });
    });

  test('trial: the browser\'s answer to persistent storage shows below the status line',
    { timeout: h.TEST_TIMEOUT }, async () => {
      for (const [granted, text] of [[true, KEPT], [false, MAY_CLEAR]]) {
        const context = await h.newContext(browser);
        try {
          await context.addInitScript((answer) => {
            window.askedToKeep = 0;
            StorageManager.prototype.persist = () => {
              window.askedToKeep++;
              return Promise.resolve(answer);
            };
          }, granted);
          const { page, log } = await h.openTrial(context);
          await page.waitForSelector('#storage-status:visible');
          assert.equal(await page.textContent('#storage-status'), text);
          assert.equal(await page.evaluate(() => window.askedToKeep), 1);
          assert.equal(await h.status(page), TRIAL);
          assert.deepEqual(log.errors, []);
        } finally {
          await context.close();
        }
      }
    });

  test('trial: a Backup JSON reminder once a day, when the last is over 7 days old or never',
    { timeout: h.TEST_TIMEOUT }, async () => {
      await withStoredShop(async (context) => {
        const page = await context.newPage();
        const log = h.dialogs(page);
        const day0 = Date.parse('2026-03-10T09:00:00+07:00');
        const HOUR = 3600000;
        // Opens the page anew, in the same tab, at the given time. (A second
        // page would start the shop too, and take the day's reminder.)
        async function openAt(time) {
          await page.clock.setFixedTime(time);
          await page.goto(h.fileUrl());
        }
        const notice = async () => (await page.isVisible('#notice')) ?
          [await page.textContent('#notice'), await page.getAttribute('#notice', 'data-kind')] : null;

        await page.clock.setFixedTime(day0);
        await page.goto(h.fileUrl());
        assert.deepEqual(await notice(), ['ยังไม่เคยสำรอง JSON' + HOW, 'error']);
        assert.equal(await h.status(page), TRIAL);
        // Once a day.
        await openAt(day0 + 2 * HOUR);
        assert.equal(await notice(), null);

        // A Backup JSON made is noted beside the shop's document.
        await h.tab(page, '03 รายงาน');
        await page.click('#backup');
        await h.idle(page);
        assert.equal(await page.textContent('.text-panel h2'), 'Backup JSON');
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), LAST_BACKUP),
          String(day0 + 2 * HOUR));

        // Three days on, no reminder; eight days on, one, and only once.
        await openAt(day0 + 3 * 24 * HOUR);
        assert.equal(await notice(), null);
        await openAt(day0 + 8 * 24 * HOUR + 3 * HOUR);
        assert.deepEqual(await notice(), ['สำรอง JSON ครั้งล่าสุดเมื่อ 8 วันก่อน' + HOW, 'error']);
        await openAt(day0 + 8 * 24 * HOUR + 5 * HOUR);
        assert.equal(await notice(), null);
        assert.deepEqual(log.errors, []);
      });
    });
});
