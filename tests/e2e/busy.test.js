// Visible work: the busy layer painted before a synchronous request and gone
// after success and failure, the notice at the top of the viewport, and one
// shop of a few thousand bills driven through the reports screen.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const LOADING = 'กำลังโหลดรายงาน…';

// Records, in the page, when the busy layer was shown and hidden, when a
// frame was painted while it showed, and when each synchronous request
// started, all on one clock.
function watchBusy(page) {
  return page.evaluate(() => {
    const events = [];
    window.busyEvents = events;
    const layer = document.getElementById('busy');
    new MutationObserver(() => {
      events.push([layer.hidden ? 'hidden' : 'shown', performance.now(),
        document.getElementById('busy-text').textContent]);
      if (!layer.hidden) {
        requestAnimationFrame(() => events.push(['frame', performance.now()]));
      }
    }).observe(layer, { attributes: true, attributeFilter: ['hidden'] });
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.send = function (...args) {
      events.push(['request', performance.now()]);
      return send.apply(this, args);
    };
  });
}

// The order of what happened around one request: layer shown with its text,
// a frame while it showed, the request, the layer hidden.
async function busyOrder(page) {
  const events = await page.evaluate(() => window.busyEvents);
  return events.map((e) => (e[0] === 'shown' ? 'shown ' + e[2] : e[0]));
}

// Clicks a button by script and waits the work out: a long synchronous
// request would hold a simulated click for its whole length.
async function click(page, selector) {
  await page.$eval(selector, (b) => b.click());
  await h.idle(page);
}

