// The text panels that show a whole document (Backup JSON, Export CSV) as
// the browser keeps them: against the real program, its page in Chromium.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

// A shop of `products` products and `bills` bills of today, one line each.
function shop(products, bills) {
  const doc = { format: 'pellimar-pos', version: 1, products: [], sales: [] };
  for (let id = 1; id <= products; id++) {
    doc.products.push({ id, name: 'สินค้า ' + id, price: id, active: true });
  }
  for (let id = 1; id <= bills; id++) {
    const p = doc.products[id % products];
    const second = String(id % 60).padStart(2, '0');
    const minute = String(Math.floor(id / 60) % 60).padStart(2, '0');
    doc.sales.push({
      id, created: h.today() + 'T10:' + minute + ':' + second + '+07:00', total: p.price * 2,
      voided: '', reason: '', lines: [{ id: p.id, name: p.name, price: p.price, qty: 2 }],
    });
  }
  return doc;
}

describe('text panels', () => {
  let browser;

  before(async () => {
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
  });

  // The largest message the browser received from the page's frame about
  // its state while work() ran, in bytes, from a Chrome trace of every
  // process. The frame writes out its history entry (the values of its
  // fields among it) a second after a field changes, and at once when the
  // page is left.
  async function largestFrameMessage(work) {
    await browser.startTracing(undefined, { categories: ['toplevel'] });
    let trace;
    try {
      await work();
    } finally {
      trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
    }
    let largest = 0;
    for (const e of trace.traceEvents) {
      const info = e.args && e.args.chrome_mojo_event_info;
      if (e.name === 'Receive mojo message' && info && info.mojo_interface_tag === 'content.mojom.FrameHost') {
        largest = Math.max(largest, info.data_num_bytes || 0);
      }
    }
    return largest;
  }

  // A panel's text is made afresh each time it opens: the page's history
  // entry, which the browser writes out again after each change, need not
  // carry a copy of it (for a year's backup, tens of MB written out seconds
  // after the panel shows).
  for (const [title, button] of [['Backup JSON', '#backup'], ['Export CSV', '#csv']]) {
    test(title + ': the panel\'s text stays out of the page\'s history entry',
      { timeout: h.TEST_TIMEOUT }, () => h.withProgram(browser, async (page, log, program) => {
        const restored = await h.apiCall(program, 'POST', 'restore-json', shop(2000, 2000));
        assert.equal(restored.status, 200, restored.text);
        await h.tab(page, '03 รายงาน');
        let chars = 0;
        const largest = await largestFrameMessage(async () => {
          await page.click(button);
          await h.idle(page);
          chars = await page.locator('.text-panel[aria-label="' + title + '"] textarea')
            .evaluate((a) => a.value.length);
          // Leaving the page makes the frame write its entry out now.
          await page.goto('about:blank');
        });
        assert.ok(chars > 100000, String(chars));
        assert.ok(largest > 0, 'no state message in the trace');
        assert.ok(largest < chars, JSON.stringify({ chars, largest }));
        assert.deepEqual(log.alerts(), []);
      }, { noErrors: true }));
  }
});
