// The trial edition: the built page opened from its file, keeping the shop
// in the browser's localStorage.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

const TRIAL = 'รุ่นทดลอง Browser storage · สำรอง JSON เป็นประจำ';

describe('trial edition from the page file', () => {
  let browser;
  before(async () => {
    browser = await h.launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  async function withTrial(fn, options) {
    const context = await h.newContext(browser, options);
    try {
      const { page, log } = await h.openTrial(context);
      await fn(page, log, context);
      assert.deepEqual(log.errors, []);
    } finally {
      await context.close();
    }
  }

  test('starts on browser storage with no stream and without the desktop buttons',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const context = await h.newContext(browser);
      try {
        await context.addInitScript(() => {
          window.streamsOpened = 0;
          const Original = window.EventSource;
          window.EventSource = function (url) {
            window.streamsOpened++;
            return new Original(url);
          };
        });
        const page = await context.newPage();
        const requests = [];
        page.on('request', (r) => requests.push(r.url()));
        h.dialogs(page);
        await page.goto(h.fileUrl());

        assert.equal(await h.status(page), TRIAL);
        assert.equal(await page.evaluate(() => window.streamsOpened), 0);
        assert.deepEqual(requests, [h.fileUrl()]);
        assert.deepEqual(await page.$$eval('#exit, #sqlite', (b) => b.map((x) => x.hidden)),
          [true, true]);
        assert.equal(await page.$eval('#snapshots', (s) => s.hidden), true);
        assert.equal(await page.title(), await page.evaluate(() => document.title));
        assert.match(await page.title(), /^Pellimar POS — \S/);
        assert.equal(await page.textContent('#tiles'), 'เพิ่มสินค้าในหน้า 02 สินค้า');
        assert.equal(await page.textContent('#plist'), 'ยังไม่มีสินค้า');
        assert.equal(await page.textContent('#cart'), 'ยังไม่มีสินค้า');
        assert.equal(await page.textContent('#total'), '0');
        assert.equal(await page.isDisabled('#pay'), true);
        assert.equal(await page.isDisabled('#clear'), true);
        // Nothing is stored before the first change.
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), h.STORE_KEY), null);
        // Both date fields hold today.
        assert.equal(await page.inputValue('#from'), h.today());
        assert.equal(await page.inputValue('#to'), h.today());
        // Only the sale section shows, and its tab is the active one.
        assert.deepEqual(await page.$$eval('main > section',
          (s) => s.filter((x) => !x.hidden).map((x) => x.id)), ['pos']);
        assert.deepEqual(await page.$$eval('nav button.on', (b) => b.map((x) => x.dataset.tab)),
          ['pos']);
      } finally {
        await context.close();
      }
    });

  test('a key that is not exactly 64 lower-case hex digits in its own parameter means trial',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const hex = 'a1'.repeat(32);
      const queries = [
        '?key=' + hex.slice(1),
        '?key=' + hex + 'b',
        '?key=' + hex.toUpperCase(),
        '?mykey=' + hex,
        '?key=' + hex.slice(0, 63) + 'g',
      ];
      const context = await h.newContext(browser);
      try {
        const page = await context.newPage();
        const log = h.dialogs(page);
        for (const q of queries) {
          await page.goto(h.fileUrl() + q);
          assert.equal(await h.status(page), TRIAL, q);
        }
        assert.deepEqual(log.alerts(), []);
      } finally {
        await context.close();
      }
    });

  test('products: add, separators, refusals, edit and switching off',
    { timeout: h.TEST_TIMEOUT }, () => withTrial(async (page, log) => {
      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, '  กาแฟเย็น  ', ' 1,234 ');
      assert.equal(await h.status(page), 'บันทึกสินค้าแล้ว');
      assert.equal(await page.inputValue('#name'), '');
      assert.equal(await page.inputValue('#price'), '');
      await h.addProduct(page, 'ชาไทย', '0045');
      await h.addProduct(page, 'ขนมปัง', '60');
      assert.deepEqual(await h.productRows(page), [
        ['กาแฟเย็น', '1,234', 'เปิดขาย'], ['ชาไทย', '45', 'เปิดขาย'], ['ขนมปัง', '60', 'เปิดขาย']]);

      // Refused prices and names change nothing and keep the fields.
      const refused = [
        ['น้ำ', '1.5', 'ราคาเป็นจำนวนเต็มบวกหน่วย sats'],
        ['น้ำ', '-3', 'ราคาเป็นจำนวนเต็มบวกหน่วย sats'],
        ['น้ำ', '0', 'ราคาเป็นจำนวนเต็มบวกหน่วย sats'],
        ['น้ำ', '2100000000000001', 'ราคาเป็นจำนวนเต็มบวกหน่วย sats'],
        ['น้ำ', '12a', 'ราคาเป็นจำนวนเต็มบวกหน่วย sats'],
        ['   ', '10', 'ข้อความไม่ถูกต้อง'],
        ['   ', 'x', 'ราคาเป็นจำนวนเต็มบวกหน่วย sats'],
      ];
      for (const [name, price, message] of refused) {
        log.clear();
        await h.addProduct(page, name, price);
        assert.deepEqual(log.alerts(), [message], price);
        assert.equal(await h.status(page), message);
        assert.equal(await page.inputValue('#price'), price);
      }
      assert.equal((await h.productRows(page)).length, 3);

      // Edit: the fields take the product, the label changes, save keeps place.
      await page.locator('#plist tr', { hasText: 'ชาไทย' }).locator('button:text-is("แก้ไข")').click();
      assert.equal(await page.inputValue('#name'), 'ชาไทย');
      assert.equal(await page.inputValue('#price'), '45');
      assert.equal(await page.textContent('#save'), 'บันทึกการแก้ไข');
      await h.addProduct(page, 'ชาไทยเย็น', '50');
      assert.equal(await page.textContent('#save'), 'เพิ่มสินค้า');
      assert.deepEqual((await h.productRows(page))[1], ['ชาไทยเย็น', '50', 'เปิดขาย']);

      // Switch off: the tile goes, the row stays; editing keeps it off.
      await page.locator('#plist tr', { hasText: 'ขนมปัง' }).locator('button:text-is("ปิดขาย")').click();
      assert.deepEqual(await h.tileNames(page), ['กาแฟเย็น', 'ชาไทยเย็น']);
      await page.locator('#plist tr', { hasText: 'ขนมปัง' }).locator('button:text-is("แก้ไข")').click();
      await h.addProduct(page, 'ขนมปังปิ้ง', '65');
      assert.deepEqual((await h.productRows(page))[2], ['ขนมปังปิ้ง', '65', 'ปิดขาย']);
      await page.locator('#plist tr', { hasText: 'ขนมปังปิ้ง' }).locator('button:text-is("เปิดขาย")').click();
      assert.deepEqual(await h.tileNames(page), ['กาแฟเย็น', 'ชาไทยเย็น', 'ขนมปังปิ้ง']);

      // Reset leaves the edit state.
      await page.locator('#plist tr', { hasText: 'กาแฟเย็น' }).locator('button:text-is("แก้ไข")').click();
      await page.click('#reset');
      assert.equal(await page.textContent('#save'), 'เพิ่มสินค้า');
      assert.equal(await page.inputValue('#name'), '');

      // Tile texts: tooltip, accessible label, price style by length.
      const tile = h.tileByName(page, 'กาแฟเย็น');
      assert.equal(await tile.getAttribute('title'), 'กาแฟเย็น');
      assert.equal(await tile.getAttribute('aria-label'), 'กาแฟเย็น 1,234 sats');
      await h.addProduct(page, 'สิบล้าน', '10000000');
      await h.addProduct(page, 'ร้อยล้าน', '100000000');
      assert.equal(await h.tileByName(page, 'สิบล้าน').locator('.tile-price').getAttribute('class'),
        'tile-price');
      assert.equal(await h.tileByName(page, 'ร้อยล้าน').locator('.tile-price').getAttribute('class'),
        'tile-price long-price');
    }));

  test('sale, report, void and CSV persist across a reload',
    { timeout: h.TEST_TIMEOUT }, () => withTrial(async (page, log, context) => {
      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, 'กาแฟ', '1,000');
      await h.addProduct(page, 'ชา', '250');
      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'กาแฟ').click();
      await h.tileByName(page, 'ชา').click();
      await h.tileByName(page, 'กาแฟ').click();
      await h.cartButton(page, 'ชา', '+').click();
      await h.cartButton(page, 'ชา', '+').click();
      await h.cartButton(page, 'ชา', '\u2212').click();
      assert.deepEqual(await h.cartRows(page), [['กาแฟ', '2', '2,000'], ['ชา', '2', '500']]);
      assert.equal(await page.textContent('#total'), '2,500');

      // Declined confirmation: nothing recorded, cart kept.
      log.answer(false);
      await page.click('#pay');
      assert.equal(log.last().message, 'ตรวจสอบแล้วว่าได้รับ 2,500 sats ใน Wallet ใช่หรือไม่?');
      assert.equal((await h.cartRows(page)).length, 2);

      await page.click('#pay');
      assert.equal(await h.status(page), 'บันทึกบิล #1 เรียบร้อย');
      assert.equal(await page.textContent('#cart'), 'ยังไม่มีสินค้า');
      assert.equal(await page.isDisabled('#pay'), true);

      await h.reloadStored(context, page);
      assert.equal(await h.status(page), TRIAL);
      await h.tab(page, '03 รายงาน');
      assert.deepEqual(await h.figures(page), { total: '2,500', count: '1', qty: '4' });
      const rows = await h.tableRows(page, '#sales');
      assert.equal(rows.length, 1);
      assert.match(rows[0][0], new RegExp('^#1 · ' + h.today() + 'T\\d\\d:\\d\\d:\\d\\d\\+07:00$'));
      assert.equal(rows[0][1], 'กาแฟ × 2 @ 1,000\nชา × 2 @ 250');
      assert.deepEqual(rows[0].slice(2), ['2,500', 'รับเงินแล้ว', 'ยกเลิกบิล']);
      assert.deepEqual(await h.tableRows(page, '#groups'), [['กาแฟ', '2', '2,000'], ['ชา', '2', '500']]);

      log.answer('ลูกค้าขอคืน', true);
      await page.click('#sales button:text-is("ยกเลิกบิล")');
      await h.idle(page);
      assert.deepEqual(log.seen.slice(-2).map((d) => d.message),
        ['ระบุเหตุผลการยกเลิกบิล #1 (ไม่คืนเงินอัตโนมัติ)', 'ยืนยันยกเลิกบิล #1?']);
      await h.reloadStored(context, page);
      await h.tab(page, '03 รายงาน');
      assert.deepEqual((await h.tableRows(page, '#sales'))[0].slice(3), ['ยกเลิก: ลูกค้าขอคืน', '—']);
      assert.deepEqual(await h.figures(page), { total: '0', count: '0', qty: '0' });
      assert.deepEqual(await h.tableRows(page, '#groups'), [['ไม่พบรายการ']]);

      // The CSV holds the voided bill too.
      const downloadWait = page.waitForEvent('download');
      await page.click('#csv');
      await h.idle(page);
      const area = page.locator('.text-panel textarea');
      const text = await area.inputValue();
      assert.ok(text.startsWith('\ufeff"sale_id","datetime","status","product","unit_sats","qty",' +
        '"line_sats","void_reason"\n'));
      assert.ok(!text.includes('\r'));
      assert.match(text, /\n"1","[^"]+","VOID","กาแฟ","1000","2","2000","ลูกค้าขอคืน"\n/);
      await page.click('.text-panel button:text-is("ดาวน์โหลดไฟล์")');
      const file = await downloadWait;
      assert.equal(file.suggestedFilename(), 'Pellimar-sales-' + h.today() + '.csv');
      assert.equal(fs.readFileSync(await file.path(), 'utf8'), text);

      // Without download links the panel says so; the text stays to copy.
      await page.evaluate(() => {
        delete HTMLAnchorElement.prototype.download;
      });
      log.clear();
      await page.click('.text-panel button:text-is("ดาวน์โหลดไฟล์")');
      const refusal = 'เบราว์เซอร์นี้ไม่รองรับการดาวน์โหลดไฟล์ ใช้โหมดคัดลอกข้อมูลแทน';
      assert.deepEqual(log.alerts(), [refusal]);
      assert.equal(await h.status(page), refusal);
      assert.equal(await area.inputValue(), text);
    }));

  test('a damaged stored document fails start-up and disables every button',
    { timeout: h.TEST_TIMEOUT }, () => withTrial(async (page, log, context) => {
      await page.evaluate((k) => localStorage.setItem(k, '{"format":"pellimar-pos"'), h.STORE_KEY);
      await h.reloadStored(context, page);
      const text = await h.status(page);
      assert.match(text, /^เปิดโปรแกรมไม่ได้: \S/);
      assert.deepEqual(log.alerts(), [text.slice('เปิดโปรแกรมไม่ได้: '.length)]);
      assert.deepEqual(await page.$$eval('button', (b) => b.filter((x) => !x.disabled).length), 0);

      // A document that parses but fails the shop's rules fails the same way.
      log.clear();
      await page.evaluate((k) => localStorage.setItem(k,
        '{"format":"pellimar-pos","version":"1","products":[],"sales":[]}'), h.STORE_KEY);
      await h.reloadStored(context, page);
      assert.equal(await h.status(page), 'เปิดโปรแกรมไม่ได้: ไฟล์ Backup ไม่ถูกต้อง');
      assert.deepEqual(log.alerts(), ['ไฟล์ Backup ไม่ถูกต้อง']);
      assert.equal(await page.isDisabled('#donate-copy'), true);
    }));

  test('storage that the browser refuses fails start-up with its own message',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const context = await h.newContext(browser);
      try {
        await context.addInitScript(() => {
          Storage.prototype.setItem = function () {
            throw new Error('storage refused');
          };
        });
        const { page, log } = await h.openTrial(context);
        assert.equal(await h.status(page), 'เปิดโปรแกรมไม่ได้: storage refused');
        assert.deepEqual(log.alerts(), ['storage refused']);
        assert.equal(await page.isDisabled('#pay'), true);
        assert.equal(await page.isDisabled('nav button >> nth=0'), true);
      } finally {
        await context.close();
      }
    });

  test('cart bounds: the 10,000th piece and an amount beyond the ceiling',
    { timeout: h.TEST_TIMEOUT }, () => withTrial(async (page, log) => {
      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, 'ลูกอม', '1');
      await h.addProduct(page, 'ทองคำ', '1050000000000001');
      await h.tab(page, '01 ขายสินค้า');
      await page.evaluate(() => {
        const tile = document.querySelector('#tiles .tile');
        for (let i = 0; i < 9999; i++) tile.click();
      });
      assert.deepEqual(await h.cartRows(page), [['ลูกอม', '9999', '9,999']]);
      assert.deepEqual(log.alerts(), []);
      await h.tileByName(page, 'ลูกอม').click();
      assert.deepEqual(log.alerts(), ['จำนวนเกินขอบเขต']);
      assert.equal(await h.status(page), 'จำนวนเกินขอบเขต');
      await h.cartButton(page, 'ลูกอม', '+').click();
      assert.deepEqual(await h.cartRows(page), [['ลูกอม', '9999', '9,999']]);
      await h.cartButton(page, 'ลูกอม', '\u00d7').click();

      await h.tileByName(page, 'ทองคำ').click();
      assert.equal(await page.textContent('#total'), '1,050,000,000,000,001');
      assert.equal(await page.isEnabled('#pay'), true);
      await h.tileByName(page, 'ทองคำ').click();
      assert.deepEqual(await h.cartRows(page), [['ทองคำ', '2', 'เกินขอบเขต']]);
      assert.equal(await page.textContent('#total'), 'เกินขอบเขต');
      assert.equal(await page.isDisabled('#pay'), true);
      assert.equal(await page.isEnabled('#clear'), true);

      // Clear asks first.
      log.answer(false);
      await page.click('#clear');
      assert.equal(log.last().message, 'ล้างตะกร้าสินค้า?');
      assert.equal((await h.cartRows(page)).length, 1);
      await page.click('#clear');
      assert.equal(await page.textContent('#cart'), 'ยังไม่มีสินค้า');
    }));

  test('a product changed after its line was made fails the sale and the cart stays',
    { timeout: h.TEST_TIMEOUT }, () => withTrial(async (page, log) => {
      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, 'น้ำส้ม', '30');
      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'น้ำส้ม').click();
      await h.tab(page, '02 สินค้า');
      await page.locator('#plist button:text-is("แก้ไข")').click();
      await h.addProduct(page, 'น้ำส้ม', '35');
      await h.tab(page, '01 ขายสินค้า');
      await page.click('#pay');
      assert.equal(await h.status(page), 'สินค้าเปลี่ยนแปลง กรุณาเลือกใหม่');
      assert.equal(log.last().message, 'สินค้าเปลี่ยนแปลง กรุณาเลือกใหม่');
      assert.deepEqual(await h.cartRows(page), [['น้ำส้ม', '1', '30']]);
      assert.equal(await page.isEnabled('#pay'), true);
    }));

  test('reports: range refusals keep the shown report, and the tab fetches afresh',
    { timeout: h.TEST_TIMEOUT }, () => withTrial(async (page, log, context) => {
      await h.tab(page, '03 รายงาน');
      assert.deepEqual(await h.figures(page), { total: '0', count: '0', qty: '0' });
      assert.deepEqual(await h.tableRows(page, '#sales'), [['ไม่พบรายการ']]);

      // A sale made in another tab shows when the tab is shown again.
      const other = await context.newPage();
      h.dialogs(other);
      await other.goto(h.fileUrl());
      await h.tab(other, '02 สินค้า');
      await h.addProduct(other, 'โกโก้', '40');
      await h.tab(other, '01 ขายสินค้า');
      await h.tileByName(other, 'โกโก้').click();
      await other.click('#pay');
      await other.close();
      await page.bringToFront();
      await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k)).sales.length === 1,
        h.STORE_KEY);
      await h.tab(page, '03 รายงาน');
      assert.deepEqual(await h.figures(page), { total: '40', count: '1', qty: '1' });

      await page.fill('#from', '2030-01-02');
      await page.fill('#to', '2030-01-01');
      log.clear();
      await page.click('#refresh');
      await h.idle(page);
      assert.deepEqual(log.alerts(), ['ช่วงวันที่ไม่ถูกต้อง']);
      assert.equal((await h.tableRows(page, '#sales')).length, 1);
      assert.deepEqual(await h.figures(page), { total: '40', count: '1', qty: '1' });

      // The CSV button with the same range opens no panel.
      await page.click('#csv');
      await h.idle(page);
      assert.equal(await page.locator('.text-panel').count(), 0);

      // The tab still shows its section when the report fails.
      await h.tab(page, '01 ขายสินค้า');
      log.clear();
      await h.tab(page, '03 รายงาน');
      assert.deepEqual(log.alerts(), ['ช่วงวันที่ไม่ถูกต้อง']);
      assert.equal(await page.isVisible('#reports'), true);
      // ... and the report that was there: the tables are filled afresh
      // when the tab shows, and a failure brings the last report back.
      assert.equal((await h.tableRows(page, '#sales')).length, 1);
      assert.deepEqual(await h.tableRows(page, '#groups'), [['โกโก้', '1', '40']]);
      assert.deepEqual(await h.figures(page), { total: '40', count: '1', qty: '1' });

      // A past range with no bills: zeros and "nothing found".
      await page.fill('#from', '2020-01-01');
      await page.fill('#to', '2020-01-31');
      await page.click('#refresh');
      await h.idle(page);
      assert.deepEqual(await h.figures(page), { total: '0', count: '0', qty: '0' });
      assert.deepEqual(await h.tableRows(page, '#groups'), [['ไม่พบรายการ']]);

      // Void: cancelling the prompt or the confirmation changes nothing, and
      // a blank reason is refused.
      await page.fill('#from', h.today());
      await page.fill('#to', h.today());
      await page.click('#refresh');
      await h.idle(page);
      log.answer(null);
      await page.click('#sales button:text-is("ยกเลิกบิล")');
      await h.idle(page);
      log.answer('ผิดราคา', false);
      await page.click('#sales button:text-is("ยกเลิกบิล")');
      await h.idle(page);
      log.clear();
      log.answer('   ');
      await page.click('#sales button:text-is("ยกเลิกบิล")');
      await h.idle(page);
      assert.deepEqual(log.alerts(), ['ข้อความไม่ถูกต้อง']);
      assert.deepEqual((await h.tableRows(page, '#sales'))[0].slice(3), ['รับเงินแล้ว', 'ยกเลิกบิล']);

      // Two panels: the newest on top; closing it leaves the first.
      await page.click('#csv');
      await h.idle(page);
      await page.locator('.text-panel textarea').fill('first');
      // The open panel covers the page, so the second one is opened by script.
      await page.evaluate(() => document.getElementById('csv').click());
      await h.idle(page);
      assert.equal(await page.locator('.text-panel').count(), 2);
      const top = await page.evaluate(() => {
        const r = document.querySelectorAll('.text-panel')[1].getBoundingClientRect();
        return document.elementFromPoint(r.left + 5, r.top + 5).closest('.text-panel') ===
          document.querySelectorAll('.text-panel')[1];
      });
      assert.equal(top, true);
      await page.locator('.text-panel >> nth=1').locator('button:text-is("ปิด")').click();
      assert.equal(await page.locator('.text-panel').count(), 1);
      assert.equal(await page.locator('.text-panel textarea').inputValue(), 'first');
      await page.locator('.text-panel button:text-is("เลือกข้อความทั้งหมด")').click();
      assert.deepEqual(await page.evaluate(() => {
        const a = document.activeElement;
        return [a.tagName, a.selectionStart, a.selectionEnd];
      }), ['TEXTAREA', 0, 5]);
    }));

  test('donate panel: copy through the clipboard, by selection, and the wallet link',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const context = await h.newContext(browser);
      try {
        await context.grantPermissions(['clipboard-read', 'clipboard-write']);
        const { page } = await h.openTrial(context);
        await h.tab(page, '⚡ Donate');
        const address = await page.inputValue('#donate-address');
        assert.match(address, /^[^@\s]+@example\.com$/);
        assert.equal(await page.getAttribute('#donate-wallet', 'href'), 'lightning:' + address);
        assert.equal(await page.getAttribute('#donate-address', 'readonly'), '');
        assert.equal(await page.textContent('#donate-status'),
          'หาก Wallet ไม่เปิด ให้คัดลอกที่อยู่ไปวางใน Wallet ของคุณ');
        await page.click('#donate-copy');
        await page.waitForFunction(() =>
          document.getElementById('donate-status').textContent === 'Copied! • คัดลอกที่อยู่แล้ว');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);

        // Without the clipboard, the copy command; its failure asks the user.
        await page.evaluate(() => {
          Object.defineProperty(navigator, 'clipboard', { value: undefined });
          document.execCommand = () => false;
        });
        await page.click('#donate-copy');
        assert.equal(await page.textContent('#donate-status'),
          'เลือกที่อยู่แล้ว กรุณาใช้คำสั่ง Copy ของอุปกรณ์');
        assert.deepEqual(await page.evaluate(() => {
          const a = document.activeElement;
          return [a.id, a.selectionStart, a.selectionEnd];
        }), ['donate-address', 0, address.length]);
        await page.evaluate(() => {
          document.execCommand = () => true;
        });
        await page.click('#donate-copy');
        assert.equal(await page.textContent('#donate-status'), 'Copied! • คัดลอกที่อยู่แล้ว');

        // The link still opens lightning: itself; the test stops it there.
        await page.evaluate(() => window.addEventListener('click', (e) => e.preventDefault(), true));
        await page.click('#donate-wallet');
        assert.equal(await page.textContent('#donate-status'),
          'หาก Wallet ไม่เปิด ให้ใช้ Copy Address แล้ววางใน Wallet');
      } finally {
        await context.close();
      }
    });
});
