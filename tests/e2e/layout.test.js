// The layout at four widths: tile columns, stacking of the sale cards and the
// metric boxes, no sideways scrolling. Screenshots go to POS_SHOTS (default: a
// folder in the temp dir) for a person to look at.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const SHOTS = process.env.POS_SHOTS || path.join(os.tmpdir(), 'pellimar-pos-shots');

// width, tile columns, sale cards side by side, metric boxes in one row
const WIDTHS = [
  [1280, 3, true, true],
  [800, 3, false, false],
  [500, 2, false, false],
  [400, 1, false, false],
];

const PRODUCTS = [
  ['กาแฟเย็น', '65'],
  ['ชาไทยเย็นใส่นมข้นหวานพิเศษหวานน้อยแก้วใหญ่', '1,234'],
  ['ขนมปังปิ้ง', '45'],
  ['น้ำเปล่า', '10'],
  ['เค้กช็อกโกแลต', '100000000'],
  ['ของขวัญ', '2,100,000,000,000,000'],
  ['Espresso', '90'],
];

describe('layout at four widths', () => {
  let browser;
  before(async () => {
    browser = await h.launchBrowser();
    fs.mkdirSync(SHOTS, { recursive: true });
  });
  after(async () => {
    await browser.close();
  });

  // The same checks for the layout of engines without grid: the page with
  // its grid rules switched off, opened from a copy of the file.
  for (const [kind, grid] of [['grid', true], ['no-grid', false]]) {
    test('tiles, cards and metric boxes follow the width (' + kind + ')',
      { timeout: h.TEST_TIMEOUT }, () => checkWidths(kind, grid));
  }

  async function checkWidths(kind, grid) {
    const context = await h.newContext(browser);
    let copy;
    try {
      let url = h.fileUrl();
      if (!grid) {
        const html = fs.readFileSync(h.PAGE, 'utf8');
        assert.ok(html.includes('@supports (display: grid)'));
        copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pos-page-')), 'page.html');
        fs.writeFileSync(copy, html.replaceAll('@supports (display: grid)',
          '@supports (display: no-such-layout)'));
        url = 'file://' + copy;
      }
      const page = await context.newPage();
      const log = h.dialogs(page);
      await page.goto(url);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('tiles')).display),
        grid ? 'grid' : 'block');
      await h.tab(page, '02 สินค้า');
      for (const [name, price] of PRODUCTS) await h.addProduct(page, name, price);
      await h.tab(page, '01 ขายสินค้า');
      await h.tileByName(page, 'กาแฟเย็น').click();
      await h.tileByName(page, 'กาแฟเย็น').click();
      await h.tileByName(page, 'ชาไทยเย็นใส่นม').click();
      await h.tileByName(page, 'น้ำเปล่า').click();
      await page.click('#pay');
      await h.tileByName(page, 'ขนมปังปิ้ง').click();
      await h.tileByName(page, 'Espresso').click();

      for (const [width, columns, sideBySide, metricRow] of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        await h.tab(page, '01 ขายสินค้า');
        assert.equal(await h.tileColumns(page), columns, 'tile columns at ' + width);
        const cards = await page.$$eval('#pos > .card', (c) => c.map((x) => x.getBoundingClientRect().top));
        assert.equal(cards[0] === cards[1], sideBySide, 'sale cards at ' + width);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width,
          'no sideways scrolling at ' + width);
        // Every tile keeps its height whatever its text.
        const heights = await page.$$eval('#tiles .tile', (t) => t.map((x) => x.offsetHeight));
        assert.deepEqual(new Set(heights), new Set([112]));
        await page.screenshot({ path: path.join(SHOTS, kind + '-sale-' + width + '.png'), fullPage: true });

        await h.tab(page, '03 รายงาน');
        const tops = await page.$$eval('.metric', (m) => m.map((x) => x.getBoundingClientRect().top));
        assert.equal(new Set(tops).size, metricRow ? 1 : 3, 'metric boxes at ' + width);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
        // A bill's last cell can be scrolled to inside the table's wrapper,
        // however narrow the screen.
        assert.equal(await page.$eval('#sales > tr', (row) => {
          const wrap = row.closest('.table-wrap');
          const last = row.cells[row.cells.length - 1].getBoundingClientRect();
          return Math.floor(last.right - wrap.getBoundingClientRect().left + wrap.scrollLeft) <=
            wrap.scrollWidth;
        }), true, 'the whole bill within reach at ' + width);
        await page.screenshot({ path: path.join(SHOTS, kind + '-reports-' + width + '.png'),
          fullPage: true });
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await h.tab(page, '02 สินค้า');
      await page.screenshot({ path: path.join(SHOTS, kind + '-products-1280.png'), fullPage: true });
      await h.tab(page, '⚡ Donate');
      await page.screenshot({ path: path.join(SHOTS, kind + '-donate-1280.png'), fullPage: true });
      await h.tab(page, '03 รายงาน');
      await page.click('#csv');
      await h.idle(page);
      await page.screenshot({ path: path.join(SHOTS, kind + '-csv-panel-1280.png') });
      assert.deepEqual(log.alerts(), []);
    } finally {
      await context.close();
      if (copy) fs.rmSync(path.dirname(copy), { recursive: true, force: true });
    }
  }
});