describe('visible work', () => {
  let browser;
  before(async () => {
    browser = await h.launchBrowser();
  });
  after(async () => {
    await browser.close();
  });

  const withProgram = (fn) => h.withProgram(browser, fn, { noErrors: true });

  test('the busy layer is painted before a slow report request and goes after it',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log) => {
      assert.equal(await page.$eval('#busy', (b) => b.hidden), true);
      await watchBusy(page);
      let arrived;
      const request = new Promise((resolve) => { arrived = resolve; });
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/report?*', async (route) => {
        arrived();
        await held;
        await route.continue();
      });
      // The page is frozen in its synchronous request, and so is the click
      // until the answer comes: hold the answer a while, then let it through.
      const clicking = h.tab(page, '03 รายงาน', { wait: false });
      await request;
      await h.sleep(500);
      release();
      await clicking;
      await h.idle(page);
      assert.deepEqual(await busyOrder(page), ['shown ' + LOADING, 'frame', 'request', 'hidden']);
      assert.equal(await page.$eval('body', (b) => b.hasAttribute('aria-busy')), false);
      assert.equal(await page.textContent('#busy-text'), '');
      assert.deepEqual(log.alerts(), []);
      assert.equal(await page.textContent('#sales'), 'ไม่พบรายการ');
    }));

  test('the busy layer goes after a failed request; the failure shows in the notice',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log) => {
      await h.tab(page, '03 รายงาน');
      await watchBusy(page);
      await page.route('**/api/report?*', async (route) => {
        await h.sleep(400);
        await route.fulfill({ status: 500, contentType: 'application/json',
          body: '{"error":"ฐานข้อมูลไม่ว่าง"}' });
      });
      await page.click('#refresh');
      await h.idle(page);
      assert.deepEqual(await busyOrder(page), ['shown ' + LOADING, 'frame', 'request', 'hidden']);
      assert.deepEqual(log.alerts(), ['ฐานข้อมูลไม่ว่าง']);
      assert.equal(await h.status(page), 'ฐานข้อมูลไม่ว่าง');
      assert.equal(await page.textContent('#notice'), 'ฐานข้อมูลไม่ว่าง');
      assert.equal(await page.getAttribute('#notice', 'data-kind'), 'error');
      assert.equal(await page.isVisible('#notice'), true);
      assert.equal(await page.isVisible('#busy'), false);
      // The page works again: the next report comes through.
      await page.unroute('**/api/report?*');
      await page.click('#refresh');
      await h.idle(page);
      assert.equal(await page.textContent('#sales'), 'ไม่พบรายการ');
    }));

  test('the notice: results at the top of the viewport, a success clears a failure',
    { timeout: h.TEST_TIMEOUT }, () => withProgram(async (page, log) => {
      const notice = page.locator('#notice');
      assert.equal(await notice.getAttribute('role'), 'status');
      assert.equal(await notice.getAttribute('aria-live'), 'polite');
      assert.equal(await notice.isVisible(), false);

      await h.tab(page, '02 สินค้า');
      await h.addProduct(page, 'ชาไทย', 'abc');
      assert.deepEqual(log.alerts(), ['ราคาเป็นจำนวนเต็มบวกหน่วย sats']);
      assert.equal(await notice.textContent(), 'ราคาเป็นจำนวนเต็มบวกหน่วย sats');
      assert.equal(await notice.getAttribute('data-kind'), 'error');

      await h.addProduct(page, 'ชาไทย', '45');
      assert.equal(await h.status(page), 'บันทึกสินค้าแล้ว');
      assert.equal(await notice.textContent(), 'บันทึกสินค้าแล้ว');
      assert.equal(await notice.getAttribute('data-kind'), 'ok');
      // Fixed at the top of the viewport, whatever the page's scroll.
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      const box = await notice.boundingBox();
      assert.ok(box.y >= 0 && box.y < 60, 'notice at the top: ' + box.y);

      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'ชาไทย').click();
      await page.click('#pay');
      assert.equal(await notice.textContent(), 'บันทึกบิล #1 เรียบร้อย');
      assert.equal(await h.status(page), 'บันทึกบิล #1 เรียบร้อย');
      // It goes by itself after a few seconds; the status line keeps its text.
      await page.waitForSelector('#notice', { state: 'hidden', timeout: 10000 });
      assert.equal(await h.status(page), 'บันทึกบิล #1 เรียบร้อย');
    }));

  test('a shop of 3,000 bills: report, void, CSV and backup with the layer on the way',
    { timeout: 180000 }, () => withProgram(async (page, log, program) => {
      const shop = h.bigShop(200, 3000);
      const restored = await h.apiCall(program, 'POST', 'restore-json', shop);
      assert.equal(restored.status, 200, restored.text);
      await page.reload();
      assert.equal(await page.locator('#tiles .tile').count(), 200);

      await watchBusy(page);
      await h.tab(page, '03 รายงาน');
      await page.fill('#from', '2025-01-01');
      await page.fill('#to', '2025-12-31');
      await click(page, '#refresh');
      // The bill table starts with one page of rows; the button under it
      // adds the next page, and so does the end of the table coming into
      // view, until every bill has its row.
      // Rows go in a slice at a time; the table is aria-busy until all are.
      const rows = async () => {
        await page.waitForSelector('#sales:not([aria-busy])', { state: 'attached' });
        return page.locator('#sales > tr').count();
      };
      assert.equal(await rows(), 500);
      assert.equal(await page.textContent('#sales-more'), 'แสดงบิลเพิ่ม (500 จาก 3,000)');
      // (Clicked by script: a pointer click would first scroll it into view.)
      await page.$eval('#sales-more', (b) => b.click());
      assert.equal(await rows(), 1000);
      // Rows that come near the screen take their real height and may push
      // the button away again, so the end is scrolled to until rows come,
      // as a user scrolling down would.
      while (await page.isVisible('#sales-more')) {
        const before = await rows();
        await page.waitForFunction((n) => {
          const more = document.getElementById('sales-more');
          if (document.querySelectorAll('#sales > tr').length > n || more.hidden) return true;
          more.scrollIntoView();
          return false;
        }, before);
      }
      assert.equal(await rows(), 3000);
      assert.equal(await page.$eval('#sales > tr:last-child > td', (c) => c.textContent),
        '#1 · ' + shop.sales[0].created);
      const standing = shop.sales.filter((s) => !s.voided);
      const sum = standing.reduce((t, s) => t + s.total, 0);
      const pieces = standing.reduce((t, s) => t + s.lines.reduce((q, l) => q + l.qty, 0), 0);
      assert.deepEqual(await h.figures(page), {
        total: sum.toLocaleString('en-US'),
        count: standing.length.toLocaleString('en-US'),
        qty: pieces.toLocaleString('en-US'),
      });
      assert.equal(await page.locator('#groups > tr').count(), 200);
      // Lines of bills off screen are not laid out yet, so the text is read
      // from the nodes rather than as rendered.
      const first = await page.$$eval('#sales > tr:first-child > td', (c) => c.map((x) =>
        (x.className === 'details' ? Array.from(x.querySelectorAll('div > div'))
          .map((d) => d.textContent).join('\n') : x.textContent)));
      const newest = shop.sales[2999];
      assert.equal(first[0], '#3000 · ' + newest.created);
      assert.equal(first[1], newest.lines.map((l) => l.name + ' × ' + l.qty + ' @ ' +
        l.price.toLocaleString('en-US')).join('\n'));

      // Void the bill in the middle of the list through its own row.
      log.answer('นับผิด', true);
      await page.locator('#sales > tr', { hasText: '#1501 · ' })
        .locator('button:text-is("ยกเลิกบิล")').evaluate((b) => b.click());
      await h.idle(page);
      assert.deepEqual(log.seen.slice(-2).map((d) => d.message),
        ['ระบุเหตุผลการยกเลิกบิล #1501 (ไม่คืนเงินอัตโนมัติ)', 'ยืนยันยกเลิกบิล #1501?']);
      // Drawn again after the void, the table keeps every row that showed.
      assert.equal(await rows(), 3000);
      const row = await page.$$eval('#sales > tr', (rows) => rows.find((r) =>
        r.cells[0].textContent.startsWith('#1501 · ')).textContent);
      assert.match(row, /ยกเลิก: นับผิด/);
      assert.equal(await page.textContent('#rCount'),
        (standing.length - 1).toLocaleString('en-US'));

      await click(page, '#csv');
      const csv = await page.inputValue('.text-panel textarea');
      const lines = shop.sales.reduce((n, s) => n + s.lines.length, 0);
      assert.equal(csv.split('\n').length, lines + 1);
      await page.click('.text-panel button:text-is("ปิด")');

      await click(page, '#backup');
      const doc = JSON.parse(await page.inputValue('.text-panel textarea'));
      assert.equal(doc.sales.length, 3000);
      assert.equal(doc.sales.find((s) => s.id === 1501).reason, 'นับผิด');

      const order = await busyOrder(page);
      // The tab, the refresh, the void (its report under the same layer),
      // the CSV (which loads the report first) and the backup.
      assert.deepEqual(order.filter((e) => e.startsWith('shown')), [
        'shown ' + LOADING, 'shown ' + LOADING, 'shown กำลังยกเลิกบิล…', 'shown ' + LOADING,
        'shown กำลังสำรองข้อมูล…']);
      assert.equal(order[order.length - 1], 'hidden');
      assert.deepEqual(log.alerts(), []);
    }));

  test('a table drawn again keeps its unchanged rows: a void in a long report, a product ' +
    'switched off; the catalogue is drawn when its tab shows',
    { timeout: 180000 }, () => withProgram(async (page, log, program) => {
      const shop = h.bigShop(60, 1200);
      const restored = await h.apiCall(program, 'POST', 'restore-json', shop);
      assert.equal(restored.status, 200, restored.text);
      await page.reload();
      assert.equal(await page.locator('#tiles .tile').count(), 60);

      // The catalogue waits for its tab, and then shows every product.
      assert.equal(await page.locator('#plist > tr').count(), 0);
      await h.tab(page, '02 สินค้า');
      const products = shop.products.map((p) =>
        [p.name, p.price.toLocaleString('en-US'), 'เปิดขาย']);
      assert.deepEqual(await h.productRows(page), products);
      const mark = (body, index) => page.$eval(body, (b, i) => { b.rows[i].posMark = i; }, index);
      const marked = (body, index) => page.$eval(body, (b, i) => b.rows[i].posMark === i, index);
      await mark('#plist', 0);
      await page.locator('#plist > tr').nth(2).locator('button:text-is("ปิดขาย")').click();
      products[2][2] = 'ปิดขาย';
      assert.deepEqual(await h.productRows(page), products);
      assert.equal(await marked('#plist', 0), true);

      // A report of the year; row 5's bill voided through its button.
      await h.tab(page, '03 รายงาน');
      await page.fill('#from', '2025-01-01');
      await page.fill('#to', '2025-12-31');
      await click(page, '#refresh');
      await page.waitForSelector('#sales:not([aria-busy])', { state: 'attached' });
      await page.waitForSelector('#groups:not([aria-busy])', { state: 'attached' });
      // Texts read from the nodes: rows off screen are not laid out.
      const texts = (body) => page.$$eval(body + ' > tr', (rows) =>
        rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
      await mark('#sales', 0);
      await mark('#sales', 400);
      await mark('#groups', 0);
      const button = page.locator('#sales > tr').nth(5).locator('button:text-is("ยกเลิกบิล")');
      await button.scrollIntoViewIfNeeded();
      assert.ok(await page.evaluate(() => window.scrollY) > 0);
      // Where row 5 stands on screen once the rows near it are laid out.
      // Rows coming near the screen are laid out a frame at a time, and each
      // one moves those below it, so the place counts once it holds still.
      const place = () => page.$eval('#sales', (b) => new Promise((resolve) => {
        let last = NaN;
        let still = 0;
        const look = (frames) => {
          const top = Math.round(b.rows[5].getBoundingClientRect().top);
          still = top === last ? still + 1 : 0;
          last = top;
          if (still === 5 || frames === 300) {
            resolve(top);
          } else {
            requestAnimationFrame(() => look(frames + 1));
          }
        };
        requestAnimationFrame(() => look(0));
      }));
      const before = await place();
      log.answer('นับผิด', true);
      await button.evaluate((b) => b.click());
      await h.idle(page);
      // The row acted on stays where the user is looking.
      assert.equal(await place(), before);
      assert.equal(await marked('#sales', 0), true);
      assert.equal(await marked('#sales', 400), true);
      const sales = await texts('#sales');
      const groups = await texts('#groups');
      assert.equal(sales.length, 500);
      assert.equal(sales[5][3], 'ยกเลิก: นับผิด');

      // The same as the tables drawn anew.
      await h.tab(page, '01 ขายสินค้า');
      await h.tab(page, '03 รายงาน');
      await page.waitForSelector('#sales:not([aria-busy])', { state: 'attached' });
      await page.waitForSelector('#groups:not([aria-busy])', { state: 'attached' });
      assert.equal(await marked('#sales', 0), false);
      assert.deepEqual(await texts('#sales'), sales);
      assert.deepEqual(await texts('#groups'), groups);
      assert.deepEqual(log.alerts(), []);
    }));
});
