// Backup, restore and recovery end to end: the reports screen's three buttons
// and the restore form, against the real program and in the trial edition.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const READ_FAILED = 'อ่านคลังรูปไม่ได้ • ข้อมูลร้านยังอยู่ กรุณาตรวจสอบ Backup';
const NOT_EMPTY = 'Restore ต้องใช้ฐานข้อมูลว่าง • ใช้แทนที่ข้อมูลเดิมหากต้องการ';
const NO_POINT = 'ยังไม่มีจุดกู้คืน';
const REPLACED = 'แทนที่สำเร็จ • จุดกู้คืนพร้อมส่งออก';
const NOTICE = 'ระบบจะเก็บจุดกู้คืนเดิมล่าสุด 1 ชุด (แทนจุดกู้คืนครั้งก่อน) ในเครื่อง ' +
  'กรุณาเก็บไฟล์สำรองนอกเครื่องก่อนดำเนินการ';

// A shop of version 1: products [id, name, price] and one bill of the first.
function shop(products, bill) {
  return {
    format: 'pellimar-pos',
    version: 1,
    products: products.map(([id, name, price]) => ({ id, name, price, active: true })),
    sales: bill ? [{
      id: 7, created: '2025-03-01T14:05:09+07:00', total: products[0][2] * 3,
      voided: '', reason: '',
      lines: [{ id: products[0][0], name: products[0][1], price: products[0][2], qty: 3 }],
    }] : [],
  };
}

function withPhotos(doc, images, mode) {
  return { ...doc, version: 2, productImages: images, photoMode: mode };
}

// A JPEG of the given size made by the browser.
function jpeg(page, side) {
  return page.evaluate((n) => {
    const c = document.createElement('canvas');
    c.width = n;
    c.height = n;
    const g = c.getContext('2d');
    g.fillStyle = '#c63';
    g.fillRect(0, 0, n, n);
    return c.toDataURL('image/jpeg', 0.8);
  }, side);
}

