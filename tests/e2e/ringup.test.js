// Ringing up fast, in both modes: the search box and scanner entry (also
// under a Thai keyboard layout), the barcode labels read back by zbarimg,
// the amount due bar on narrow screens, typed quantities, a whole sale by
// keyboard, focus kept inside panels, and narrow tables that keep Thai
// words whole.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const MODES = ['trial', 'desktop'];

// The Thai (Kedmanee) layout's characters on the digit row, 0..9.
const THAI_DIGIT_ROW = 'จๅ/-ภถุึคต';

describe('ringing up fast', () => {
  let browser;
  before(async () => {
    browser = await h.launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  // Runs fn(page, log) on a fresh page of the given mode; the page must log
  // no script error or policy refusal.
  async function withPage(mode, fn, options) {
    if (mode === 'desktop') {
      await h.withProgram(browser, (page, log) => fn(page, log), { noErrors: true });
      return;
    }
    const context = await h.newContext(browser, options);
    try {
      const { page, log } = await h.openTrial(context);
      await fn(page, log);
      assert.deepEqual(log.errors, []);
    } finally {
      await context.close();
    }
  }

  async function addProducts(page, list) {
    await h.tab(page, '02 สินค้า');
    for (const [name, price] of list) {
      await h.addProduct(page, name, price);
      await page.locator('#plist tr', { hasText: name }).first().waitFor();
    }
    await h.tab(page, '01 ขายสินค้า');
  }

  async function visibleTiles(page) {
    return page.$$eval('#tiles .tile', (tiles) =>
      tiles.filter((t) => !t.hidden && t.getClientRects().length)
        .map((t) => t.querySelector('.tile-name').textContent));
  }

  async function focusedId(page) {
    return page.evaluate(() => document.activeElement && document.activeElement.id);
  }

  // A real key press through the browser's input pipeline, with its own
  // key and physical code, as a keyboard-wedge scanner sends it under a
  // layout where the digit row types Thai letters.
  async function pressRaw(cdp, key, code, keyCode, text) {
    const base = { key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode };
    await cdp.send('Input.dispatchKeyEvent', Object.assign({ type: 'keyDown' }, base,
      text === undefined ? {} : { text, unmodifiedText: text }));
    await cdp.send('Input.dispatchKeyEvent', Object.assign({ type: 'keyUp' }, base));
  }

  async function scanThai(cdp, digits, enterCode) {
    for (const d of digits) {
      const n = Number(d);
      await pressRaw(cdp, THAI_DIGIT_ROW[n], 'Digit' + d, 48 + n, THAI_DIGIT_ROW[n]);
    }
    await pressRaw(cdp, 'Enter', enterCode || 'Enter', 13, '\r');
  }

  for (const mode of MODES) {
    test('the search box narrows the tiles and Enter adds the one left (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page) => {
        await addProducts(page, [['กาแฟเย็น', '65'], ['ชาไทย', '50'], ['Latte', '90'],
          ['Iced Latte', '95']]);
        assert.equal(await page.getAttribute('#search', 'placeholder'),
          'พิมพ์ชื่อหรือรหัส แล้วกด Enter');
        assert.equal(await page.textContent('label[for="search"]'), 'ค้นหาสินค้า');
        const narrowing = [
          ['LAT', ['Latte', 'Iced Latte']],
          ['  iced ', ['Iced Latte']],
          ['เย็น', ['กาแฟเย็น']],
          ['', ['กาแฟเย็น', 'ชาไทย', 'Latte', 'Iced Latte']],
        ];
        for (const [text, want] of narrowing) {
          await page.fill('#search', text);
          assert.deepEqual(await visibleTiles(page), want, text);
          assert.equal(await page.isHidden('#search-none'), true);
        }
        await page.fill('#search', 'ไม่มีแน่นอน');
        assert.deepEqual(await visibleTiles(page), []);
        assert.equal(await page.textContent('#search-none'), 'ไม่พบสินค้า');
        assert.equal(await page.isVisible('#search-none'), true);
        await page.press('#search', 'Escape');
        assert.equal(await page.inputValue('#search'), '');
        assert.equal((await visibleTiles(page)).length, 4);

        // Several left: Enter adds nothing and says so.
        await page.fill('#search', 'latte');
        await page.press('#search', 'Enter');
        assert.deepEqual(await h.cartRows(page), [['ยังไม่มีสินค้า', '', 'ยังไม่มีสินค้า']]);
        assert.match(await page.textContent('#notice'), /หลายรายการ/);

        await page.fill('#search', ' ชาไทย ');
        await page.press('#search', 'Enter');
        await page.press('#search', 'Enter');
        assert.deepEqual(await h.cartRows(page), [['ชาไทย', '1', '50']]);
        await page.fill('#search', 'iced');
        await page.press('#search', 'Enter');
        assert.deepEqual(await h.cartRows(page), [['ชาไทย', '1', '50'], ['Iced Latte', '1', '95']]);
        assert.equal(await page.inputValue('#search'), '');
        assert.equal(await focusedId(page), 'search');
        assert.equal((await visibleTiles(page)).length, 4);
      }));

    test('codes typed or scanned under a Thai layout add their product (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page) => {
        const names = ['A1', 'B2', 'C3', 'D4', 'E5', 'F6', 'G7', 'H8', 'I9', 'J10', 'K11', 'L12'];
        await addProducts(page, names.map((n, i) => [n, String(10 * (i + 1))]));
        // The products screen shows each code.
        await h.tab(page, '02 สินค้า');
        const codes = await page.$$eval('#plist tr', (rows) =>
          rows.map((r) => [r.cells[0].textContent, r.cells[4].textContent]));
        assert.deepEqual(codes, names.map((n, i) => [n, String(i + 1)]));
        await h.tab(page, '01 ขายสินค้า');

        const cdp = await page.context().newCDPSession(page);
        await page.click('#search');
        await scanThai(cdp, '12');
        await page.waitForFunction(() => document.querySelectorAll('#cart tr .q').length === 1);
        assert.deepEqual(await h.cartRows(page), [['L12', '1', '120']]);
        assert.equal(await page.inputValue('#search'), '');
        // The number pad's Enter, and a code with a digit the row types as
        // a Thai vowel sign.
        await scanThai(cdp, '6', 'NumpadEnter');
        await page.waitForFunction(() => document.querySelectorAll('#cart tr .q').length === 2);
        await scanThai(cdp, '12');
        await page.waitForFunction(() =>
          document.querySelector('#cart tr .q').textContent === '2');
        // Typed digits (any layout that types them) and the number pad.
        await page.keyboard.type('10');
        await page.keyboard.press('Enter');
        await pressRaw(cdp, '3', 'Numpad3', 99, '3');
        await pressRaw(cdp, 'Enter', 'NumpadEnter', 13, '\r');
        assert.deepEqual(await h.cartRows(page), [['L12', '2', '240'], ['F6', '1', '60'],
          ['J10', '1', '100'], ['C3', '1', '30']]);

        // A code of no product on sale adds nothing and says so.
        await scanThai(cdp, '45');
        await page.waitForFunction(() => !document.getElementById('notice').hidden);
        assert.equal(await page.textContent('#notice'), 'ไม่พบสินค้ารหัส 45');
        await page.keyboard.type('0');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() =>
          document.getElementById('notice').textContent === 'ไม่พบสินค้ารหัส 0');
        await h.tab(page, '02 สินค้า');
        await page.locator('#plist tr', { hasText: 'E5' }).locator('button:text-is("ปิดขาย")').click();
        await page.locator('#plist tr', { hasText: 'E5' }).locator('button:text-is("เปิดขาย")').waitFor();
        await h.tab(page, '01 ขายสินค้า');
        await page.click('#search');
        await scanThai(cdp, '5');
        await page.waitForFunction(() =>
          document.getElementById('notice').textContent === 'ไม่พบสินค้ารหัส 5');
        assert.equal((await h.cartRows(page)).length, 4);
        assert.equal(await focusedId(page), 'search');
      }));

    test('the barcode labels are read back by a scanner\'s decoder (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page) => {
        const list = [['กาแฟเย็น', '65'], ['ชาไทยเย็นใส่นมข้นหวานพิเศษ', '1,234'], ['Latte', '90'],
          ['ขนมปังปิ้ง', '45'], ['น้ำเปล่า', '10'], ['ของขวัญ', '2,100,000,000,000,000']];
        await addProducts(page, list);
        await h.tab(page, '02 สินค้า');
        await page.locator('#plist tr', { hasText: 'ขนมปังปิ้ง' })
          .locator('button:text-is("ปิดขาย")').click();
        await page.locator('#plist tr', { hasText: 'ขนมปังปิ้ง' })
          .locator('button:text-is("เปิดขาย")').waitFor();
        await page.click('#print-codes');
        await page.waitForSelector('.print-view .label');
        const labels = await page.$$eval('.print-view .label', (all) => all.map((l) =>
          [l.querySelector('.label-name').textContent, l.querySelector('.label-price').textContent,
            l.querySelector('.label-code').textContent]));
        assert.deepEqual(labels, [['กาแฟเย็น', '65 sats', '1'],
          ['ชาไทยเย็นใส่นมข้นหวานพิเศษ', '1,234 sats', '2'], ['Latte', '90 sats', '3'],
          ['น้ำเปล่า', '10 sats', '5'], ['ของขวัญ', '2,100,000,000,000,000 sats', '6']]);
        // A label fits 30-40 mm (96 px to the inch).
        const widths = await page.$$eval('.print-view .label', (all) =>
          all.map((l) => l.getBoundingClientRect().width * 25.4 / 96));
        for (const w of widths) assert.ok(w >= 30 && w <= 40, String(w));

        const shot = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pos-codes-')), 'labels.png');
        try {
          await page.locator('.print-view .labels').screenshot({ path: shot, scale: 'device' });
          const read = execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Scode128.enable',
            shot], { encoding: 'utf8' });
          assert.deepEqual(read.trim().split('\n').sort(), ['1', '2', '3', '5', '6']);
        } finally {
          fs.rmSync(path.dirname(shot), { recursive: true, force: true });
        }

        // On paper only the labels show.
        await page.emulateMedia({ media: 'print' });
        assert.equal(await page.isVisible('main'), false);
        assert.equal(await page.isVisible('header'), false);
        assert.equal(await page.isVisible('.print-view .labels'), true);
        assert.equal(await page.isVisible('.print-view .print-actions'), false);
        await page.emulateMedia({ media: 'screen' });
        await page.keyboard.press('Escape');
        await page.waitForSelector('.print-view', { state: 'detached' });
        assert.equal(await focusedId(page), 'print-codes');
      }, { deviceScaleFactor: 2 }));

    test('the amount due bar at 800 and 400 px (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page) => {
        const list = [];
        for (let i = 1; i <= 9; i++) list.push(['สินค้า' + i, String(i * 100)]);
        await addProducts(page, list);
        for (const width of [1280, 800, 400]) {
          await page.setViewportSize({ width, height: 700 });
          assert.equal(await page.isVisible('#due-bar'), false, 'empty cart ' + width);
        }
        await h.tileByName(page, 'สินค้า9').click();
        await h.tileByName(page, 'สินค้า2').click();
        await h.tileByName(page, 'สินค้า2').click();
        for (const width of [800, 400]) {
          await page.setViewportSize({ width, height: 700 });
          assert.equal(await page.isVisible('#due-bar'), true, String(width));
          assert.equal(await page.textContent('#due-qty'), '3');
          assert.equal(await page.textContent('#due-total'), '1,300');
          assert.equal(await page.textContent('#due-pay'), 'ชำระเงิน');
          const bar = await page.locator('#due-bar').boundingBox();
          assert.equal(Math.round(bar.y + bar.height), 700);
          // Scrolled to the end, the last tile and the cart stay above it.
          await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
          const last = await page.evaluate(() => {
            const cards = document.querySelectorAll('#pos > .card');
            return cards[cards.length - 1].getBoundingClientRect().bottom;
          });
          assert.ok(last <= bar.y, last + ' <= ' + bar.y);
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.click('#due-pay');
          assert.equal(await focusedId(page), 'pay');
          const pay = await page.locator('#pay').boundingBox();
          assert.ok(pay.y >= 0 && pay.y + pay.height <= bar.y, JSON.stringify(pay));
        }
        await page.setViewportSize({ width: 1280, height: 700 });
        assert.equal(await page.isVisible('#due-bar'), false, 'wide screen');
        await page.setViewportSize({ width: 400, height: 700 });
        // Away from the sale screen and under a panel it hides.
        await h.tab(page, '02 สินค้า');
        assert.equal(await page.isVisible('#due-bar'), false);
        await h.tab(page, '01 ขายสินค้า');
        assert.equal(await page.isVisible('#due-bar'), true);
        await page.evaluate(() => {
          const panel = document.createElement('div');
          panel.setAttribute('role', 'dialog');
          panel.id = 'probe-panel';
          document.body.appendChild(panel);
        });
        await page.waitForFunction(() => document.body.classList.contains('modal-open'));
        assert.equal(await page.isVisible('#due-bar'), false);
        await page.evaluate(() => document.getElementById('probe-panel').remove());
        await page.waitForFunction(() => !document.body.classList.contains('modal-open'));
        // Paying through the bar asks the same question as ever.
        await page.click('#due-pay');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => /บันทึกบิล #1/.test(document.getElementById('status').textContent));
        assert.equal(await page.isVisible('#due-bar'), false);
      }));

    test('a typed quantity takes 1 to 9,999 and leaves the line as it was otherwise (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page, log) => {
        await addProducts(page, [['กาแฟเย็น', '65'], ['ชาไทย', '50']]);
        await h.tileByName(page, 'กาแฟเย็น').click();
        await h.tileByName(page, 'ชาไทย').click();
        const qty = (name) => page.locator('#cart tr', { hasText: name }).locator('.q');
        const field = page.locator('#cart .q-input');
        const steps = [
          ['12', ['กาแฟเย็น', '12', '780'], null],
          ['9999', ['กาแฟเย็น', '9999', '649,935'], null],
          ['10000', ['กาแฟเย็น', '9999', '649,935'], 'จำนวนเกินขอบเขต'],
          ['0', ['กาแฟเย็น', '9999', '649,935'], 'จำนวนเกินขอบเขต'],
          ['abc', ['กาแฟเย็น', '9999', '649,935'], 'จำนวนเกินขอบเขต'],
          ['-1', ['กาแฟเย็น', '9999', '649,935'], 'จำนวนเกินขอบเขต'],
          [' 3 ', ['กาแฟเย็น', '3', '195'], null],
        ];
        for (const [text, row, alert] of steps) {
          log.clear();
          await qty('กาแฟเย็น').click();
          assert.equal(await page.evaluate(() => document.activeElement.className), 'q-input');
          await field.fill(text);
          await field.press('Enter');
          await page.waitForSelector('#cart .q-input', { state: 'detached' });
          assert.deepEqual((await h.cartRows(page))[0], row, text);
          assert.deepEqual(log.alerts(), alert ? [alert] : [], text);
        }
        // Escape keeps the line; the keyboard reaches the quantity too.
        await qty('ชาไทย').focus();
        await page.keyboard.press('Enter');
        await field.fill('40');
        await field.press('Escape');
        assert.deepEqual((await h.cartRows(page))[1], ['ชาไทย', '1', '50']);
        await qty('ชาไทย').focus();
        await page.keyboard.press('Enter');
        await field.fill('40');
        await field.press('Enter');
        assert.deepEqual((await h.cartRows(page))[1], ['ชาไทย', '40', '2,000']);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), '40');
        // The + button keeps its own limit past a typed 9,999.
        await qty('ชาไทย').click();
        await field.fill('9999');
        await field.press('Enter');
        log.clear();
        await h.cartButton(page, 'ชาไทย', '+').click();
        assert.deepEqual(log.alerts(), ['จำนวนเกินขอบเขต']);
        assert.deepEqual((await h.cartRows(page))[1], ['ชาไทย', '9999', '499,950']);
      }));

    test('a whole sale by keyboard alone (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page, log) => {
        await addProducts(page, [['กาแฟเย็น', '65'], ['ชาไทย', '50'], ['Latte', '90']]);
        await page.evaluate(() => document.activeElement.blur());
        await page.keyboard.press('/');
        assert.equal(await focusedId(page), 'search');
        assert.equal(await page.inputValue('#search'), '');
        await page.keyboard.type('กาแฟ');
        await page.keyboard.press('Enter');
        await page.keyboard.type('3');
        await page.keyboard.press('Enter');
        await page.keyboard.type('ไทย');
        await page.keyboard.press('Enter');
        // "/" inside the box is only text.
        await page.keyboard.type('a/b');
        assert.equal(await page.inputValue('#search'), 'a/b');
        await page.keyboard.press('Escape');
        assert.deepEqual(await h.cartRows(page), [['กาแฟเย็น', '1', '65'], ['Latte', '1', '90'],
          ['ชาไทย', '1', '50']]);
        log.clear();
        await page.keyboard.press('F9');
        await page.waitForFunction(() => /บันทึกบิล #1 /.test(document.getElementById('status').textContent));
        assert.deepEqual(log.seen.map((d) => d.message), ['ตรวจสอบแล้วว่าได้รับ 205 sats ใน Wallet ใช่หรือไม่?']);
        assert.equal(await focusedId(page), 'search');
        assert.equal(await page.textContent('#total'), '0');

        // Ctrl+Enter pays too; F2 finds the box from anywhere on the screen.
        await page.keyboard.type('latte');
        await page.keyboard.press('Enter');
        await page.focus('#clear');
        await page.keyboard.press('F2');
        assert.equal(await focusedId(page), 'search');
        log.answer(false);
        await page.keyboard.press('Control+Enter');
        assert.equal(log.last().type, 'confirm');
        assert.deepEqual(await h.cartRows(page), [['Latte', '1', '90']]);
        await page.keyboard.press('Control+Enter');
        await page.waitForFunction(() => /บันทึกบิล #2 /.test(document.getElementById('status').textContent));
        assert.equal(await focusedId(page), 'search');

        // No shortcut fires while typing in another field.
        await h.tab(page, '02 สินค้า');
        await page.focus('#name');
        await page.keyboard.type('a/b');
        assert.equal(await page.inputValue('#name'), 'a/b');
      }));

    test('panels take focus, keep Tab inside and give it back on Escape (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, async (page) => {
        await addProducts(page, [['กาแฟเย็น', '65']]);
        await h.tab(page, '03 รายงาน');
        const panels = [['#backup', 'Backup JSON'], ['#csv', 'Export CSV']];
        for (const [button, title] of panels) {
          await page.click(button);
          await page.waitForSelector('.text-panel');
          await h.idle(page);
          await page.waitForFunction(() => document.activeElement.closest('.text-panel'));
          assert.equal(await page.getAttribute('.text-panel', 'aria-label'), title);
          assert.equal(await page.getAttribute('.text-panel', 'aria-modal'), 'true');
          // An open panel alone leaves the page behind as it was.
          assert.equal(await page.evaluate(() => document.querySelector('main').inert), false);
          for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab',
            'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
            await page.keyboard.press(key);
            assert.ok(await page.evaluate(() => !!document.activeElement.closest('.text-panel')), key);
          }
          await page.keyboard.press('Escape');
          await page.waitForSelector('.text-panel', { state: 'detached' });
          assert.equal(await page.evaluate(() => document.querySelector('main').inert), false);
          assert.equal(await page.evaluate((b) => document.activeElement === document.querySelector(b),
            button), true, button);
        }
        if (mode !== 'desktop') return;
        // The photo dialog (desktop only) is labelled by its heading.
        await h.tab(page, '02 สินค้า');
        const opener = page.locator('#plist tr', { hasText: 'กาแฟเย็น' })
          .locator('button:text-is("รูปสินค้า")');
        await opener.click();
        await page.waitForSelector('.photo-dialog');
        await page.waitForFunction(() => document.activeElement.closest('.photo-dialog'));
        assert.equal(await page.evaluate(() => {
          const d = document.querySelector('.photo-dialog');
          return document.getElementById(d.getAttribute('aria-labelledby')).textContent;
        }), 'รูปสินค้า: กาแฟเย็น');
        for (let i = 0; i < 6; i++) {
          await page.keyboard.press('Tab');
          assert.ok(await page.evaluate(() => !!document.activeElement.closest('.photo-dialog')));
        }
        await page.keyboard.press('Escape');
        await page.waitForSelector('.photo-dialog', { state: 'detached' });
        assert.equal(await opener.evaluate((b) => b === document.activeElement), true);
      }));

    test('narrow tables keep Thai words whole at 400 px (' + mode + ')',
      { timeout: h.TEST_TIMEOUT }, () => withPage(mode, narrowTables));
  }
  // Products and bills at 400 px: no word of a cell, status or button lies
  // on two lines, and only the table scrolls sideways, never the page.
  async function narrowTables(page, log) {
    await page.setViewportSize({ width: 400, height: 800 });
    await addProducts(page, [['ชาไทยเย็นใส่นมข้นหวานพิเศษ', '65'], ['ขนมปังปิ้งเนยน้ำตาล', '1,234,567'],
      ['กาแฟ', '45']]);
    await h.tab(page, '02 สินค้า');
    await page.locator('#plist tr', { hasText: 'กาแฟ' }).locator('button:text-is("ปิดขาย")').click();
    await page.locator('#plist tr', { hasText: 'กาแฟ' }).locator('button:text-is("เปิดขาย")').waitFor();
    await h.tab(page, '01 ขายสินค้า');
    await h.tileByName(page, 'ชาไทยเย็น').click();
    await h.tileByName(page, 'ขนมปังปิ้ง').click();
    await page.click('#pay');
    await page.waitForFunction(() => /บันทึกบิล #1 /.test(document.getElementById('status').textContent));
    await h.tileByName(page, 'ขนมปังปิ้ง').click();
    await page.click('#pay');
    await page.waitForFunction(() => /บันทึกบิล #2 /.test(document.getElementById('status').textContent));
    await h.tab(page, '03 รายงาน');
    log.answer('ลูกค้าเปลี่ยนใจไม่ซื้อสินค้าแล้ว', true);
    await page.click('#sales tr:first-child button:text-is("ยกเลิกบิล")');
    await h.idle(page);
    await page.waitForSelector('#sales td.voided');

    for (const [tab, body] of [['03 รายงาน', '#sales'], ['02 สินค้า', '#plist']]) {
      await h.tab(page, tab);
      const broken = await page.$$eval(body + ' td', (cells) => {
        // A word is broken when its letters lie on more than one line.
        const words = new Intl.Segmenter('th', { granularity: 'word' });
        const out = [];
        for (const cellNode of cells) {
          const walk = document.createTreeWalker(cellNode, NodeFilter.SHOW_TEXT);
          for (let t = walk.nextNode(); t; t = walk.nextNode()) {
            for (const s of words.segment(t.data)) {
              if (!s.isWordLike) continue;
              const range = document.createRange();
              range.setStart(t, s.index);
              range.setEnd(t, s.index + s.segment.length);
              const tops = new Set(Array.from(range.getClientRects())
                .filter((r) => r.width > 0).map((r) => Math.round(r.top)));
              if (tops.size > 1) out.push(s.segment);
            }
          }
        }
        return out;
      });
      assert.deepEqual(broken, [], body);
      // The page itself never scrolls sideways; the table may, in its card.
      assert.ok(await page.evaluate(() =>
        document.documentElement.scrollWidth <= window.innerWidth), body);
    }
  }

  // Engines without grid lay the long tables out as tables: the same holds.
  test('narrow tables keep Thai words whole at 400 px without grid (trial)',
    { timeout: h.TEST_TIMEOUT }, async () => {
      const html = fs.readFileSync(h.PAGE, 'utf8');
      const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pos-page-')), 'page.html');
      fs.writeFileSync(copy, html.replace('</style>',
        'table.rows tr { display: table-row !important; }</style>'));
      const context = await h.newContext(browser);
      try {
        const page = await context.newPage();
        const log = h.dialogs(page);
        await page.goto('file://' + copy);
        await narrowTables(page, log);
        assert.deepEqual(log.errors, []);
      } finally {
        await context.close();
        fs.rmSync(path.dirname(copy), { recursive: true, force: true });
      }
    });
});
