// The desktop edition: the real program started with --no-browser in a temp
// folder, its page opened with the session key.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

const READY = 'พร้อมใช้งาน · SQLite ในเครื่อง';

describe('desktop edition through the program', () => {
  let browser;
  before(async () => {
    browser = await h.launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  // One program and one fresh context per test; both end on every way out.
  const withProgram = (fn) => h.withProgram(browser, fn, { noErrors: true });


  async function addThree(page) {
    await h.tab(page, '02 สินค้า');
    await h.addProduct(page, 'กาแฟเย็น', '1,234');
    await h.addProduct(page, 'ชาไทย', '45');
    await h.addProduct(page, 'ขนมปัง', '60');
  }

  test('the page opens only with the key and holds its stream',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program, context) => {
      assert.equal(await h.status(page), READY);
      assert.equal(await page.isVisible('#exit'), true);
      assert.equal(await page.$eval('#sqlite', (b) => b.hidden), false);
      assert.deepEqual(log.alerts(), []);

      const other = await context.newPage();
      const noKey = await other.goto(h.ORIGIN + '/');
      assert.equal(noKey.status(), 403);
      assert.equal(await noKey.text(), 'Open Pellimar POS from its EXE\n');
      const shortKey = await other.goto(h.ORIGIN + '/?key=' + program.key.slice(1));
      assert.equal(shortKey.status(), 403);
      await other.close();

      // A plain-text refusal of the product request fails start-up; the
      // stream opened before it stays open.
      const failing = await context.newPage();
      const failLog = h.dialogs(failing);
      await failing.route('**/api/products', (route) =>
        route.fulfill({ status: 403, contentType: 'text/plain', body: 'Unauthorized\n' }));
      const streams = [];
      failing.on('request', (r) => {
        if (r.url().includes('/api/session')) streams.push(r.url());
      });
      await failing.goto(program.url);
      assert.equal(await h.status(failing), 'เปิดโปรแกรมไม่ได้: ไม่สามารถติดต่อโปรแกรมในเครื่อง');
      assert.deepEqual(failLog.alerts(), ['ไม่สามารถติดต่อโปรแกรมในเครื่อง']);
      assert.equal(await failing.$$eval('button', (b) => b.every((x) => x.disabled)), true);
      assert.deepEqual(streams, [h.ORIGIN + '/api/session?key=' + program.key]);
      await failing.close();

      // A stream refused for good says so in the status line.
      const refused = await context.newPage();
      h.dialogs(refused);
      await refused.route('**/api/session?*', (route) =>
        route.fulfill({ status: 503, contentType: 'text/plain', body: 'POS is closing\n' }));
      await refused.goto(program.url);
      await refused.waitForFunction(() => document.getElementById('status').textContent ===
        'การเชื่อมต่อสิ้นสุดแล้ว กรุณาเปิด Pellimar-POS.exe ใหม่');
      await refused.close();
    }));

  test('products, sale with tiles and cart controls, and a product changed under the cart',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      await addThree(page);
      assert.deepEqual(await h.productRows(page), [
        ['กาแฟเย็น', '1,234', 'เปิดขาย'], ['ชาไทย', '45', 'เปิดขาย'], ['ขนมปัง', '60', 'เปิดขาย']]);
      const stored = await h.apiCall(program, 'GET', 'products');
      assert.equal(stored.json[0].price, 1234);

      await page.locator('#plist tr', { hasText: 'ชาไทย' }).locator('button:text-is("แก้ไข")').click();
      await h.addProduct(page, 'ชาไทยเย็น', '50');
      await page.locator('#plist tr', { hasText: 'ขนมปัง' }).locator('button:text-is("ปิดขาย")').click();
      assert.deepEqual(await h.productRows(page), [
        ['กาแฟเย็น', '1,234', 'เปิดขาย'], ['ชาไทยเย็น', '50', 'เปิดขาย'], ['ขนมปัง', '60', 'ปิดขาย']]);
      await h.tab(page, '01 ขายสินค้า');
      assert.deepEqual(await h.tileNames(page), ['กาแฟเย็น', 'ชาไทยเย็น']);

      await h.tileByName(page, 'กาแฟเย็น').click();
      await h.tileByName(page, 'ชาไทยเย็น').click();
      await h.tileByName(page, 'ชาไทยเย็น').click();
      await h.cartButton(page, 'กาแฟเย็น', '+').click();
      await h.cartButton(page, 'กาแฟเย็น', '+').click();
      await h.cartButton(page, 'กาแฟเย็น', '\u2212').click();
      await h.cartButton(page, 'ชาไทยเย็น', '\u00d7').click();
      await h.tileByName(page, 'ชาไทยเย็น').click();
      assert.deepEqual(await h.cartRows(page),
        [['กาแฟเย็น', '2', '2,468'], ['ชาไทยเย็น', '1', '50']]);
      assert.equal(await page.textContent('#total'), '2,518');

      await page.click('#pay');
      assert.equal(log.last().message, 'ตรวจสอบแล้วว่าได้รับ 2,518 sats ใน Wallet ใช่หรือไม่?');
      assert.equal(await h.status(page), 'บันทึกบิล #1 เรียบร้อย');
      assert.equal(await page.textContent('#cart'), 'ยังไม่มีสินค้า');
      assert.equal(await page.textContent('#total'), '0');

      // Edited while its line is in the cart: the server refuses and the
      // cart stays as it was.
      await h.tileByName(page, 'กาแฟเย็น').click();
      await h.apiCall(program, 'POST', 'product', { id: 1, name: 'กาแฟเย็น', price: 1300, active: true });
      log.clear();
      await page.click('#pay');
      assert.deepEqual(log.alerts(), ['สินค้าเปลี่ยนแปลง กรุณาล้างตะกร้าและเลือกใหม่']);
      assert.equal(await h.status(page), 'สินค้าเปลี่ยนแปลง กรุณาล้างตะกร้าและเลือกใหม่');
      assert.deepEqual(await h.cartRows(page), [['กาแฟเย็น', '1', '1,234']]);
      assert.equal(await page.isEnabled('#pay'), true);
      const report = await h.apiCall(program, 'GET', 'report?from=' + h.today() + '&to=' + h.today());
      assert.equal(report.json.length, 1);
    }));

  test('cart bounds: the 10,000th tap and an amount beyond the ceiling',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log) => {
      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, 'ลูกอม', '1');
      await h.addProduct(page, 'ทองคำ', '1,050,000,000,000,001');
      await h.tab(page, '01 ขายสินค้า');
      await page.evaluate(() => {
        const tile = document.querySelector('#tiles .tile');
        for (let i = 0; i < 9999; i++) tile.click();
      });
      assert.deepEqual(await h.cartRows(page), [['ลูกอม', '9999', '9,999']]);
      await h.tileByName(page, 'ลูกอม').click();
      assert.deepEqual(log.alerts(), ['จำนวนเกินขอบเขต']);
      assert.deepEqual(await h.cartRows(page), [['ลูกอม', '9999', '9,999']]);
      await h.cartButton(page, 'ลูกอม', '\u00d7').click();

      await h.tileByName(page, 'ทองคำ').click();
      await h.tileByName(page, 'ทองคำ').click();
      assert.deepEqual(await h.cartRows(page), [['ทองคำ', '2', 'เกินขอบเขต']]);
      assert.equal(await page.textContent('#total'), 'เกินขอบเขต');
      assert.equal(await page.isDisabled('#pay'), true);
    }));

  test('reports: bill, figures, groups, void, and the CSV panel download',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      await addThree(page);
      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'กาแฟเย็น').click();
      await h.tileByName(page, 'ชาไทย').click();
      await h.tileByName(page, 'ชาไทย').click();
      await page.click('#pay');
      await h.tileByName(page, 'ขนมปัง').click();
      await page.click('#pay');
      assert.equal(await h.status(page), 'บันทึกบิล #2 เรียบร้อย');

      await h.tab(page, '03 รายงาน');
      assert.deepEqual(await h.figures(page), { total: '1,384', count: '2', qty: '4' });
      const rows = await h.tableRows(page, '#sales');
      assert.equal(rows.length, 2);
      assert.match(rows[0][0], new RegExp('^#2 · ' + h.today() + 'T\\d\\d:\\d\\d:\\d\\d\\+07:00$'));
      assert.match(rows[1][0], /^#1 · /);
      assert.deepEqual(rows[1].slice(1), ['กาแฟเย็น × 1 @ 1,234\nชาไทย × 2 @ 45', '1,324',
        'รับเงินแล้ว', 'ยกเลิกบิล']);
      assert.deepEqual(await h.tableRows(page, '#groups'),
        [['กาแฟเย็น', '1', '1,234'], ['ชาไทย', '2', '90'], ['ขนมปัง', '1', '60']]);

      log.answer('  ลูกค้ายกเลิก  ', true);
      await page.locator('#sales tr', { hasText: '#1 · ' }).locator('button:text-is("ยกเลิกบิล")').click();
      await h.idle(page);
      assert.deepEqual(log.seen.slice(-2).map((d) => [d.type, d.message]), [
        ['prompt', 'ระบุเหตุผลการยกเลิกบิล #1 (ไม่คืนเงินอัตโนมัติ)'],
        ['confirm', 'ยืนยันยกเลิกบิล #1?']]);
      const after = await h.tableRows(page, '#sales');
      assert.deepEqual(after[1].slice(3), ['ยกเลิก: ลูกค้ายกเลิก', '—']);
      assert.deepEqual(await h.figures(page), { total: '60', count: '1', qty: '1' });
      assert.deepEqual(await h.tableRows(page, '#groups'), [['ขนมปัง', '1', '60']]);

      // The CSV panel: the export of the listed bills, editable, downloaded
      // as edited with the CSV type and the day's name.
      await page.evaluate(() => {
        const original = URL.createObjectURL;
        window.blobTypes = [];
        URL.createObjectURL = function (blob) {
          window.blobTypes.push(blob.type);
          return original.call(URL, blob);
        };
      });
      await page.click('#csv');
      await h.idle(page);
      assert.equal(await page.textContent('.text-panel h2'), 'Export CSV');
      const area = page.locator('.text-panel textarea');
      assert.equal(await area.isEditable(), true);
      const text = await area.inputValue();
      const lines = text.split('\n');
      assert.equal(lines.length, 4);
      assert.match(lines[1], /^"2","[^"]+","PAID_MANUAL","ขนมปัง","60","1","60",""$/);
      assert.match(lines[2], /^"1","[^"]+","VOID","กาแฟเย็น","1234","1","1234","ลูกค้ายกเลิก"$/);
      assert.match(lines[3], /^"1","[^"]+","VOID","ชาไทย","45","2","90","ลูกค้ายกเลิก"$/);
      const edited = text + '\n"note","edited by hand"';
      await area.fill(edited);
      const downloadWait = page.waitForEvent('download');
      await page.click('.text-panel button:text-is("ดาวน์โหลดไฟล์")');
      const file = await downloadWait;
      assert.equal(file.suggestedFilename(), 'Pellimar-sales-' + h.today() + '.csv');
      assert.equal(fs.readFileSync(await file.path(), 'utf8'), edited);
      assert.deepEqual(await page.evaluate(() => window.blobTypes), ['text/csv;charset=utf-8']);
      await page.click('.text-panel button:text-is("ปิด")');
      assert.equal(await page.locator('.text-panel').count(), 0);

      // The database copy arrives as a download named for the day.
      const copyWait = page.waitForEvent('download');
      await page.click('#sqlite');
      const copy = await copyWait;
      assert.equal(copy.suggestedFilename(), 'Pellimar-backup-' + h.today() + '.sqlite3');
      const bytes = fs.readFileSync(await copy.path());
      assert.equal(bytes.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');

      // A bill voided meanwhile elsewhere: the server's message shows.
      await h.apiCall(program, 'POST', 'void', { id: 2, reason: 'จากหน้าอื่น' });
      log.clear();
      log.answer('ซ้ำ', true);
      await page.locator('#sales tr', { hasText: '#2 · ' }).locator('button:text-is("ยกเลิกบิล")').click();
      await h.idle(page);
      assert.deepEqual(log.alerts(), ['ไม่พบรายการหรือยกเลิกแล้ว']);
      assert.equal(await h.status(page), 'ไม่พบรายการหรือยกเลิกแล้ว');
    }));

  test('closing the tab ends the program about 5 s later',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      assert.equal(await h.status(page), READY);
      await h.sleep(300);
      const closed = Date.now();
      await page.close();
      const how = await h.waitExit(program, 15000);
      assert.ok(how, 'the program is still running');
      assert.equal(how.code, 0);
      const after = how.at - closed;
      assert.ok(after > 4000 && after < 9000, 'ended ' + after + ' ms after the tab');
    }));

  test('the stream lets go on pagehide, comes back on pageshow, and not after exit',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const program = await h.startProgram();
      const context = await h.newContext(browser);
      try {
        await context.addInitScript(() => {
          window.streams = [];
          const Original = window.EventSource;
          window.EventSource = function (url) {
            const s = new Original(url);
            window.streams.push(s);
            return s;
          };
          window.EventSource.CLOSED = Original.CLOSED;
        });
        const { page } = await h.openDesktop(context, program);
        assert.equal(await h.status(page), READY);
        const states = () => page.evaluate(() => window.streams.map((s) => s.readyState));
        await page.waitForFunction(() => window.streams[0].readyState === 1);

        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
        assert.deepEqual(await states(), [2]);
        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow')));
        await page.waitForFunction(() => window.streams.length === 2 &&
          window.streams[1].readyState === 1);
        // The new stream keeps the program past its 5 s grace time.
        assert.equal(await h.waitExit(program, 6500), null);
        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow')));
        assert.equal(await page.evaluate(() => window.streams.length), 2);

        // After the exit button the page opens no stream when shown again.
        await page.click('#exit');
        assert.deepEqual(await states(), [2, 2]);
        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow')));
        assert.equal(await page.evaluate(() => window.streams.length), 2);
        const how = await h.waitExit(program, 10000);
        assert.equal(how && how.code, 0);
      } finally {
        await context.close();
        await h.stopProgram(program);
      }
    });

  test('reports: the newest automatic snapshot and a list that downloads it',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      // The day's copy is made off the start path: wait until it is listed.
      let listed = [];
      while (!listed.length) {
        listed = (await h.apiCall(program, 'GET', 'snapshots')).json.snapshots;
        if (!listed.length) await h.sleep(20);
      }
      const name = listed[0].name;
      assert.match(name, /^sats-pos-\d{8}-\d{6}\.sqlite3$/);

      await h.tab(page, '03 รายงาน');
      assert.equal(await page.isVisible('#snapshots'), true);
      // The list is read in the background.
      await page.waitForFunction(() => document.getElementById('snapshot-last').textContent !== '');
      assert.deepEqual(listed.map((x) => [x.name, x.kind]), [[name, 'daily']]);
      const t = listed[0].time;  // the program's local time, the page's zone
      const d = t.slice(0, 4) + t.slice(5, 7) + t.slice(8, 10);
      const months = ['มกราคม', 'กุมภาพันธ์', 'มีนาคม', 'เมษายน', 'พฤษภาคม', 'มิถุนายน', 'กรกฎาคม',
        'สิงหาคม', 'กันยายน', 'ตุลาคม', 'พฤศจิกายน', 'ธันวาคม'];
      const thaiDay = `${+d.slice(6)} ${months[+d.slice(4, 6) - 1]} ${+d.slice(0, 4) + 543}`;
      assert.match(await page.textContent('#snapshot-last'),
        new RegExp('^สำรองอัตโนมัติล่าสุด: ' + thaiDay + ' เวลา ' + t.slice(11, 16) + '$'));
      await page.click('#snapshots summary');
      const buttons = page.locator('#snapshot-list button');
      assert.equal(await buttons.count(), 1);
      assert.equal(await buttons.first().getAttribute('data-snapshot'), name);
      const [download] = await Promise.all([page.waitForEvent('download'), buttons.first().click()]);
      assert.equal(download.suggestedFilename(), name);
      assert.deepEqual(fs.readFileSync(await download.path()),
        fs.readFileSync(program.dir + '/backups/' + name));
      assert.deepEqual(log.alerts(), []);
    }));

  test('the exit button asks, closes the page and ends the program',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log, program) => {
      log.answer(false);
      await page.click('#exit');
      assert.equal(log.last().message, 'ปิด Pellimar POS? ตะกร้าที่ยังไม่บันทึกจะหายไป');
      assert.equal(await h.waitExit(program, 500), null);
      assert.equal(await h.status(page), READY);

      await page.click('#exit');
      assert.equal(await page.textContent('body'), 'ปิดโปรแกรมแล้ว สามารถปิดแท็บนี้ได้');
      assert.equal(await page.$$eval('body > *', (n) => n.map((x) => x.tagName).join()), 'MAIN');
      const how = await h.waitExit(program, 10000);
      assert.ok(how, 'the program is still running');
      assert.equal(how.code, 0);
    }));
});
