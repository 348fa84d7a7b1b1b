// Paper and payment checks, in both modes: receipts of a paid and a voided
// bill read as printed and from a PDF that Chromium prints (pdftotext), the
// roll width kept, the receipt settings kept across a reload and refused
// past their limits, the close against the report over a sum past 2^53,
// the warning of a second bill of the same amount within ten minutes, the
// wallet-order list, and the amount shown to the customer.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const MODES = ['trial', 'desktop'];
const MAX = 2100000000000000;
const SETTINGS_KEY = 'pellimar-pos-receipt-settings-v1';
const MM = 96 / 25.4;

function bill(id, created, lines, extra) {
  const total = lines.reduce((t, l) => t + l.price * l.qty, 0);
  return Object.assign({ id, created, total, voided: '', reason: '', lines }, extra);
}

const GOLD = { id: 1, name: 'ทองคำแท่ง', price: MAX };
const COFFEE = { id: 2, name: 'กาแฟเย็น', price: 1234 };
const TEA = { id: 3, name: 'ชาไทย', price: 45 };

function item(product, qty) {
  return { id: product.id, name: product.name, price: product.price, qty };
}

// Bills over three days; the range 2025-03-01..02 holds #2..#9, five of
// them of the shop's largest amount, so that their sum passes 2^53.
function seededShop() {
  const sales = [bill(1, '2025-02-28T20:00:00+07:00', [item(TEA, 1)]),
    bill(2, '2025-03-01T08:15:00+07:00', [item(COFFEE, 1), item(TEA, 2)])];
  for (let id = 3; id <= 7; id++) {
    sales.push(bill(id, '2025-03-01T' + (id + 6 + '').padStart(2, '0') + ':00:00+07:00',
      [item(GOLD, 1)]));
  }
  sales.push(bill(8, '2025-03-02T10:00:00+07:00', [item(TEA, 3)],
    { voided: '2025-03-02T10:05:00+07:00', reason: 'ลูกค้าเปลี่ยนใจ' }));
  sales.push(bill(9, '2025-03-02T18:30:45+07:00', [item(COFFEE, 2)]));
  sales.push(bill(10, '2025-03-03T07:00:00+07:00', [item(TEA, 1)]));
  return {
    format: 'pellimar-pos', version: 1,
    products: [GOLD, COFFEE, TEA].map((p) => Object.assign({ active: true }, p)),
    sales,
  };
}

// A stamp of the program's zone (Bangkok) `ago` milliseconds before now.
function bangkokStamp(ago) {
  return new Date(Date.now() - ago + 7 * 3600000).toISOString().slice(0, 19) + '+07:00';
}