describe('backup, restore and recovery', () => {
  let browser;
  let dir;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-backup-'));
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const withProgram = (fn) => h.withProgram(browser, fn);


  async function exported(program) {
    const answer = await h.apiCall(program, 'GET', 'backup-json');
    assert.equal(answer.status, 200);
    return answer.text;
  }

  async function openRestore(page) {
    await h.tab(page, '03 รายงาน');
    await page.click('#restore');
    await page.waitForSelector('.text-panel #restore-file');
  }

  const area = (page) => page.locator('.text-panel textarea').last();

  // Runs one of the form's restoring buttons and waits for its controls.
  async function restore(page, label) {
    await page.click('.text-panel button:text-is("' + label + '")');
    await h.idle(page);
    await page.waitForFunction(() => {
      const b = document.querySelector('.text-panel button.primary');
      return !b || !b.disabled;
    });
  }

  async function chooseFile(page, file) {
    await page.setInputFiles('#restore-file', file);
    await h.idle(page);
    await page.waitForSelector('#restore-file:enabled');
  }

  test('Backup JSON downloads a document that another shop restores, photos included',
    { timeout: h.TEST_TIMEOUT }, async () => {
      let saved;
      let original;
      await withProgram(async (page, log, program) => {
        const photo = await jpeg(page, 400);
        const restored = await h.apiCall(program, 'POST', 'restore-json', withPhotos(
          shop([[1, 'กาแฟ <ร้อน>', 10], [2, 'ชา', 15]], true), { 2: photo }, 'photo'));
        assert.equal(restored.status, 200, restored.text);
        original = await exported(program);
        await h.tab(page, '03 รายงาน');
        await page.click('#backup');
        await h.idle(page);
        assert.equal(await page.textContent('.text-panel h2'), 'Backup JSON');
        assert.equal(await area(page).isEditable(), false);
        // Each line of the document is one line in the panel: the photo's
        // line runs on past the panel's edge instead of wrapping.
        assert.ok(await area(page).evaluate((a) => a.scrollWidth > 10 * a.clientWidth));
        const text = await area(page).inputValue();
        assert.equal(text, JSON.stringify(JSON.parse(original), null, 2));
        const waiting = page.waitForEvent('download');
        await page.click('.text-panel button:text-is("ดาวน์โหลดไฟล์")');
        const file = await waiting;
        assert.equal(file.suggestedFilename(), 'Pellimar-backup-' + h.today() + '.json');
        saved = path.join(dir, 'saved.json');
        await file.saveAs(saved);
        assert.equal(fs.readFileSync(saved, 'utf8'), text);
        assert.deepEqual(log.alerts(), []);
      });

      await withProgram(async (page, log, program) => {
        assert.equal(await page.textContent('#photo-status'), 'รูปเก็บในเครื่องเท่านั้น • 0 รูป');
        await openRestore(page);
        assert.equal(await page.textContent('.text-panel h2'), 'Restore JSON');
        assert.equal(await page.textContent('.text-panel p'),
          'เลือกไฟล์หรือวาง JSON • นำเข้าฐานว่าง หรือแทนที่ข้อมูลเดิมพร้อมจุดกู้คืนล่าสุด');
        assert.deepEqual(await page.$$eval('.text-panel button', (b) => b.map((x) => x.textContent)),
          ['นำเข้าข้อมูล', 'แทนที่ข้อมูลเดิม', 'สำรองข้อมูลปัจจุบัน', 'โหลดจุดกู้คืนล่าสุด', 'ปิด']);
        await chooseFile(page, saved);
        assert.equal(await area(page).inputValue(), fs.readFileSync(saved, 'utf8'));
        // The chosen document's lines stand as they are here too.
        assert.equal(await area(page).getAttribute('wrap'), 'off');
        assert.ok(await area(page).evaluate((a) => a.scrollWidth > 10 * a.clientWidth));
        await restore(page, 'นำเข้าข้อมูล');
        assert.equal(log.last().message, 'นำเข้าข้อมูล 2 สินค้า / 1 บิล / 1 รูป?');
        assert.equal(await h.status(page), 'Restore สำเร็จ');
        assert.equal(await page.locator('.text-panel').count(), 0);
        assert.equal(await exported(program), original);
        assert.deepEqual(log.alerts(), []);

        // Products, photos and report are drawn anew.
        assert.deepEqual(await h.figures(page), { total: '0', count: '0', qty: '0' });
        await h.tab(page, '01 ขายสินค้า');
        assert.equal(await page.textContent('#photo-status'), 'รูปเก็บในเครื่องเท่านั้น • 1 รูป');
        assert.equal(await page.textContent('#photo-mode'), 'Compact Mode');
        assert.deepEqual(await page.$$eval('#tiles .tile > :first-child', (n) =>
          n.map((x) => x.tagName)), ['DIV', 'IMG']);
        assert.deepEqual(await h.tileNames(page), ['กาแฟ <ร้อน>', 'ชา']);
      });
    });

  test('restore from pasted text: refusals come before the question, declining changes nothing',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      const big = path.join(dir, 'big.json');
      fs.writeFileSync(big, '{}');
      fs.truncateSync(big, 83886081);
      const photo = await jpeg(page, 400);
      const doc = withPhotos(shop([[1, 'กาแฟ', 10], [2, 'ชา', 15]], true), { 1: photo }, 'compact');
      const empty = await exported(program);

      await openRestore(page);
      await chooseFile(page, big);
      assert.deepEqual(log.alerts(), ['ไฟล์ใหญ่เกิน 80 MB']);
      assert.equal(await area(page).inputValue(), '');
      await area(page).fill(JSON.stringify({ ...shop([[1, 'กาแฟ', 10]]), photoMode: '' }));
      await restore(page, 'นำเข้าข้อมูล');
      assert.equal(log.last().message, 'Backup v1 ต้องไม่มีรูป');
      assert.equal(await h.status(page), 'Backup v1 ต้องไม่มีรูป');

      // Declined: no message, the text stays, nothing is sent.
      log.clear();
      await area(page).fill(JSON.stringify(doc));
      log.answer(false);
      await restore(page, 'นำเข้าข้อมูล');
      assert.deepEqual(log.seen, [{ type: 'confirm', message: 'นำเข้าข้อมูล 2 สินค้า / 1 บิล / 1 รูป?' }]);
      assert.equal(await area(page).inputValue(), JSON.stringify(doc));
      assert.equal(await h.status(page), 'Backup v1 ต้องไม่มีรูป');
      assert.equal(await exported(program), empty);

      await restore(page, 'นำเข้าข้อมูล');
      assert.equal(await h.status(page), 'Restore สำเร็จ');
      const photos = (await h.apiCall(program, 'GET', 'photos')).json;
      assert.deepEqual(photos, { images: { 1: photo }, mode: 'compact' });
      assert.equal(JSON.parse(await exported(program)).sales[0].total, 30);

      // A shop with data takes no restore, and nobody is asked.
      log.clear();
      await openRestore(page);
      await area(page).fill(JSON.stringify(shop([[5, 'ขนม', 20]])));
      await restore(page, 'นำเข้าข้อมูล');
      assert.deepEqual(log.seen, [{ type: 'alert', message: NOT_EMPTY }]);
      // A cart with a line stops a restore before the text is read.
      await page.click('.text-panel button:text-is("ปิด")');
      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'ชา').click();
      await openRestore(page);
      await restore(page, 'นำเข้าข้อมูล');
      assert.equal(log.last().message, 'ล้างตะกร้าก่อน Restore');
      // Choosing no file empties the text area.
      await area(page).fill('{}');
      await chooseFile(page, []);
      assert.equal(await area(page).inputValue(), '');
    }));

  test('replacement saves a recovery point that Recovery JSON shows; other tabs stop it',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program, context) => {
      const before = shop([[1, 'กาแฟ', 10], [2, 'ชา', 15]], true);
      assert.equal((await h.apiCall(program, 'POST', 'restore-json', before)).status, 200);
      await page.reload();
      const old = await exported(program);
      // A half-typed product that the replacement clears.
      await h.tab(page, '02 สินค้า');
      await page.fill('#name', 'ครึ่งทาง');

      await h.tab(page, '03 รายงาน');
      await page.click('#recovery');
      await h.idle(page);
      assert.deepEqual(log.alerts(), [NO_POINT]);
      assert.equal(await h.status(page), NO_POINT);
      assert.equal(await page.locator('.text-panel').count(), 0);

      await openRestore(page);
      await page.click('.text-panel button:text-is("โหลดจุดกู้คืนล่าสุด")');
      await h.idle(page);
      assert.deepEqual(log.alerts(), [NO_POINT, NO_POINT]);
      const waiting = page.waitForEvent('download');
      await page.click('.text-panel button:text-is("สำรองข้อมูลปัจจุบัน")');
      await h.idle(page);
      assert.equal(await page.locator('.text-panel').count(), 2);
      assert.equal(await page.textContent('.text-panel:last-of-type h2'), 'Backup JSON');
      await page.click('.text-panel:last-of-type button:text-is("ดาวน์โหลดไฟล์")');
      const file = await waiting;
      assert.equal(file.suggestedFilename(), 'Pellimar-before-restore-' + h.today() + '.json');
      assert.deepEqual(JSON.parse(fs.readFileSync(await file.path(), 'utf8')), JSON.parse(old));
      await page.click('.text-panel:last-of-type button:text-is("ปิด")');

      const next = shop([[1, 'โกโก้', 25]]);
      await area(page).fill(JSON.stringify(next));
      const other = await context.newPage();
      h.dialogs(other);
      await other.goto(program.url);
      log.clear();
      await restore(page, 'แทนที่ข้อมูลเดิม');
      assert.deepEqual(log.seen.map((d) => d.message), [
        'แทนที่ข้อมูลทั้งหมดในร้านนี้ (2 สินค้า / 1 บิล) ด้วย 1 สินค้า / 0 บิล / 0 รูป?\n' + NOTICE,
        'ปิดแท็บ POS อื่นทั้งหมดก่อนแทนที่ข้อมูล']);
      assert.equal(await h.status(page), 'ปิดแท็บ POS อื่นทั้งหมดก่อนแทนที่ข้อมูล');
      assert.equal(await exported(program), old);

      await other.close();
      // The program sees the other page's stream end within a moment.
      await h.sleep(500);
      const started = Date.now();
      await restore(page, 'แทนที่ข้อมูลเดิม');
      assert.equal(await h.status(page), REPLACED);
      assert.equal(await page.locator('.text-panel').count(), 0);
      assert.equal(await page.inputValue('#name'), '');
      assert.deepEqual(await h.tileNames(page), ['โกโก้']);
      assert.deepEqual(JSON.parse(await exported(program)), next);

      // The point holds the shop from before, stamped with the replacement's
      // moment, shown in Thai local time.
      const point = (await h.apiCall(program, 'GET', 'recovery')).json;
      assert.match(point.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.ok(Math.abs(Date.parse(point.at) - started) < 5000, point.at);
      const shown = await page.evaluate((at) => new Date(at).toLocaleString('th-TH'), point.at);
      log.clear();
      await page.click('#recovery');
      await h.idle(page);
      assert.deepEqual(log.alerts(),
        ['จุดกู้คืนก่อนแทนที่: ' + shown + ' • ดาวน์โหลดเก็บไว้นอกเครื่อง']);
      assert.match(shown, /^\d{1,2}\/\d{1,2}\/25\d\d \d{1,2}:\d\d:\d\d$/);
      assert.equal(await page.textContent('.text-panel h2'), 'Recovery JSON');
      assert.equal(await area(page).isEditable(), false);
      assert.deepEqual(JSON.parse(await area(page).inputValue()), JSON.parse(old));
      const recoveryFile = page.waitForEvent('download');
      await page.click('.text-panel button:text-is("ดาวน์โหลดไฟล์")');
      assert.equal((await recoveryFile).suggestedFilename(),
        'Pellimar-recovery-' + h.today() + '.json');
      await page.click('.text-panel button:text-is("ปิด")');

      await openRestore(page);
      await page.click('.text-panel button:text-is("โหลดจุดกู้คืนล่าสุด")');
      await h.idle(page);
      assert.equal(await area(page).inputValue(), JSON.stringify(JSON.parse(old), null, 2));
      await shot(page, 'restore-form');
    }));

  // The elements the renderer styled and the layout objects it laid out, in
  // each style pass and layout of the page's main thread, from a Chrome
  // trace of work().
  async function restyledAndLaidOut(page, work) {
    await browser.startTracing(page, { categories: ['devtools.timeline'] });
    let trace;
    try {
      await work();
    } finally {
      trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
    }
    const styled = [];
    const laidOut = [];
    for (const e of trace.traceEvents) {
      if (e.name === 'UpdateLayoutTree' && e.args && e.args.elementCount !== undefined) {
        styled.push(e.args.elementCount);
      } else if (e.name === 'Layout' && e.args && e.args.beginData) {
        laidOut.push(e.args.beginData.dirtyObjects);
      }
    }
    return { styled: Math.max(0, ...styled), laidOut: Math.max(0, ...laidOut) };
  }

  test('a restore, declined or done, leaves the chosen text as it was laid out',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      // A document of some 20,000 lines: the panel holds each line as
      // elements of its own, and a restyle of the text area reaches them all.
      const products = [];
      for (let id = 1; id <= 3000; id++) products.push([id, 'สินค้า ' + id, id]);
      const text = JSON.stringify(shop(products, true), null, 2);
      const lines = text.split('\n').length;
      const file = path.join(dir, 'lines.json');
      fs.writeFileSync(file, text);
      await openRestore(page);
      await chooseFile(page, file);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

      const run = await restyledAndLaidOut(page, async () => {
        log.answer(false);
        await restore(page, 'นำเข้าข้อมูล');
        assert.equal(await page.isVisible('#restore-preview'), true);
        await restore(page, 'นำเข้าข้อมูล');
      });
      assert.deepEqual(log.seen.map((d) => d.message),
        ['นำเข้าข้อมูล 3000 สินค้า / 1 บิล / 0 รูป?', 'นำเข้าข้อมูล 3000 สินค้า / 1 บิล / 0 รูป?']);
      assert.equal(await h.status(page), 'Restore สำเร็จ');
      assert.ok(run.styled < lines / 10 && run.laidOut < lines / 10,
        JSON.stringify({ lines, ...run }));
    }, { noErrors: true }));

  test('a document of over a mebibyte restored from the form reaches the program whole',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      // Bodies of this size go out as a Blob rather than a string.
      const doc = h.bigShop(200, 4000);
      assert.ok(JSON.stringify(doc).length > 1048576);
      const file = path.join(dir, 'big.json');
      fs.writeFileSync(file, JSON.stringify(doc, null, 2));
      await openRestore(page);
      await chooseFile(page, file);
      await restore(page, 'นำเข้าข้อมูล');
      assert.deepEqual(log.seen.map((d) => d.message), ['นำเข้าข้อมูล 200 สินค้า / 4000 บิล / 0 รูป?']);
      assert.equal(await h.status(page), 'Restore สำเร็จ');
      const back = JSON.parse(await exported(program));
      assert.deepEqual(back.products, doc.products);
      // The export lists the newest bill first.
      assert.deepEqual(back.sales.slice().reverse(), doc.sales);
    }, { noErrors: true }));

  test('trial edition: a version-1 restore works; photos, replacement and recovery do not',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const context = await h.newContext(browser);
      try {
        const { page, log } = await h.openTrial(context);
        const stored = () => page.evaluate((key) => localStorage.getItem(key), h.STORE_KEY);
        const photo = await jpeg(page, 400);
        const small = await jpeg(page, 10);
        const base = shop([[1, 'กาแฟ', 10], [2, 'ชา', 15]], true);

        // The page's own checks, before anything is asked or sent.
        const refused = [
          ['', null],
          ['null', null],
          [JSON.stringify({ ...base, productImages: null }), 'Backup v1 ต้องไม่มีรูป'],
          [JSON.stringify({ ...base, version: 3 }), 'ไฟล์ Backup ไม่ถูกต้อง'],
          [JSON.stringify({ ...withPhotos(base, {}, 'compact'), format: 'other' }),
            'ไฟล์ Backup ไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, {}, 'Photo')), 'คลังรูปไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, [], 'compact')), 'คลังรูปไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, { '01': photo }, 'compact')), 'รหัสรูปไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, { 0: photo }, 'compact')), 'รหัสรูปไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, { 9007199254740992: photo }, 'compact')),
            'รหัสรูปไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, { 3: photo }, 'compact')), 'รูปไม่มีสินค้าที่ตรงกัน'],
          [JSON.stringify(withPhotos(base, { 1: 'data:image/png;base64,AAAA' }, 'compact')),
            'รูปใน Backup ไม่ถูกต้อง'],
          [JSON.stringify(withPhotos(base, { 1: photo.slice(0, -4) + 'AAA=' }, 'compact')),
            'รูป JPEG ไม่ถูกต้อง'],
          [JSON.stringify({ ...base, sales: [{ ...base.sales[0], total: 31 }] }), 'ยอดบิลไม่ตรง'],
        ];
        await openRestore(page);
        for (const [text, message] of refused) {
          log.clear();
          await area(page).fill(text);
          await restore(page, 'นำเข้าข้อมูล');
          assert.equal(log.seen.length, 1, text);
          assert.equal(log.seen[0].type, 'alert', text);
          if (message) assert.equal(log.seen[0].message, message, text);
          else assert.ok(log.seen[0].message.length > 0);
        }
        assert.equal(await stored(), null);

        // A photo of the wrong size is found after the question.
        log.clear();
        await area(page).fill(JSON.stringify(withPhotos(base, { 1: small }, 'compact')));
        await restore(page, 'นำเข้าข้อมูล');
        assert.deepEqual(log.seen.map((d) => d.type + ' ' + d.message), [
          'confirm นำเข้าข้อมูล 2 สินค้า / 1 บิล / 1 รูป?',
          'alert รูป Backup ต้องมีขนาด 400 × 400']);
        assert.equal(await page.$eval('main', (m) => m.inert), false);

        // The trial store takes no photos, no replacement and no recovery.
        log.clear();
        await area(page).fill(JSON.stringify(withPhotos(base, { 1: photo }, 'photo')));
        await restore(page, 'นำเข้าข้อมูล');
        // Photo mode alone keeps a document at version 2, which the store refuses.
        await area(page).fill(JSON.stringify(withPhotos(base, {}, 'photo')));
        await restore(page, 'นำเข้าข้อมูล');
        assert.deepEqual(log.seen.map((d) => d.type + ' ' + d.message), [
          'confirm นำเข้าข้อมูล 2 สินค้า / 1 บิล / 1 รูป?', 'alert ไฟล์ Backup ไม่ถูกต้อง',
          'confirm นำเข้าข้อมูล 2 สินค้า / 1 บิล / 0 รูป?', 'alert ไฟล์ Backup ไม่ถูกต้อง']);
        await area(page).fill(JSON.stringify(base));
        await restore(page, 'แทนที่ข้อมูลเดิม');
        assert.equal(log.last().message, 'ไม่รองรับคำสั่ง');
        assert.equal(log.seen[log.seen.length - 2].type, 'confirm');
        await page.click('.text-panel button:text-is("โหลดจุดกู้คืนล่าสุด")');
        await h.idle(page);
        assert.equal(log.last().message, 'ไม่รองรับคำสั่ง');
        assert.equal(await stored(), null);

        // A version-2 document without photos in compact mode goes as version 1.
        await area(page).fill(JSON.stringify(withPhotos(base, {}, 'compact')));
        await restore(page, 'นำเข้าข้อมูล');
        assert.equal(await h.status(page), 'Restore สำเร็จ');
        assert.equal(await page.locator('.text-panel').count(), 0);
        assert.deepEqual(JSON.parse(await stored()), base);
        assert.equal(await page.textContent('#photo-status'), READ_FAILED);
        assert.deepEqual(await h.tileNames(page), ['กาแฟ', 'ชา']);

        await page.click('#backup');
        await h.idle(page);
        assert.deepEqual(JSON.parse(await area(page).inputValue()), base);
        await page.click('.text-panel button:text-is("ปิด")');
        log.clear();
        await page.click('#recovery');
        await h.idle(page);
        assert.deepEqual(log.alerts(), ['ไม่รองรับคำสั่ง']);
        assert.equal(await h.status(page), 'ไม่รองรับคำสั่ง');
      } finally {
        await context.close();
      }
    });
});

// Screenshots for a look by eye, when POS_SHOTS names a folder.
async function shot(page, name) {
  if (process.env.POS_SHOTS) {
    await page.screenshot({ path: path.join(process.env.POS_SHOTS, name + '.png') });
  }
}
