// The page controller: one closure holding the page state and every screen.
// Screens reach data only through the adapter chosen at start-up, test input
// with POSCore before a request, and show failures through `act`. Start-up
// runs last, once the whole closure has been read.
(function () {
  'use strict';

  var core = POSCore;

  // The maker's Lightning address for the donate panel.
  var LIGHTNING_ADDRESS = 'pellimar@example.com';

  var QTY_MAX = 9999;
  var NAME_MAX = 100;
  var REASON_MAX = 500;

  // Page state.
  var products = [];
  var cart = [];
  var editing = 0;
  var adapter = null;
  var busy = false;
  var endSession = function () {};

  // ---- Small shared functions (the DOM helpers are web/dom.js) ----

  var dom = POSDom(window);
  var $ = dom.$;
  var el = dom.el;
  var append = dom.append;
  var blank = dom.blank;
  var btn = dom.btn;
  var act = dom.act;
  var msg = dom.msg;
  var esc = dom.escapeHtml;
  var working = dom.working;

  function fail(message) {
    throw new Error(message);
  }

  function api(path, payload, parse) {
    return adapter.request(path, payload, parse);
  }

  function each(selector, fn) {
    var found = document.querySelectorAll(selector);
    for (var i = 0; i < found.length; i++) {
      fn(found[i]);
    }
  }

  // The report is drawn anew whenever its tab shows, so its tables are
  // emptied just before and filled from the new report, or, should that
  // fail, from the report that was there. The catalogue, not drawn while
  // its tab is hidden, is brought up to date with the products in hand.
  function show(tab) {
    var wasShowing = !$(tab).hidden;
    if (tab === 'reports' && !wasShowing) {
      clearRows($('sales'));
      clearRows($('groups'));
    }
    if (tab === 'products' && !wasShowing) {
      drawProductRows();
    }
    each('main > section', function (section) {
      section.hidden = section.id !== tab;
    });
    each('nav [data-tab]', function (b) {
      b.className = b.getAttribute('data-tab') === tab ? 'on' : '';
    });
    if (tab === 'reports') {
      return wasShowing ? report() : reportOrLast();
    }
    return undefined;
  }

  // ---- Long tables ----

  // A long list goes into its table a slice at a time, one slice per task:
  // the first rows show at once and the page answers between slices, where
  // one pass over a year's bills or a whole catalogue would hold it for
  // seconds. The table carries aria-busy until the last slice is in. A
  // newer fill of the same table stops an older one. rowAt(i) gives the
  // markup of row i; rows from..count-1 are added after what is there, and
  // done runs once they all are. body.posRows keeps the markup of every row
  // added since the table was last emptied.
  function fillRows(body, from, count, perTask, rowAt, done) {
    var token = {};
    var next = from;
    body.posFill = token;
    function slice() {
      if (body.posFill !== token) {
        return;
      }
      var end = Math.min(count, next + perTask);
      var html = '';
      for (; next < end; next++) {
        var row = rowAt(next);
        body.posRows.push(row);
        html += row;
      }
      body.insertAdjacentHTML('beforeend', html);
      if (next < count) {
        body.setAttribute('aria-busy', 'true');
        setTimeout(slice, 0);
        return;
      }
      body.removeAttribute('aria-busy');
      body.posFill = null;
      if (done) {
        done();
      }
    }
    slice();
  }

  // Empties a table and stops a fill of it that is under way.
  function clearRows(body) {
    body.posFill = null;
    body.posRows = [];
    body.removeAttribute('aria-busy');
    body.innerHTML = '';
  }

  // Replaces a table's rows with count rows, or with the row `empty` when
  // there are none.
  function drawRows(body, count, perTask, rowAt, empty, done) {
    clearRows(body);
    if (!count) {
      body.innerHTML = empty;
    }
    fillRows(body, 0, count, perTask, rowAt, done);
  }

  // At most this many rows are replaced one by one; more changes draw the
  // table anew, which parses them all at once.
  var PATCH_MAX = 20;

  // Like drawRows with the markup rows given, but a table that holds all of
  // the same number of rows, none being added, keeps every row whose markup
  // is unchanged. A voided bill or a product switched off changes a row or
  // two of a long table; drawn whole, every row would be parsed and laid
  // out again, and the screen would lose its place. What shows is the same
  // as a table drawn anew.
  function redrawRows(body, rows, perTask, empty, done) {
    var drawn = body.posRows;
    var changed = [];
    var whole = !rows.length || !drawn || body.posFill || drawn.length !== rows.length ||
      body.rows.length !== rows.length;
    for (var i = 0; !whole && i < rows.length; i++) {
      if (rows[i] !== drawn[i]) {
        changed.push(i);
        whole = changed.length > PATCH_MAX;
      }
    }
    if (whole) {
      drawRows(body, rows.length, perTask, function (j) {
        return rows[j];
      }, empty, done);
      return;
    }
    for (var k = 0; k < changed.length; k++) {
      body.rows[changed[k]].outerHTML = rows[changed[k]];
    }
    body.posRows = rows.slice();
    if (done) {
      done();
    }
  }

  function download(blob, name) {
    var url = URL.createObjectURL(blob);
    var link = el('a');
    link.href = url;
    if (!('download' in link)) {
      URL.revokeObjectURL(url);
      fail('เบราว์เซอร์นี้ไม่รองรับการดาวน์โหลดไฟล์ ใช้โหมดคัดลอกข้อมูลแทน');
    }
    link.download = name;
    document.body.appendChild(link);
    link.click();
    document.body.removeChild(link);
    // The browser may still be reading the blob when click() returns.
    setTimeout(function () {
      URL.revokeObjectURL(url);
    }, 60000);
  }
  window.POSDownload = download;

  // ---- Keep-alive stream, exit and donate ----

  // The program lives while some page holds this stream, so a page that is
  // put aside lets go of it and a page shown again takes it back.
  function desktopSession(key) {
    var stream = null;
    var ended = false;

    function connect() {
      if (ended || stream) {
        return;
      }
      var source = new EventSource('/api/session?key=' + key);
      stream = source;
      source.onerror = function () {
        // While the browser retries by itself the stream is not lost yet.
        if (stream === source && source.readyState === EventSource.CLOSED) {
          msg('การเชื่อมต่อสิ้นสุดแล้ว กรุณาเปิด Pellimar-POS.exe ใหม่');
        }
      };
    }

    function disconnect() {
      if (stream) {
        stream.close();
        stream = null;
      }
    }

    window.addEventListener('pagehide', disconnect);
    window.addEventListener('pageshow', connect);
    connect();
    return function () {
      ended = true;
      disconnect();
    };
  }

  function exitProgram() {
    if (busy) {
      return;
    }
    if (!confirm('ปิด Pellimar POS? ตะกร้าที่ยังไม่บันทึกจะหายไป')) {
      return;
    }
    api('stop', {});
    endSession();
    blank(document.body);
    document.body.appendChild(el('main', 'ปิดโปรแกรมแล้ว สามารถปิดแท็บนี้ได้'));
  }

  function wireDonate() {
    var field = $('donate-address');
    var wallet = $('donate-wallet');
    var status = $('donate-status');
    field.value = LIGHTNING_ADDRESS;
    wallet.href = 'lightning:' + LIGHTNING_ADDRESS;

    function copied(ok) {
      status.textContent = ok ? 'Copied! • คัดลอกที่อยู่แล้ว' :
        'เลือกที่อยู่แล้ว กรุณาใช้คำสั่ง Copy ของอุปกรณ์';
    }

    function copyBySelection() {
      var ok = false;
      field.focus();
      field.select();
      try {
        field.setSelectionRange(0, field.value.length);
      } catch (e) {
        // Selecting by select() above is enough where ranges are refused.
      }
      try {
        ok = document.execCommand('copy') === true;
      } catch (e) {
        ok = false;
      }
      copied(ok);
    }

    field.onclick = function () {
      field.select();
    };
    $('donate-copy').onclick = function () {
      var clip = navigator.clipboard;
      if (clip && typeof clip.writeText === 'function') {
        try {
          clip.writeText(field.value).then(function () {
            copied(true);
          }, copyBySelection);
          return;
        } catch (e) {
          // Falls through to copying by selection.
        }
      }
      copyBySelection();
    };
    wallet.onclick = function () {
      status.textContent = 'หาก Wallet ไม่เปิด ให้ใช้ Copy Address แล้ววางใน Wallet';
    };
  }

  // ---- Photo store and photo mode (web/photos.js) ----

  var photos = POSPhotos({ dom: dom, api: api });

  // ---- Backup panels (web/backup.js) ----

  var backups = POSBackup({
    dom: dom,
    api: api,
    photos: photos,
    textPanel: textPanel,
    hasCart: function () {
      return cart.length > 0;
    },
    redraw: function () {
      reset();
      load();
      return report();
    }
  });

  // ---- Tables drawn as markup ----

  // Long lists are written as one markup text and parsed once, and each list
  // has one click listener that finds its row's record by the id the button
  // carries: a shop's year of bills would otherwise cost an element and a
  // listener per cell and button.
  function cells(list) {
    var out = '';
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      out += (c.cls ? '<td class="' + c.cls + '">' : '<td>') + c.html + '</td>';
    }
    return '<tr>' + out + '</tr>';
  }

  function cell(text, cls) {
    return { html: esc(text), cls: cls };
  }

  function markupButton(text, data, id, cls) {
    return '<button type="button"' + (cls ? ' class="' + cls + '"' : '') + ' data-' + data +
      '="' + esc(id) + '">' + esc(text) + '</button>';
  }

  // A single muted row across a table's columns, for an empty list.
  function emptyRow(text, columns) {
    return '<tr><td class="muted" colspan="' + columns + '">' + esc(text) + '</td></tr>';
  }

  // Wires one listener to a list: a click on a button that carries
  // data-NAME runs handlers[NAME] with the value of that attribute.
  function delegate(container, handlers) {
    container.onclick = act(function (event) {
      var node = event.target;
      while (node && node !== container) {
        if (node.nodeType === 1 && node.tagName === 'BUTTON') {
          for (var name in handlers) {
            if (Object.prototype.hasOwnProperty.call(handlers, name) &&
                node.hasAttribute('data-' + name)) {
              return handlers[name](node.getAttribute('data-' + name));
            }
          }
          return undefined;
        }
        node = node.parentNode;
      }
      return undefined;
    });
  }

  // ---- Sale screen ----

  function lineAmount(line) {
    return line.price <= Math.floor(core.MAX / line.qty) ?
      core.fmt(line.price * line.qty) : 'เกินขอบเขต';
  }

  function cartRow(line) {
    return cells([
      cell(line.name),
      {
        cls: 'qty',
        html: markupButton('\u2212', 'less', line.id) +
          '<span class="q">' + esc(String(line.qty)) + '</span>' +
          markupButton('+', 'more', line.id) + markupButton('\u00d7', 'drop', line.id)
      },
      cell(lineAmount(line), 'num')
    ]);
  }

  // The cart's rows as last drawn. A tap changes one line or adds one at
  // the end, so only rows whose markup changed are replaced and new ones
  // added; a cart of 50 lines is not parsed and laid out anew on each tap.
  // Anything else (a line gone, an empty cart) draws the table whole.
  var cartDrawn = [];

  function drawCartRows(rows) {
    var body = $('cart');
    if (!cartDrawn.length || rows.length < cartDrawn.length ||
        body.rows.length !== cartDrawn.length) {
      body.innerHTML = rows.length ? rows.join('') : emptyRow('ยังไม่มีสินค้า', 3);
      cartDrawn = rows;
      return;
    }
    for (var i = 0; i < cartDrawn.length; i++) {
      if (rows[i] !== cartDrawn[i]) {
        body.rows[i].outerHTML = rows[i];
      }
    }
    if (rows.length > cartDrawn.length) {
      body.insertAdjacentHTML('beforeend', rows.slice(cartDrawn.length).join(''));
    }
    cartDrawn = rows;
  }

  function renderCart() {
    var rows = [];
    for (var i = 0; i < cart.length; i++) {
      rows.push(cartRow(cart[i]));
    }
    drawCartRows(rows);
    var sum = 0;
    var valid = true;
    if (cart.length) {
      try {
        sum = core.total(cart);
      } catch (e) {
        valid = false;
      }
    }
    $('total').textContent = valid ? core.fmt(sum) : 'เกินขอบเขต';
    $('pay').disabled = busy || !cart.length || !valid;
    $('clear').disabled = busy || !cart.length;
  }

  function cartLine(id) {
    return core.find(cart, Number(id));
  }

  function change(id, delta) {
    if (busy) {
      return;
    }
    var line = core.find(cart, id);
    if (!line) {
      return;
    }
    if (line.qty + delta > QTY_MAX) {
      fail('จำนวนเกินขอบเขต');
    }
    line.qty += delta;
    if (line.qty <= 0) {
      cart.splice(cart.indexOf(line), 1);
    }
    renderCart();
  }

  function add(p) {
    if (busy) {
      return;
    }
    if (core.find(cart, p.id)) {
      change(p.id, 1);
      return;
    }
    cart.push({ id: p.id, name: p.name, price: p.price, qty: 1 });
    renderCart();
  }

  function clearCart() {
    if (busy) {
      return;
    }
    if (confirm('ล้างตะกร้าสินค้า?')) {
      cart = [];
      renderCart();
    }
  }

  function pay() {
    if (busy || !cart.length) {
      return;
    }
    var amount = core.total(cart);
    if (!confirm('ตรวจสอบแล้วว่าได้รับ ' + core.fmt(amount) + ' sats ใน Wallet ใช่หรือไม่?')) {
      return;
    }
    busy = true;
    renderCart();
    try {
      var answer = api('sale', cart);
      cart = [];
      dom.done('บันทึกบิล #' + answer.id + ' เรียบร้อย');
    } finally {
      busy = false;
      renderCart();
    }
  }

  // ---- Products screen ----

  // Products of the last load by id, for the tiles' and rows' buttons.
  var productsById = Object.create(null);

  function tile(p) {
    var price = core.fmt(p.price) + ' sats';
    return '<button type="button" class="tile" data-id="' + p.id + '" title="' + esc(p.name) +
      '" aria-label="' + esc(p.name + ' ' + price) + '"><span class="tile-name">' +
      esc(p.name) + '</span><span class="' +
      (price.length > 15 ? 'tile-price long-price' : 'tile-price') + '">' + esc(price) +
      '</span></button>';
  }

  function productRow(p) {
    return cells([
      cell(p.name),
      cell(core.fmt(p.price), 'num'),
      cell(p.active ? 'เปิดขาย' : 'ปิดขาย'),
      {
        cls: 'row-actions',
        html: markupButton('แก้ไข', 'edit', p.id) +
          markupButton(p.active ? 'ปิดขาย' : 'เปิดขาย', 'toggle', p.id) +
          markupButton('รูปสินค้า', 'photo', p.id)
      }
    ]);
  }

  function drawProductRows() {
    var rows = [];
    for (var i = 0; i < products.length; i++) {
      rows.push(productRow(products[i]));
    }
    redrawRows($('plist'), rows, 250, emptyRow('ยังไม่มีสินค้า', 4));
  }

  function load() {
    var list = api('products');
    products = list;
    productsById = Object.create(null);
    var tiles = '';
    for (var i = 0; i < list.length; i++) {
      productsById[list[i].id] = list[i];
      if (list[i].active) {
        tiles += tile(list[i]);
      }
    }
    var container = $('tiles');
    container.innerHTML = tiles || '<p class="muted">' + esc('เพิ่มสินค้าในหน้า 02 สินค้า') + '</p>';
    photos.decorateTiles(container);
    // A hidden catalogue is drawn when its tab shows; an empty one costs
    // one row and is drawn at once.
    if (!$('products').hidden || !list.length) {
      drawProductRows();
    }
  }

  function productOf(id) {
    return productsById[id];
  }

  function edit(p) {
    editing = p.id;
    $('name').value = p.name;
    $('price').value = String(p.price);
    $('save').textContent = 'บันทึกการแก้ไข';
  }

  function reset() {
    editing = 0;
    $('name').value = '';
    $('price').value = '';
    $('save').textContent = 'เพิ่มสินค้า';
  }

  function save() {
    var digits = $('price').value.trim().replace(/,/g, '');
    var price = Number(digits);
    if (!/^[0-9]+$/.test(digits) || price < 1 || price > core.MAX) {
      fail('ราคาเป็นจำนวนเต็มบวกหน่วย sats');
    }
    var name = core.clean($('name').value, NAME_MAX);
    api('product', { id: editing, name: name, price: price, active: true });
    reset();
    load();
    dom.done('บันทึกสินค้าแล้ว');
  }

  // ---- Reports screen ----

  // Bills of the report on screen by id, for their void buttons.
  var billsById = Object.create(null);

  function params() {
    var from = $('from').value;
    var to = $('to').value;
    core.range(from, to);
    return 'from=' + from + '&to=' + to;
  }

  function saleRow(s) {
    var details = '';
    for (var i = 0; i < s.lines.length; i++) {
      var l = s.lines[i];
      details += '<div>' + esc(l.name + ' \u00d7 ' + l.qty + ' @ ' + core.fmt(l.price)) + '</div>';
    }
    var head = [
      cell('#' + s.id + ' \u00b7 ' + s.created),
      { html: '<div>' + details + '</div>', cls: 'details' },
      cell(core.fmt(s.total), 'num')
    ];
    if (s.voided) {
      head.push(cell('ยกเลิก: ' + s.reason, 'voided'), cell('\u2014'));
    } else {
      head.push(cell('รับเงินแล้ว'), { html: markupButton('ยกเลิกบิล', 'void', s.id, 'danger') });
    }
    return cells(head);
  }

  // A year's report holds tens of thousands of bills. The bill table gets
  // them a page at a time: the first page when the report is drawn, each
  // next one when the end of the table comes near the screen or the button
  // below it is pressed.
  var BILL_PAGE = 500;
  var reportSales = [];
  var reportSummary = null;
  var reportQuery = '';
  var reportShown = 0;
  var moreWatch = null;

  function billRow(i) {
    return saleRow(reportSales[i]);
  }

  function showMoreBills() {
    var more = $('sales-more');
    more.hidden = reportShown >= reportSales.length;
    if (more.hidden) {
      return;
    }
    more.textContent = 'แสดงบิลเพิ่ม (' + core.fmt(reportShown) + ' จาก ' +
      core.fmt(reportSales.length) + ')';
    if (moreWatch && !$('sales').posFill) {
      // Watching afresh reports at once whether the button is still near
      // the screen, so a tall screen fills up page after page.
      moreWatch.unobserve(more);
      moreWatch.observe(more);
    }
  }

  function moreBills() {
    var body = $('sales');
    if (body.posFill) {
      return;
    }
    var from = reportShown;
    reportShown = Math.min(reportSales.length, reportShown + BILL_PAGE);
    fillRows(body, from, reportShown, 100, billRow, showMoreBills);
    showMoreBills();
  }

  function watchMoreBills() {
    if (typeof IntersectionObserver !== 'function') {
      return;
    }
    moreWatch = new IntersectionObserver(function (entries) {
      if (entries[entries.length - 1].isIntersecting && !$('sales-more').hidden) {
        moreBills();
      }
    }, { rootMargin: '800px 0px' });
  }

  // The same range drawn again (a void, the tab shown again) keeps as many
  // bills as were showing, so the screen stays where the user was.
  function drawReport(sales, summary, query) {
    var keep = query === reportQuery ? reportShown : 0;
    billsById = Object.create(null);
    for (var i = 0; i < sales.length; i++) {
      billsById[sales[i].id] = sales[i];
    }
    reportSales = sales;
    reportSummary = summary;
    reportQuery = query;
    reportShown = Math.min(sales.length, Math.max(BILL_PAGE, keep));
    var bills = [];
    for (var b = 0; b < reportShown; b++) {
      bills.push(billRow(b));
    }
    redrawRows($('sales'), bills, 100, emptyRow('ไม่พบรายการ', 5), showMoreBills);
    var groups = [];
    for (var j = 0; j < summary.groups.length; j++) {
      var g = summary.groups[j];
      groups.push(cells([cell(g.name), cell(core.fmt(g.qty), 'num'), cell(core.fmt(g.total), 'num')]));
    }
    redrawRows($('groups'), groups, 250, emptyRow('ไม่พบรายการ', 3));
    $('rTotal').textContent = core.fmt(summary.total);
    $('rCount').textContent = core.fmt(summary.count);
    $('rQty').textContent = core.fmt(summary.qty);
    showMoreBills();
    return sales;
  }

  // A promise of the list of sales, once drawn. A refused range or request
  // keeps the last report on the screen.
  function report() {
    var query = 'report?' + params();
    return working('กำลังโหลดรายงาน…', function () {
      var sales = api(query);
      return drawReport(sales, core.summarize(sales), query);
    });
  }

  // report() for tables that were emptied: a failure draws the last report
  // back.
  function reportOrLast() {
    function last(e) {
      if (reportSummary) {
        drawReport(reportSales, reportSummary, reportQuery);
      }
      throw e;
    }
    try {
      return report().then(null, last);
    } catch (e) {
      return last(e);
    }
  }

  function voidBill(s) {
    var answer = prompt('ระบุเหตุผลการยกเลิกบิล #' + s.id + ' (ไม่คืนเงินอัตโนมัติ)');
    if (answer === null) {
      return undefined;
    }
    var reason = core.clean(answer, REASON_MAX);
    if (!confirm('ยืนยันยกเลิกบิล #' + s.id + '?')) {
      return undefined;
    }
    return working('กำลังยกเลิกบิล…', function () {
      api('void', { id: s.id, reason: reason });
      return report();
    });
  }

  function exportCsv() {
    return working('กำลังโหลดรายงาน…', function (progress) {
      return report().then(function (sales) {
        return progress('กำลังสร้าง CSV…').then(function () {
          textPanel('Export CSV', core.csv(sales), 'Pellimar-sales-' + core.day() + '.csv', false);
        });
      });
    });
  }

  // ---- Text panel ----

  function textPanel(title, value, filename, restore) {
    var panel = el('div', null, 'text-panel');
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', title);
    var para = el('p');
    var area = el('textarea');
    area.readOnly = title === 'Backup JSON' || title === 'Recovery JSON';
    if (area.readOnly) {
      // A backup's lines stand as they are, each photo on its one line: a
      // shop's 500 photos wrapped to the panel's width would be some
      // 400,000 more lines for the browser to break and lay out.
      area.setAttribute('wrap', 'off');
    }
    // The value goes in once, before the panel is on the page: the text is
    // laid out once, when the panel shows.
    area.value = value;
    area.setAttribute('aria-label', title);
    var actions = el('div', null, 'actions');
    append(panel, el('h2', title), para, area, actions);
    if (restore) {
      backups.restoreForm(panel, para, area, actions);
    } else {
      para.textContent = 'คัดลอกข้อความทั้งหมดเก็บไว้ หรือดาวน์โหลดเป็นไฟล์ถ้าเบราว์เซอร์รองรับ';
      append(actions,
        btn('เลือกข้อความทั้งหมด', function () {
          area.focus();
          area.select();
          area.setSelectionRange(0, area.value.length);
        }),
        btn('ดาวน์โหลดไฟล์', function () {
          var type = /\.csv$/.test(filename) ? 'text/csv;charset=utf-8' : 'application/json';
          download(new Blob([area.value], { type: type }), filename);
        }));
    }
    actions.appendChild(btn('ปิด', function () {
      if (panel.parentNode) {
        panel.parentNode.removeChild(panel);
      }
    }));
    document.body.appendChild(panel);
  }

  // ---- Start-up ----

  // The key counts only as "key=" plus 64 lower-case hex digits, standing
  // whole as one parameter of the query.
  function keyFromQuery(query) {
    var m = /(?:^\?|&)key=([0-9a-f]{64})(?:&|$)/.exec(query);
    return m ? m[1] : '';
  }

  wireDonate();
  try {
    var key = keyFromQuery(location.search);
    adapter = key ? POSAdapters.desktop(key) : POSAdapters.browser(window.localStorage);
    if (key) {
      endSession = desktopSession(key);
    }
    if (adapter.kind !== 'desktop') {
      $('sqlite').hidden = true;
      $('exit').hidden = true;
    }
    each('nav [data-tab]', function (b) {
      b.onclick = act(function () {
        return show(b.getAttribute('data-tab'));
      });
    });
    $('reset').onclick = act(reset);
    $('save').onclick = act(save);
    $('clear').onclick = act(clearCart);
    $('pay').onclick = act(pay);
    $('from').value = core.day();
    $('to').value = core.day();
    $('refresh').onclick = act(report);
    $('csv').onclick = act(exportCsv);
    $('backup').onclick = act(backups.openBackup);
    $('restore').onclick = act(backups.openRestore);
    $('recovery').onclick = act(backups.openRecovery);
    $('sqlite').onclick = act(function () {
      return working('กำลังคัดลอกฐานข้อมูล…', function () {
        return new Promise(function (resolve) {
          adapter.backup(resolve);
        });
      });
    });
    $('exit').onclick = act(exitProgram);
    delegate($('tiles'), {
      id: function (id) {
        add(productOf(id));
      }
    });
    delegate($('cart'), {
      less: function (id) {
        change(Number(id), -1);
      },
      more: function (id) {
        change(Number(id), 1);
      },
      drop: function (id) {
        var line = cartLine(id);
        if (line) {
          change(line.id, -line.qty);
        }
      }
    });
    delegate($('plist'), {
      edit: function (id) {
        edit(productOf(id));
      },
      toggle: function (id) {
        api('toggle', { id: productOf(id).id });
        load();
      },
      photo: function (id) {
        photos.managePhoto(productOf(id));
      }
    });
    $('sales-more').onclick = act(moreBills);
    watchMoreBills();
    delegate($('sales'), {
      'void': function (id) {
        return voidBill(billsById[id]);
      }
    });
    photos.prepareDesktopPhotos();
    renderCart();
    load();
    photos.setupPhotos(load);
    msg(adapter.kind === 'desktop' ? 'พร้อมใช้งาน · SQLite ในเครื่อง' :
      'รุ่นทดลอง Browser storage · สำรอง JSON เป็นประจำ');
  } catch (e) {
    var text = dom.messageOf(e);
    msg('เปิดโปรแกรมไม่ได้: ' + text);
    each('button', function (b) {
      b.disabled = true;
    });
    alert(text);
  }
})();