describe('paper and payment checks', () => {
  let browser;
  let tmp;
  before(async () => {
    browser = await h.launchBrowser();
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pos-receipts-'));
  });
  after(async () => {
    await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  // Runs fn(page, log, context) on a fresh page of the mode whose shop is
  // `shop`; `prepare(page)` runs before the page is opened. The page must
  // log no script error or policy refusal.
  async function withShop(mode, shop, fn, prepare) {
    const context = await h.newContext(browser);
    let program = null;
    try {
      let url;
      if (mode === 'desktop') {
        program = await h.startProgram();
        if (shop) {
          const restored = await h.apiCall(program, 'POST', 'restore-json', shop);
          assert.equal(restored.status, 200, restored.text);
        }
        url = program.url;
      } else {
        url = h.fileUrl();
      }
      const page = await context.newPage();
      const log = h.dialogs(page);
      if (mode === 'trial' && shop) {
        await context.addInitScript(([k, t]) => {
          if (localStorage.getItem(k) === null) localStorage.setItem(k, t);
        }, [h.STORE_KEY, JSON.stringify(shop)]);
      }
      if (prepare) await prepare(page);
      await page.goto(url);
      await fn(page, log, context);
      assert.deepEqual(log.errors, []);
    } finally {
      await context.close().catch(() => {});
      if (program) await h.stopProgram(program);
    }
  }

  // Reloads once the settings the page stored have reached the storage
  // that a fresh page of the same origin reads.
  async function reloadSettings(context, page) {
    const text = await page.evaluate((k) => localStorage.getItem(k), SETTINGS_KEY);
    const probe = await context.newPage();
    try {
      h.dialogs(probe);
      await probe.goto(page.url());
      await probe.waitForFunction(([k, t]) => localStorage.getItem(k) === t, [SETTINGS_KEY, text],
        { timeout: 30000 });
    } finally {
      await probe.close();
    }
    await page.bringToFront();
    await page.reload();
  }

  // Counts the print dialogs the page asks for instead of opening them.
  async function countPrints(page) {
    await page.evaluate(() => {
      window.printed = 0;
      window.print = () => {
        window.printed += 1;
      };
    });
  }

  // The open sheet, one entry a row: its text, or "left | right".
  async function sheetRows(page) {
    return page.$$eval('.paper-view .sheet > div', (rows) => rows.map((r) => {
      const spans = r.querySelectorAll('span');
      if (!spans.length) return r.textContent;
      return spans[1].textContent === '' ? spans[0].textContent :
        spans[0].textContent + ' | ' + spans[1].textContent;
    }));
  }

  // Prints the page to a PDF as Chromium does: its text (pdftotext) and its
  // first page's width in millimetres (pdfinfo).
  async function printedPdf(page, name) {
    const file = path.join(tmp, name + '.pdf');
    fs.writeFileSync(file, await page.pdf({ preferCSSPageSize: true }));
    const text = execFileSync('pdftotext', ['-enc', 'UTF-8', file, '-'], { encoding: 'utf8' });
    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    const size = /Page size:\s+([0-9.]+) x ([0-9.]+) pts/.exec(info);
    return { text, width: Number(size[1]) * 25.4 / 72 };
  }

  async function closeView(page) {
    await page.keyboard.press('Escape');
    await page.waitForSelector('.paper-view', { state: 'detached' });
  }

  async function settingsField(page, name) {
    return page.locator('.receipt-settings [name="' + name + '"]');
  }

  async function saveSettings(page, values) {
    await page.click('#receipt-settings');
    for (const [name, value] of Object.entries(values)) {
      const field = await settingsField(page, name);
      if (name === 'paper') await field.selectOption(value);
      else await field.fill(value);
    }
    await page.click('.receipt-settings button:text-is("บันทึก")');
  }

  for (const mode of MODES) {
    test('receipts, settings and the close (' + mode + ')', { timeout: h.TEST_TIMEOUT },
      () => withShop(mode, seededShop(), async (page, log, context) => {
        // Settings: kept across a reload, refused past their limits.
        await h.tab(page, '03 รายงาน');
        await saveSettings(page, {
          paper: '58', shop: 'ร้านป้าแดง', header1: 'ตลาดเช้า สาขา 2', header2: '',
          header3: 'โทร 081-234-5678', footer: 'ขอบคุณที่อุดหนุน', rate: '3500',
        });
        await page.waitForSelector('.receipt-settings', { state: 'detached' });
        assert.deepEqual(log.alerts(), []);
        assert.equal(await h.status(page), 'บันทึกการตั้งค่าใบเสร็จแล้ว');
        const kept = await page.evaluate((k) => localStorage.getItem(k), SETTINGS_KEY);
        assert.equal(JSON.parse(kept).shop, 'ร้านป้าแดง');
        for (const [name, value, message] of [
          ['shop', 'ก'.repeat(41), 'ชื่อร้านยาวเกิน 40 ตัวอักษร'],
          ['footer', 'ข'.repeat(49), 'ท้ายใบเสร็จยาวเกิน 48 ตัวอักษร'],
          ['header2', 'ค'.repeat(49), 'หัวใบเสร็จบรรทัด 2 ยาวเกิน 48 ตัวอักษร'],
          ['rate', '12.345', 'อัตราอ้างอิงต้องเป็นตัวเลขบวก ไม่เกิน 100,000,000 บาท ทศนิยมไม่เกิน 2 ตำแหน่ง'],
        ]) {
          log.clear();
          await saveSettings(page, { [name]: value });
          assert.deepEqual(log.alerts(), [message]);
          assert.equal(await page.isVisible('.receipt-settings'), true);
          await page.keyboard.press('Escape');
          await page.waitForSelector('.receipt-settings', { state: 'detached' });
        }
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), SETTINGS_KEY), kept);
        if (mode === 'trial') {
          // The shop's own document is where it was, without the settings.
          const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), h.STORE_KEY);
          assert.deepEqual(stored, seededShop());
        }
        await reloadSettings(context, page);
        await h.tab(page, '03 รายงาน');
        await page.click('#receipt-settings');
        const shown = {};
        for (const name of ['paper', 'shop', 'header1', 'header2', 'header3', 'footer', 'rate']) {
          shown[name] = await (await settingsField(page, name)).inputValue();
        }
        assert.deepEqual(shown, {
          paper: '58', shop: 'ร้านป้าแดง', header1: 'ตลาดเช้า สาขา 2', header2: '',
          header3: 'โทร 081-234-5678', footer: 'ขอบคุณที่อุดหนุน', rate: '3500',
        });
        await page.keyboard.press('Escape');

        // The seeded range, as the report shows it.
        await page.fill('#from', '2025-03-01');
        await page.fill('#to', '2025-03-02');
        await page.click('#refresh');
        await h.idle(page);
        const figures = await h.figures(page);
        assert.deepEqual(figures, { total: '10,500,000,000,003,792', count: '7', qty: '10' });

        // A paid bill's receipt from its row.
        await countPrints(page);
        await page.locator('#sales tr', { hasText: '#2 · ' })
          .getByRole('button', { name: 'พิมพ์', exact: true }).click();
        await page.waitForFunction(() => window.printed === 1);
        await page.emulateMedia({ media: 'print' });
        assert.deepEqual(await sheetRows(page), [
          'ร้านป้าแดง', 'ตลาดเช้า สาขา 2', 'โทร 081-234-5678', 'บิล #2', '1/3/2568 08:15:00', '',
          'กาแฟเย็น', '1 × 1,234 | 1,234', 'ชาไทย', '2 × 45 | 90', '',
          'รวม | 1,324 sats', 'อัตราอ้างอิง 3500 บาท / 1,000,000 sats | ≈ 4.63 บาท (อ้างอิง)',
          'ชำระแล้ว • ตรวจสอบใน Wallet', 'ขอบคุณที่อุดหนุน',
        ]);
        // Printed, the sheet alone shows, 58 mm paper less its margins, and
        // nothing runs past its right edge.
        const fit = await page.$eval('.paper-view .sheet', (sheet) => {
          const box = sheet.getBoundingClientRect();
          let right = 0;
          for (const node of sheet.querySelectorAll('*')) {
            right = Math.max(right, node.getBoundingClientRect().right);
          }
          return {
            width: box.width, over: right - box.right, scroll: sheet.scrollWidth - sheet.clientWidth,
            main: getComputedStyle(document.querySelector('main')).display,
            font: getComputedStyle(sheet).fontFamily,
          };
        });
        assert.ok(Math.abs(fit.width - 50 * MM) < 1, 'sheet width ' + fit.width);
        assert.ok(fit.over <= 0.5, 'past the edge by ' + fit.over);
        assert.equal(fit.scroll, 0);
        assert.equal(fit.main, 'none');
        assert.doesNotMatch(fit.font, /monospace/);
        const pdf = await printedPdf(page, mode + '-receipt');
        assert.ok(Math.abs(pdf.width - 58) < 0.5, 'paper width ' + pdf.width);
        for (const text of ['บิล #2', '1/3/2568 08:15:00', '1,234', '1,324 sats', '4.63',
          'Wallet', '081-234-5678']) {
          assert.ok(pdf.text.includes(text), text + ' in ' + pdf.text);
        }
        assert.doesNotMatch(pdf.text, /Pellimar|ยกเลิกบิล/);
        await page.emulateMedia({ media: 'screen' });
        await closeView(page);

        // A voided bill's receipt says so, with the reason.
        await page.locator('#sales tr', { hasText: '#8 · ' })
          .getByRole('button', { name: 'พิมพ์', exact: true }).click();
        await page.waitForFunction(() => window.printed === 2);
        await page.emulateMedia({ media: 'print' });
        const voided = await sheetRows(page);
        assert.deepEqual(voided.slice(3, 7), ['ยกเลิกแล้ว', 'เหตุผล: ลูกค้าเปลี่ยนใจ', 'บิล #8',
          '2/3/2568 10:00:00']);
        assert.equal(voided[voided.length - 2], 'ยกเลิกแล้ว');
        assert.ok(voided.includes('3 × 45 | 135'));
        await page.emulateMedia({ media: 'screen' });
        await closeView(page);

        // The close of the range shown, against the report's own figures.
        await page.click('#print-close');
        await page.waitForFunction(() => window.printed === 3);
        const groups = await h.tableRows(page, '#groups');
        const close = await sheetRows(page);
        const at = close.indexOf('สรุปยอดขาย');
        assert.deepEqual(close.slice(at, at + 10), [
          'สรุปยอดขาย', 'วันที่ 1/3/2568 – 2/3/2568', '',
          'บิลแรก | #2 · 1/3/2568 08:15:00', 'บิลสุดท้าย | #9 · 2/3/2568 18:30:45',
          'จำนวนบิล | ' + figures.count, 'บิลยกเลิก | 1', 'จำนวนชิ้น | ' + figures.qty,
          'ยอดขาย | ' + figures.total + ' sats',
          'อัตราอ้างอิง 3500 บาท / 1,000,000 sats | ≈ 36,750,000,000,013.27 บาท (อ้างอิง)',
        ]);
        const byProduct = close.slice(close.indexOf('ยอดขายแยกสินค้า') + 1, close.indexOf('บิลที่ยกเลิก') - 1);
        assert.deepEqual(byProduct, groups.flatMap(([name, qty, sats]) => [name, qty + ' ชิ้น | ' + sats]));
        assert.deepEqual(close.slice(close.indexOf('บิลที่ยกเลิก') + 1, close.indexOf('บิลที่ยกเลิก') + 3),
          ['#8 · 2/3/2568 10:00:00 | 135', 'เหตุผล: ลูกค้าเปลี่ยนใจ']);
        assert.match(close[close.length - 1], /^พิมพ์เมื่อ \d{1,2}\/\d{1,2}\/25\d\d \d\d:\d\d:\d\d$/);
        await page.emulateMedia({ media: 'print' });
        const closePdf = await printedPdf(page, mode + '-close');
        for (const text of ['10,500,000,000,003,792', '#9 · 2/3/2568 18:30:45', '135']) {
          assert.ok(closePdf.text.includes(text), text + ' in ' + closePdf.text);
        }
        assert.doesNotMatch(closePdf.text, /Pellimar/);
        await page.emulateMedia({ media: 'screen' });
        await closeView(page);

        // "สรุปวันนี้" puts today's range on the screen.
        await page.click('#close-today');
        await h.idle(page);
        assert.equal(await page.inputValue('#from'), h.today());
        assert.equal(await page.inputValue('#to'), h.today());
        assert.deepEqual(await h.figures(page), { total: '0', count: '0', qty: '0' });
      }));
  }

  // Sells one of `name` at the till and answers the notice that follows.
  async function sell(page, name) {
    await h.tileByName(page, name).click();
    await page.click('#pay');
    await page.waitForFunction(() => !document.getElementById('notice').hidden);
    return {
      text: await page.$eval('#notice', (n) => n.firstChild.nodeValue),
      warning: await page.$eval('#notice', (n) => {
        const w = n.querySelector('.notice-warn');
        return w ? w.textContent : null;
      }),
    };
  }

  const WARNING = (id, minutes) => 'ยอดเท่ากับบิล #' + id + ' เมื่อ ' + minutes +
    ' นาทีก่อน — ตรวจใน Wallet ว่ามีเงินเข้า 2 ครั้ง';

  test('a second bill of the same amount within ten minutes is pointed out (trial)',
    { timeout: h.TEST_TIMEOUT }, () => withShop('trial', null, async (page) => {
      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, 'ชาไทย', '45');
      await h.addProduct(page, 'กาแฟ', '60');
      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'กาแฟ').waitFor();

      assert.deepEqual(await sell(page, 'ชาไทย'), { text: 'บันทึกบิล #1 เรียบร้อย', warning: null });
      // The notice's receipt button prints the bill just recorded.
      await countPrints(page);
      await page.locator('#notice').getByRole('button', { name: 'พิมพ์ใบเสร็จ' }).click();
      await page.waitForFunction(() => window.printed === 1);
      const rows = await sheetRows(page);
      assert.equal(rows[0], 'บิล #1');
      assert.match(rows[1], /^16\/12\/2569 10:00:\d\d$/);
      assert.deepEqual(rows.slice(3, 5), ['ชาไทย', '1 × 45 | 45']);
      await closeView(page);

      await page.clock.fastForward('03:00');
      const second = await sell(page, 'ชาไทย');
      assert.deepEqual(second, { text: 'บันทึกบิล #2 เรียบร้อย', warning: WARNING(1, 3) });
      assert.equal(await h.status(page), 'บันทึกบิล #2 เรียบร้อย');
      // The warning stays past the notice's usual time, until dismissed.
      await page.clock.fastForward('00:30');
      assert.equal(await page.isVisible('#notice .notice-warn'), true);
      await page.locator('#notice').getByRole('button', { name: 'รับทราบ' }).click();
      assert.equal(await page.isHidden('#notice'), true);

      await page.clock.fastForward('11:00');
      assert.deepEqual(await sell(page, 'ชาไทย'), { text: 'บันทึกบิล #3 เรียบร้อย', warning: null });
      await page.clock.fastForward('00:05');
      await page.waitForSelector('#notice', { state: 'hidden' });

      // The amount due, shown to the customer: Escape or a tap closes it.
      await h.tileByName(page, 'กาแฟ').click();
      await h.tileByName(page, 'กาแฟ').click();
      await page.click('#show-customer');
      const big = await page.$eval('.customer-view', (v) => ({
        digits: v.querySelector('.customer-digits').textContent,
        unit: v.querySelector('.customer-unit').textContent.trim(),
        size: parseFloat(getComputedStyle(v.querySelector('.customer-digits')).fontSize),
        cover: v.getBoundingClientRect().width === innerWidth && v.getBoundingClientRect().height === innerHeight,
      }));
      assert.deepEqual(big, { digits: '120', unit: 'sats', size: big.size, cover: true });
      assert.ok(big.size >= 120, 'digits of ' + big.size + 'px');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.customer-view', { state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'show-customer');
      await page.click('#show-customer');
      await page.click('.customer-view .customer-digits');
      await page.waitForSelector('.customer-view', { state: 'detached' });
      // The keyboard's pay key still records the sale.
      await page.keyboard.press('F9');
      await page.waitForFunction(() => document.getElementById('status').textContent ===
        'บันทึกบิล #4 เรียบร้อย');

      // Today's bills as a wallet lists them.
      await h.tab(page, '03 รายงาน');
      await page.click('#wallet-check');
      const wallet = await page.$$eval('.wallet-row', (rows) => rows.map((r) => [
        r.querySelector('.wallet-time').textContent, r.querySelector('.wallet-amount').textContent,
        r.querySelector('.wallet-id').textContent]));
      assert.deepEqual(wallet.map((r) => r.slice(1)), [
        ['120 sats', '#4'], ['45 sats', '#3'], ['45 sats', '#2'], ['45 sats', '#1']]);
      assert.equal(wallet[3][0], '10:00');
      assert.deepEqual(wallet.map((r) => r[0]), wallet.map((r) => r[0]).slice().sort().reverse());
    }, (page) => page.clock.install({ time: new Date('2026-12-16T10:00:00+07:00') })));

  test('a second bill of the same amount within ten minutes is pointed out (desktop)',
    { timeout: h.TEST_TIMEOUT }, () => {
      const shop = {
        format: 'pellimar-pos', version: 1,
        products: [Object.assign({ active: true }, TEA), Object.assign({ active: true }, COFFEE)],
        sales: [bill(1, bangkokStamp(3 * 60000), [item(TEA, 1)]),
          bill(2, bangkokStamp(11 * 60000), [item(COFFEE, 1)])],
      };
      return withShop('desktop', shop, async (page) => {
        assert.deepEqual(await sell(page, 'ชาไทย'), { text: 'บันทึกบิล #3 เรียบร้อย', warning: WARNING(1, 3) });
        await page.locator('#notice').getByRole('button', { name: 'รับทราบ' }).click();
        assert.deepEqual(await sell(page, 'กาแฟเย็น'), { text: 'บันทึกบิล #4 เรียบร้อย', warning: null });
      });
    });
});
