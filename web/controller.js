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
    updateDueBar();
    if (tab === 'reports') {
      drawSnapshots();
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

  // A promise kept in a task of its own, after what the page has waiting.
  function nextTask() {
    return new Promise(function (resolve) {
      setTimeout(resolve, 0);
    });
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

  // The automatic snapshots' line and list (desktop edition only), read in
  // the background. A list that cannot be read says so in the line and
  // leaves the report be.
  function drawSnapshots() {
    if (adapter.kind !== 'desktop') {
      return;
    }
    adapter.snapshots(function (error, list) {
      if (error) {
        $('snapshot-last').textContent = 'สำรองอัตโนมัติ: ' + dom.messageOf(error);
      } else {
        drawSnapshotList(list);
      }
    });
  }

  function drawSnapshotList(list) {
    POSSnapshots.draw(dom, $('snapshot-last'), $('snapshot-list'), list, function (name) {
      return working('กำลังดาวน์โหลดไฟล์สำรอง…', function () {
        return new Promise(function (resolve) {
          adapter.snapshot(name, resolve);
        });
      });
    });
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
    },
    backupMade: function () {
      if (adapter.backupMade) {
        adapter.backupMade(new Date());
      }
    }
  });

  // ---- Receipts, the close and payment checks (web/paper.js) ----

  var paper = POSPaper({
    dom: dom,
    api: api,
    // Read when used: the desktop edition runs where storage is switched off.
    store: function () {
      return window.localStorage;
    },
    shown: function () {
      var m = /from=([0-9\-]+)&to=([0-9\-]+)/.exec(reportQuery);
      return reportSummary && m ?
        { sales: reportSales, summary: reportSummary, from: m[1], to: m[2] } : null;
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
          '<span class="q" role="button" tabindex="0" data-qty="' + line.id +
          '" title="พิมพ์จำนวน">' + esc(String(line.qty)) + '</span>' +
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
    updateDueBar();
  }

  // ---- Amount due bar (narrow screens, web/styles.css shows it) ----

  function updateDueBar() {
    var pieces = 0;
    for (var i = 0; i < cart.length; i++) {
      pieces += cart[i].qty;
    }
    $('due-qty').textContent = core.fmt(pieces);
    $('due-total').textContent = $('total').textContent;
    $('due-pay').disabled = $('pay').disabled;
    document.body.classList.toggle('due-shown', cart.length > 0 && !$('pos').hidden);
  }

  function toPay() {
    var payButton = $('pay');
    payButton.scrollIntoView({ block: 'center' });
    payButton.focus();
  }

  // ---- Typed quantity ----

  // The quantity of a cart line turns into a field; Enter or leaving it
  // takes the number, Escape keeps the line as it was. A refused number
  // leaves the line as it was and says why as the + button does.
  function editQty(shown) {
    var line = cartLine(shown.getAttribute('data-qty'));
    if (busy || !line) {
      return;
    }
    var field = el('input', null, 'q-input');
    field.value = String(line.qty);
    field.setAttribute('inputmode', 'numeric');
    field.setAttribute('aria-label', 'จำนวน ' + line.name);
    shown.parentNode.replaceChild(field, shown);
    field.focus();
    field.select();
    var ended = false;
    var end = act(function (take) {
      if (ended) {
        return;
      }
      ended = true;
      var refused = null;
      if (take) {
        try {
          line.qty = core.typedQty(field.value);
        } catch (e) {
          refused = e;
        }
      }
      // The row's markup may not have changed; it is drawn again anyway,
      // which puts the quantity back in place of the field.
      cartDrawn[cart.indexOf(line)] = '';
      renderCart();
      var again = $('cart').querySelector('[data-qty="' + line.id + '"]');
      if (again) {
        again.focus();
      }
      if (refused) {
        throw refused;
      }
    });
    field.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' || e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        end(e.key === 'Enter');
      }
    });
    field.addEventListener('blur', function () {
      end(true);
    });
  }

  function wireQtyEntry() {
    var body = $('cart');
    function qtyOf(node) {
      return node && node.nodeType === 1 && node.getAttribute('data-qty') !== null &&
        node.tagName === 'SPAN' ? node : null;
    }
    body.addEventListener('click', function (e) {
      var shown = qtyOf(e.target);
      if (shown) {
        editQty(shown);
      }
    });
    body.addEventListener('keydown', function (e) {
      var shown = qtyOf(e.target);
      if (shown && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        editQty(shown);
      }
    });
  }

  // ---- Search box and scanner entry ----

  // The tiles drawn, each with the text its name is searched by.
  var tileIndex = [];
  // The keys pressed since the box was last empty ({ key, code } each), so
  // that a code scanned under a Thai layout is still read as its digits.
  var searchKeys = [];

  function indexTiles() {
    tileIndex = [];
    var found = $('tiles').querySelectorAll('.tile');
    for (var i = 0; i < found.length; i++) {
      var p = productsById[found[i].getAttribute('data-id')];
      tileIndex.push({ node: found[i], key: p ? core.searchKey(p.name) : '' });
    }
    filterTiles();
  }

  // Shows only the tiles whose name holds the search text. Only tiles that
  // change are touched, so a keystroke over 1,000 tiles costs a pass over
  // the index and a layout of what changed.
  function filterTiles() {
    var query = core.searchKey($('search').value);
    var shown = 0;
    for (var i = 0; i < tileIndex.length; i++) {
      var tileShown = tileIndex[i].key.indexOf(query) !== -1;
      if (tileIndex[i].node.hidden === tileShown) {
        tileIndex[i].node.hidden = !tileShown;
      }
      if (tileShown) {
        shown++;
      }
    }
    $('search-none').hidden = shown > 0 || !tileIndex.length;
  }

  function clearSearch() {
    $('search').value = '';
    searchKeys = [];
    filterTiles();
  }

  function focusSearch() {
    if (!$('pos').hidden) {
      $('search').focus();
    }
  }

  // Enter: the product the text names, or its code, goes into the cart and
  // the box is emptied for the next one; otherwise the notice says why.
  function enterSearch() {
    var field = $('search');
    var keyed = searchKeys.length === field.value.length ? core.codeFromKeys(searchKeys) : '';
    var choice = core.pick(products, field.value, keyed);
    if (choice.product) {
      add(productsById[choice.product.id]);
      clearSearch();
      return;
    }
    if (choice.message) {
      dom.failed(choice.message);
      if (/^[0-9]+$/.test(core.searchKey(field.value)) || keyed) {
        // A scan that found nothing leaves the box ready for the next one.
        clearSearch();
      }
    }
  }

  function wireSearch() {
    var field = $('search');
    var enter = act(enterSearch);
    field.addEventListener('keydown', function (e) {
      var enterKey = e.key === 'Enter' || e.code === 'Enter' || e.code === 'NumpadEnter';
      if (enterKey && !e.ctrlKey && !e.metaKey) {
        e.preventDefault();
        enter();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        clearSearch();
      } else if (e.key && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey &&
                 !e.isComposing) {
        searchKeys.push({ key: e.key, code: e.code });
      } else if (e.key !== 'Shift' && e.key !== 'Tab' && e.key !== 'F2' && e.key !== 'F9') {
        // Editing keys leave the text unlike the presses; no code is read.
        searchKeys.push({ key: '', code: '' });
      }
    });
    field.addEventListener('input', function () {
      if (field.value === '') {
        searchKeys = [];
      }
      filterTiles();
    });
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
      var sold = cart;
      var answer = api('sale', cart);
      cart = [];
      dom.done('บันทึกบิล #' + answer.id + ' เรียบร้อย');
      paper.afterSale(answer.id, sold);
    } finally {
      busy = false;
      renderCart();
    }
    focusSearch();
  }

  // ---- Products screen ----

  // Products of the last load by id, for the tiles' and rows' buttons.
  var productsById = Object.create(null);
  // The markup the tiles now on the sale screen were drawn from.
  var tilesDrawn = null;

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
      cell(p.active ? 'เปิดขาย' : 'ปิดขาย', 'state'),
      {
        cls: 'row-actions',
        html: markupButton('แก้ไข', 'edit', p.id) +
          markupButton(p.active ? 'ปิดขาย' : 'เปิดขาย', 'toggle', p.id) +
          markupButton('รูปสินค้า', 'photo', p.id)
      },
      cell(String(p.id), 'code')
    ]);
  }

  function drawProductRows() {
    var rows = [];
    for (var i = 0; i < products.length; i++) {
      rows.push(productRow(products[i]));
    }
    redrawRows($('plist'), rows, 250, emptyRow('ยังไม่มีสินค้า', 5));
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
    var markup = tiles || '<p class="muted">' + esc('เพิ่มสินค้าในหน้า 02 สินค้า') + '</p>';
    var container = $('tiles');
    // Tiles drawn from the same markup stay as they are, found by search
    // as before: a load after a photo change or the mode switch redraws
    // only the photos, not 1,000 tiles.
    if (markup !== tilesDrawn) {
      container.innerHTML = markup;
      tilesDrawn = markup;
      photos.decorateTiles(container);
      indexTiles();
    } else {
      photos.decorateTiles(container);
    }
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
    // The print button's label is drawn by the style sheet from its
    // aria-label, so the cell reads as it did.
    var print = '<button type="button" class="labelled" data-print="' + s.id +
      '" aria-label="พิมพ์" title="พิมพ์ใบเสร็จ บิล #' + s.id + '"></button>';
    if (s.voided) {
      head.push(cell('ยกเลิก: ' + s.reason, 'voided'), { html: '\u2014' + print });
    } else {
      head.push(cell('รับเงินแล้ว', 'state'),
        { html: markupButton('ยกเลิกบิล', 'void', s.id, 'danger') + print });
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

  // Only a table that holds the rows the report shows takes the next page:
  // one emptied for a report on its way takes its rows from that report.
  function moreBills() {
    var body = $('sales');
    if (body.posFill || !body.posRows || body.posRows.length !== reportShown) {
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
  // The request holds the page while it runs, as it must; the sums and the
  // tables come after it in tasks of their own, so a year's report is not
  // one long task of the three.
  function report() {
    var query = 'report?' + params();
    return working('กำลังโหลดรายงาน…', function () {
      var sales = api(query);
      return nextTask().then(function () {
        var summary = core.summarize(sales);
        return nextTask().then(function () {
          return drawReport(sales, summary, query);
        });
      });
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
    if (area.readOnly || restore) {
      // A backup's lines stand as they are, each photo on its one line: a
      // shop's 500 photos wrapped to the panel's width would be some
      // 400,000 more lines for the browser to break and lay out. The
      // restore form holds the same kind of document, chosen or pasted.
      area.setAttribute('wrap', 'off');
    }
    // The browser keeps the value a script gave a field in the page's
    // history entry, for going back to it, and writes that entry out a
    // second after each change: for a backup's tens of MB, seconds of the
    // page's time after the panel shows. The panel's text is made afresh
    // each time it opens, so the entry need not hold it.
    area.setAttribute('autocomplete', 'off');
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
    var close = btn('ปิด', function () {
      if (panel.parentNode) {
        panel.parentNode.removeChild(panel);
      }
    });
    close.setAttribute('data-close', '');
    actions.appendChild(close);
    document.body.appendChild(panel);
  }

  // ---- Barcode labels ----

  // One label per product on sale: name, price, code and the code as a
  // Code 128 barcode (JsBarcode, bundled from web/vendor/), laid out on A4
  // for labels of 30-40 mm. The view lies over the page; printing shows it
  // alone (web/styles.css).
  function printCodes() {
    var onSale = [];
    for (var i = 0; i < products.length; i++) {
      if (products[i].active) {
        onSale.push(products[i]);
      }
    }
    if (!onSale.length) {
      fail('ยังไม่มีสินค้าที่เปิดขาย');
    }
    var view = el('div', null, 'text-panel print-view');
    view.setAttribute('role', 'dialog');
    view.setAttribute('aria-label', 'พิมพ์บาร์โค้ด');
    var sheet = el('div', null, 'labels');
    for (var j = 0; j < onSale.length; j++) {
      var p = onSale[j];
      var code = String(p.id);
      var bars = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      JsBarcode(bars, code, {
        format: 'CODE128', displayValue: false, width: 2, height: 60, margin: 20
      });
      bars.setAttribute('preserveAspectRatio', 'none');
      bars.setAttribute('role', 'img');
      bars.setAttribute('aria-label', 'บาร์โค้ด ' + code);
      var label = append(el('div', null, 'label'), el('div', p.name, 'label-name'),
        el('div', core.fmt(p.price) + ' sats', 'label-price'), bars,
        el('div', code, 'label-code'));
      label.setAttribute('data-code', code);
      sheet.appendChild(label);
    }
    var close = btn('ปิด', function () {
      if (view.parentNode) {
        view.parentNode.removeChild(view);
      }
    });
    close.setAttribute('data-close', '');
    append(view, el('h2', 'บาร์โค้ดสินค้า'),
      append(el('div', null, 'actions print-actions'), btn('พิมพ์', function () {
        window.print();
      }, 'primary'), close),
      sheet);
    document.body.appendChild(view);
  }

  // ---- Panels over the page ----

  // Any dialog put on the page (text panels, the photo dialog, the barcode
  // view) takes focus when it comes, keeps Tab inside, closes on Escape by
  // its close button, and gives focus back to where it came from when it
  // goes. A watch on the body's children serves every panel, whichever unit
  // made it. The page behind is left as the page's own rules have it: the
  // photo dialog and a restore from the user's consent on make the header,
  // navigation and main area inert, and an open panel alone does not.
  var modals = [];
  var dialogCount = 0;
  var FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

  function focusables(node) {
    var found = node.querySelectorAll(FOCUSABLE);
    var out = [];
    for (var i = 0; i < found.length; i++) {
      if (!found[i].disabled && found[i].getClientRects().length) {
        out.push(found[i]);
      }
    }
    return out;
  }

  function openModal(node) {
    if (!node.hasAttribute('aria-label') && !node.hasAttribute('aria-labelledby')) {
      var title = node.querySelector('h2');
      if (title) {
        title.id = title.id || 'dialog-title-' + (++dialogCount);
        node.setAttribute('aria-labelledby', title.id);
      }
    }
    node.setAttribute('aria-modal', 'true');
    node.setAttribute('tabindex', '-1');
    modals.push({ node: node, opener: document.activeElement });
    document.body.classList.add('modal-open');
    var first = focusables(node)[0];
    (first || node).focus();
  }

  function closeModal(node) {
    for (var i = modals.length - 1; i >= 0; i--) {
      if (modals[i].node === node) {
        var gone = modals.splice(i, 1)[0];
        document.body.classList.toggle('modal-open', modals.length > 0);
        var back = gone.opener;
        if (back && back !== document.body && document.body.contains(back) && !back.disabled) {
          back.focus();
        } else {
          focusSearch();
        }
      }
    }
  }

  function watchModals() {
    function isDialog(node) {
      return node.nodeType === 1 && node.getAttribute('role') === 'dialog';
    }
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        for (var j = 0; j < records[i].removedNodes.length; j++) {
          if (isDialog(records[i].removedNodes[j])) {
            closeModal(records[i].removedNodes[j]);
          }
        }
        for (var k = 0; k < records[i].addedNodes.length; k++) {
          if (isDialog(records[i].addedNodes[k])) {
            openModal(records[i].addedNodes[k]);
          }
        }
      }
    }).observe(document.body, { childList: true });
  }

  function modalKey(e, top) {
    if (e.key === 'Escape') {
      var closer = top.node.querySelector('[data-close], #photo-close');
      if (closer && !closer.disabled && !dom.isBusy()) {
        e.preventDefault();
        closer.click();
      }
      return;
    }
    if (e.key !== 'Tab') {
      return;
    }
    var list = focusables(top.node);
    var at = list.indexOf(document.activeElement);
    if (!list.length) {
      e.preventDefault();
      top.node.focus();
    } else if (e.shiftKey && at <= 0) {
      e.preventDefault();
      list[list.length - 1].focus();
    } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
      e.preventDefault();
      list[0].focus();
    }
  }

  // ---- Keys of the sale screen ----

  // A field where keys type text: there only Escape and Enter act as
  // stated, and the search box also takes the keys that type nothing
  // (F2, F9, Ctrl+Enter).
  function typingIn(node) {
    if (!node || node.nodeType !== 1) {
      return false;
    }
    if (node.tagName === 'TEXTAREA' || node.tagName === 'SELECT' || node.isContentEditable) {
      return true;
    }
    return node.tagName === 'INPUT' &&
      !/^(button|submit|reset|checkbox|radio|file|range|color)$/.test(node.type);
  }

  function wireKeys() {
    var payByKey = act(pay);
    document.addEventListener('keydown', function (e) {
      if (modals.length) {
        modalKey(e, modals[modals.length - 1]);
        return;
      }
      if ($('pos').hidden || dom.isBusy() || e.defaultPrevented) {
        return;
      }
      var typing = typingIn(e.target);
      var quiet = !typing || e.target === $('search');
      if (e.key === 'F2' && quiet ||
          !typing && !e.ctrlKey && !e.metaKey && !e.altKey &&
          (e.key === '/' || e.code === 'Slash')) {
        e.preventDefault();
        focusSearch();
      } else if (quiet && (e.key === 'F9' || e.key === 'Enter' && (e.ctrlKey || e.metaKey))) {
        e.preventDefault();
        if (!$('pay').disabled) {
          payByKey();
        }
      }
    });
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
    } else {
      $('snapshots').hidden = false;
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
    $('due-pay').onclick = act(toPay);
    $('print-codes').onclick = act(printCodes);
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
      },
      print: function (id) {
        paper.printSale(billsById[id]);
      }
    });
    $('show-customer').onclick = act(function () {
      if (!cart.length) {
        fail('ยังไม่มีสินค้าในตะกร้า');
      }
      paper.customerView(core.total(cart));
    });
    $('close-today').onclick = act(function () {
      $('from').value = core.day();
      $('to').value = core.day();
      return report();
    });
    $('print-close').onclick = act(paper.printClose);
    $('wallet-check').onclick = act(paper.openWallet);
    $('receipt-settings').onclick = act(paper.openSettings);
    wireQtyEntry();
    wireSearch();
    wireKeys();
    watchModals();
    photos.prepareDesktopPhotos();
    renderCart();
    load();
    photos.setupPhotos(load);
    msg(adapter.kind === 'desktop' ? 'พร้อมใช้งาน · SQLite ในเครื่อง' :
      'รุ่นทดลอง Browser storage · สำรอง JSON เป็นประจำ');
    if (adapter.kind === 'browser') {
      // The browser's answer gets a line of its own below the status line,
      // whose start-up text stays; the reminder comes as a notice.
      POSAdapters.askToKeep(navigator, function (text) {
        $('storage-status').textContent = text;
        $('storage-status').hidden = false;
      });
      var due = adapter.reminder(new Date());
      if (due) {
        dom.notice(due, 'error');
      }
    }
  } catch (e) {
    var text = dom.messageOf(e);
    msg('เปิดโปรแกรมไม่ได้: ' + text);
    each('button', function (b) {
      b.disabled = true;
    });
    alert(text);
  }
})();
