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

  // ---- Small shared functions ----

  function $(id) {
    return document.getElementById(id);
  }

  function fail(message) {
    throw new Error(message);
  }

  function messageOf(e) {
    return e && e.message ? e.message : String(e);
  }

  function msg(text) {
    $('status').textContent = text;
  }

  function act(fn) {
    return function () {
      try {
        return fn.apply(this, arguments);
      } catch (e) {
        var text = messageOf(e);
        msg(text);
        alert(text);
      }
    };
  }

  function el(tag, text, cls) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) {
      node.textContent = text;
    }
    if (cls) {
      node.className = cls;
    }
    return node;
  }

  function append(parent) {
    for (var i = 1; i < arguments.length; i++) {
      parent.appendChild(arguments[i]);
    }
    return parent;
  }

  function blank(node) {
    while (node.firstChild) {
      node.removeChild(node.firstChild);
    }
  }

  function btn(text, fn, cls) {
    var b = el('button', text, cls);
    b.type = 'button';
    b.onclick = act(fn);
    return b;
  }

  function row(parent) {
    return parent.appendChild(document.createElement('tr'));
  }

  function td(r, value, cls) {
    var cell = el('td', null, cls);
    if (value && typeof value === 'object' && typeof value.nodeType === 'number') {
      cell.appendChild(value);
    } else {
      cell.textContent = String(value);
    }
    return r.appendChild(cell);
  }

  // A single muted row across a table's columns, for an empty list.
  function emptyRow(body, text, columns) {
    var cell = td(row(body), text, 'muted');
    cell.colSpan = columns;
    return cell;
  }

  function api(path, payload) {
    return adapter.request(path, payload);
  }

  function each(selector, fn) {
    var found = document.querySelectorAll(selector);
    for (var i = 0; i < found.length; i++) {
      fn(found[i]);
    }
  }

  function show(tab) {
    each('main > section', function (section) {
      section.hidden = section.id !== tab;
    });
    each('nav [data-tab]', function (b) {
      b.className = b.getAttribute('data-tab') === tab ? 'on' : '';
    });
    if (tab === 'reports') {
      report();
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

  var photos = POSPhotos({
    $: $, api: api, el: el, append: append, fail: fail, messageOf: messageOf
  });
  var prepareDesktopPhotos = photos.prepareDesktopPhotos;
  var setupPhotos = photos.setupPhotos;
  var decoratePhotoTile = photos.decoratePhotoTile;
  var managePhoto = photos.managePhoto;

  // ---- Backup panels (web/backup.js) ----

  var backups = POSBackup({
    core: core, api: api, msg: msg, el: el, append: append, fail: fail,
    messageOf: messageOf, textPanel: textPanel,
    hasCart: function () {
      return cart.length > 0;
    },
    redraw: function () {
      reset();
      load();
      report();
    }
  }, photos);
  var openBackup = backups.openBackup;
  var openRestore = backups.openRestore;
  var openRecovery = backups.openRecovery;
  var restoreForm = backups.restoreForm;

  // ---- Sale screen ----

  function lineAmount(line) {
    return line.price <= Math.floor(core.MAX / line.qty) ?
      core.fmt(line.price * line.qty) : 'เกินขอบเขต';
  }

  function renderCart() {
    var body = $('cart');
    blank(body);
    for (var i = 0; i < cart.length; i++) {
      cartRow(body, cart[i]);
    }
    if (!cart.length) {
      emptyRow(body, 'ยังไม่มีสินค้า', 3);
    }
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

  function cartRow(body, line) {
    var r = row(body);
    td(r, line.name);
    append(td(r, '', 'qty'),
      btn('\u2212', function () {
        change(line.id, -1);
      }),
      el('span', String(line.qty), 'q'),
      btn('+', function () {
        change(line.id, 1);
      }),
      btn('\u00d7', function () {
        change(line.id, -line.qty);
      }));
    td(r, lineAmount(line), 'num');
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
      msg('บันทึกบิล #' + answer.id + ' เรียบร้อย');
    } finally {
      busy = false;
      renderCart();
    }
  }

  // ---- Products screen ----

  function tile(p) {
    var price = core.fmt(p.price) + ' sats';
    var t = btn(null, function () {
      add(p);
    }, 'tile');
    t.title = p.name;
    t.setAttribute('aria-label', p.name + ' ' + price);
    append(t, el('span', p.name, 'tile-name'),
      el('span', price, price.length > 15 ? 'tile-price long-price' : 'tile-price'));
    decoratePhotoTile(t, p);
    return t;
  }

  function productRow(body, p) {
    var r = row(body);
    td(r, p.name);
    td(r, core.fmt(p.price), 'num');
    td(r, p.active ? 'เปิดขาย' : 'ปิดขาย');
    append(td(r, '', 'row-actions'),
      btn('แก้ไข', function () {
        edit(p);
      }),
      btn(p.active ? 'ปิดขาย' : 'เปิดขาย', function () {
        api('toggle', { id: p.id });
        load();
      }),
      btn('รูปสินค้า', function () {
        managePhoto(p);
      }));
  }

  function load() {
    var list = api('products');
    products = list;
    var tiles = $('tiles');
    var plist = $('plist');
    blank(tiles);
    blank(plist);
    var made = 0;
    for (var i = 0; i < list.length; i++) {
      if (list[i].active) {
        tiles.appendChild(tile(list[i]));
        made++;
      }
      productRow(plist, list[i]);
    }
    if (!made) {
      tiles.appendChild(el('p', 'เพิ่มสินค้าในหน้า 02 สินค้า', 'muted'));
    }
    if (!list.length) {
      emptyRow(plist, 'ยังไม่มีสินค้า', 4);
    }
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
    msg('บันทึกสินค้าแล้ว');
  }

  // ---- Reports screen ----

  function params() {
    var from = $('from').value;
    var to = $('to').value;
    core.range(from, to);
    return 'from=' + from + '&to=' + to;
  }

  function saleRow(body, s) {
    var r = row(body);
    td(r, '#' + s.id + ' · ' + s.created);
    var details = el('div');
    for (var i = 0; i < s.lines.length; i++) {
      var l = s.lines[i];
      details.appendChild(el('div', l.name + ' × ' + l.qty + ' @ ' + core.fmt(l.price)));
    }
    td(r, details, 'details');
    td(r, core.fmt(s.total), 'num');
    if (s.voided) {
      td(r, 'ยกเลิก: ' + s.reason, 'voided');
      td(r, '—');
    } else {
      td(r, 'รับเงินแล้ว');
      td(r, btn('ยกเลิกบิล', function () {
        voidBill(s);
      }, 'danger'));
    }
  }

  function report() {
    var sales = api('report?' + params());
    var summary = core.summarize(sales);
    var body = $('sales');
    var groups = $('groups');
    // Emptied only now, so a refused range or request keeps the last report.
    blank(body);
    blank(groups);
    for (var i = 0; i < sales.length; i++) {
      saleRow(body, sales[i]);
    }
    for (var j = 0; j < summary.groups.length; j++) {
      var g = summary.groups[j];
      var r = row(groups);
      td(r, g.name);
      td(r, core.fmt(g.qty), 'num');
      td(r, core.fmt(g.total), 'num');
    }
    $('rTotal').textContent = core.fmt(summary.total);
    $('rCount').textContent = core.fmt(summary.count);
    $('rQty').textContent = core.fmt(summary.qty);
    if (!sales.length) {
      emptyRow(body, 'ไม่พบรายการ', 5);
    }
    if (!summary.groups.length) {
      emptyRow(groups, 'ไม่พบรายการ', 3);
    }
    return sales;
  }

  function voidBill(s) {
    var answer = prompt('ระบุเหตุผลการยกเลิกบิล #' + s.id + ' (ไม่คืนเงินอัตโนมัติ)');
    if (answer === null) {
      return;
    }
    var reason = core.clean(answer, REASON_MAX);
    if (!confirm('ยืนยันยกเลิกบิล #' + s.id + '?')) {
      return;
    }
    api('void', { id: s.id, reason: reason });
    report();
  }

  function exportCsv() {
    var sales = report();
    textPanel('Export CSV', core.csv(sales), 'Pellimar-sales-' + core.day() + '.csv', false);
  }

  // ---- Text panel ----

  function textPanel(title, value, filename, restore) {
    var panel = el('div', null, 'text-panel');
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', title);
    var para = el('p');
    var area = el('textarea');
    area.value = value;
    area.readOnly = title === 'Backup JSON' || title === 'Recovery JSON';
    area.setAttribute('aria-label', title);
    var actions = el('div', null, 'actions');
    append(panel, el('h2', title), para, area, actions);
    if (restore) {
      restoreForm(panel, para, area, actions);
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
        show(b.getAttribute('data-tab'));
      });
    });
    $('reset').onclick = act(reset);
    $('save').onclick = act(save);
    $('clear').onclick = clearCart;
    $('pay').onclick = act(pay);
    $('from').value = core.day();
    $('to').value = core.day();
    $('refresh').onclick = act(report);
    $('csv').onclick = act(exportCsv);
    $('backup').onclick = openBackup;
    $('restore').onclick = openRestore;
    $('recovery').onclick = openRecovery;
    $('sqlite').onclick = act(function () {
      adapter.backup();
    });
    $('exit').onclick = act(exitProgram);
    prepareDesktopPhotos();
    renderCart();
    load();
    setupPhotos(load);
    msg(adapter.kind === 'desktop' ? 'พร้อมใช้งาน · SQLite ในเครื่อง' :
      'รุ่นทดลอง Browser storage · สำรอง JSON เป็นประจำ');
  } catch (e) {
    var text = messageOf(e);
    msg('เปิดโปรแกรมไม่ได้: ' + text);
    each('button', function (b) {
      b.disabled = true;
    });
    alert(text);
  }
})();
