// Paper and checks on the page: the receipt and close print views, the
// receipt settings panel, the notice after a sale (its print button and the
// warning of a second bill of the same amount), the list of today's bills in
// wallet order, and the amount shown to the customer. The sheets' contents
// come from web/receipt.js.
//
// POSPaper(opts): opts.dom (POSDom), opts.api (the adapter's request),
// opts.store() (the page origin's localStorage, which may be refused), and
// opts.shown(), which answers the report on screen as
// { sales, summary, from, to } or null.
var POSPaper = function (opts) {
  'use strict';

  var core = POSCore;
  var receipts = POSReceipt;
  var dom = opts.dom;
  var $ = dom.$;
  var el = dom.el;
  var append = dom.append;
  var btn = dom.btn;

  // The settings live beside the shop's data, never in it.
  var SETTINGS_KEY = 'pellimar-pos-receipt-settings-v1';
  // Millimetres of paper the browser keeps as margin on each side.
  var MARGIN_MM = { '58': 4, '80': 4, A4: 10 };
  var PX_PER_MM = 96 / 25.4;

  function fail(message) {
    throw new Error(message);
  }

  // ---- Settings ----

  function settings() {
    var stored = null;
    try {
      stored = opts.store().getItem(SETTINGS_KEY);
    } catch (e) {
      stored = null;
    }
    return receipts.readSettings(stored);
  }

  function saveSettings(typed) {
    var s = receipts.checkSettings(typed);
    try {
      opts.store().setItem(SETTINGS_KEY, JSON.stringify(s));
    } catch (e) {
      fail('บันทึกการตั้งค่าไม่ได้ พื้นที่เก็บข้อมูลของเบราว์เซอร์ถูกปิดหรือเต็ม');
    }
    return s;
  }

  function closer(node) {
    var b = btn('ปิด', function () {
      if (node.parentNode) {
        node.parentNode.removeChild(node);
      }
    });
    b.setAttribute('data-close', '');
    return b;
  }

  function field(label, value, name) {
    var input = el('input');
    input.value = value;
    input.name = name;
    input.autocomplete = 'off';
    return { label: append(el('label', label), input), input: input };
  }

  function openSettings() {
    var s = settings();
    var panel = el('div', null, 'text-panel receipt-settings');
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', 'ตั้งค่าใบเสร็จ');
    var paper = el('select');
    paper.name = 'paper';
    var names = { '58': 'กระดาษม้วน 58 มม.', '80': 'กระดาษม้วน 80 มม.', A4: 'A4' };
    for (var i = 0; i < receipts.PAPERS.length; i++) {
      var option = el('option', names[receipts.PAPERS[i]]);
      option.value = receipts.PAPERS[i];
      paper.appendChild(option);
    }
    paper.value = s.paper;
    var shop = field('ชื่อร้าน (ไม่เกิน ' + receipts.SHOP_MAX + ' ตัวอักษร)', s.shop, 'shop');
    var header = [];
    for (var h = 0; h < 3; h++) {
      header.push(field('หัวใบเสร็จบรรทัด ' + (h + 1), s.header[h], 'header' + (h + 1)));
    }
    var footer = field('ท้ายใบเสร็จ', s.footer, 'footer');
    var rate = field('อัตราอ้างอิง (บาท ต่อ 1,000,000 sats, เว้นว่างได้)', s.rate, 'rate');
    rate.input.setAttribute('inputmode', 'decimal');
    var note = el('p', 'เก็บในเบราว์เซอร์นี้เท่านั้น ไม่รวมในข้อมูลร้านหรือ Backup ' +
      'อัตราอ้างอิงใช้แสดงยอดเป็นบาทโดยประมาณ ไม่ดึงข้อมูลจากเน็ต และไม่บันทึกในบิล', 'muted');
    var fields = el('div', null, 'settings-fields');
    append(fields, append(el('label', 'ขนาดกระดาษ'), paper), shop.label, header[0].label,
      header[1].label, header[2].label, footer.label, rate.label);
    var save = btn('บันทึก', function () {
      saveSettings({
        paper: paper.value,
        shop: shop.input.value,
        header: [header[0].input.value, header[1].input.value, header[2].input.value],
        footer: footer.input.value,
        rate: rate.input.value
      });
      if (panel.parentNode) {
        panel.parentNode.removeChild(panel);
      }
      dom.done('บันทึกการตั้งค่าใบเสร็จแล้ว');
    }, 'primary');
    append(panel, el('h2', 'ตั้งค่าใบเสร็จ'), note, fields,
      append(el('div', null, 'actions'), save, closer(panel)));
    document.body.appendChild(panel);
  }

  // ---- Print views ----

  // The page's size for the print of one sheet: a roll is cut as long as
  // the sheet, A4 stays A4. One rule, put in while the view is open.
  function pageRule(view, paper) {
    var rule = el('style');
    var margin = MARGIN_MM[paper];
    if (paper === 'A4') {
      rule.textContent = '@page { size: A4; margin: ' + margin + 'mm; }';
    } else {
      var sheet = view.querySelector('.sheet');
      var length = Math.ceil(sheet.scrollHeight / PX_PER_MM) + 2 * margin + 4;
      rule.textContent = '@page { size: ' + paper + 'mm ' + length + 'mm; margin: ' + margin +
        'mm; }';
    }
    document.head.appendChild(rule);
    return rule;
  }

  function drawSheet(rows, cls) {
    var sheet = el('div', null, 'sheet ' + cls);
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      var line = el('div', r.text, 'r-' + r.cls);
      if (r.text === undefined) {
        append(line, el('span', r.left, 'r-left'), el('span', r.right, 'r-num'));
      }
      sheet.appendChild(line);
    }
    return sheet;
  }

  // Opens a print view of a sheet over the page and the browser's print
  // dialog for it; printing shows the view alone (web/styles.css).
  function printView(title, rows, kind, paper) {
    var view = el('div', null, 'text-panel print-view paper-view');
    view.setAttribute('role', 'dialog');
    view.setAttribute('aria-label', title);
    var sheet = drawSheet(rows, kind + ' paper-' + paper.toLowerCase());
    var rule = null;
    var close = btn('ปิด', function () {
      if (view.parentNode) {
        view.parentNode.removeChild(view);
      }
      if (rule && rule.parentNode) {
        rule.parentNode.removeChild(rule);
      }
    });
    close.setAttribute('data-close', '');
    append(view, el('h2', title),
      append(el('div', null, 'actions print-actions'), btn('พิมพ์', function () {
        window.print();
      }, 'primary'), close), sheet);
    document.body.appendChild(view);
    rule = pageRule(view, paper);
    // The view takes the page's focus and print rules once the watch on
    // the page's panels has seen it, after this task.
    setTimeout(function () {
      if (view.parentNode) {
        window.print();
      }
    }, 0);
    return view;
  }

  function printSale(sale) {
    var s = settings();
    return printView('ใบเสร็จ บิล #' + sale.id, receipts.receipt(sale, s), 'receipt', s.paper);
  }

  // The close of the report on screen.
  function printClose() {
    var shown = opts.shown();
    if (!shown) {
      fail('กรุณาแสดงรายงานก่อน');
    }
    var s = settings();
    return printView('สรุปยอดขาย', receipts.close(shown.from, shown.to, shown.sales,
      shown.summary, core.stamp(), s), 'close', s.paper);
  }

  // ---- After a sale ----

  // The bills of the last few minutes up to now, as the report has them.
  function recentBills() {
    var from = core.day(new Date(Date.now() - 11 * 60 * 1000));
    return opts.api('report?from=' + from + '&to=' + core.day());
  }

  function find(list, id) {
    for (var i = 0; i < list.length; i++) {
      if (list[i].id === id) {
        return list[i];
      }
    }
    return null;
  }

  // Puts on the notice of a recorded sale its print button and, when
  // another bill of the same amount was recorded just before, the warning,
  // which stays until dismissed. `lines` are the sale's cart lines, for a
  // receipt should the report not hold the bill (another zone's day).
  function afterSale(id, lines) {
    var bills = [];
    try {
      bills = recentBills();
    } catch (e) {
      bills = [];
    }
    var sale = find(bills, id) || {
      id: id, created: core.stamp(), total: core.total(lines), voided: '', reason: '',
      lines: lines
    };
    var box = $('notice');
    var twin = receipts.findDuplicate(bills, id);
    if (twin) {
      // The status line keeps the sale's own line; the warning stays on
      // the notice until it is dismissed.
      dom.holdNotice();
      box.setAttribute('data-kind', 'warn');
      box.appendChild(el('div', receipts.duplicateText(twin), 'notice-warn'));
    }
    var actions = el('div', null, 'notice-actions');
    actions.appendChild(labelled('พิมพ์ใบเสร็จ', function () {
      printSale(sale);
    }));
    if (twin) {
      actions.appendChild(labelled('รับทราบ', dom.hideNotice));
    }
    box.appendChild(actions);
  }

  // A button whose label is drawn from its aria-label (web/styles.css), so
  // that the text of what carries it stays the text it had.
  function labelled(label, fn) {
    var b = btn('', fn, 'labelled');
    b.setAttribute('aria-label', label);
    b.title = label;
    return b;
  }

  // ---- Today's bills in wallet order ----

  function openWallet() {
    var bills = opts.api('report?from=' + core.day() + '&to=' + core.day());
    var rows = receipts.walletRows(bills);
    var panel = el('div', null, 'text-panel wallet-check');
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', 'ตรวจกับ Wallet');
    var list = el('ol', null, 'wallet-list');
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      var tick = el('input');
      tick.type = 'checkbox';
      tick.setAttribute('aria-label', 'ตรวจแล้ว บิล #' + r.id);
      var item = append(el('li', null, r.voided ? 'wallet-row voided' : 'wallet-row'),
        append(el('label'), tick, el('span', r.time, 'wallet-time'),
          el('span', r.amount + ' sats', 'wallet-amount'),
          el('span', '#' + r.id + (r.voided ? ' ยกเลิกแล้ว' : ''), 'wallet-id')));
      list.appendChild(item);
    }
    if (!rows.length) {
      list.appendChild(el('li', 'วันนี้ยังไม่มีบิล', 'muted'));
    }
    append(panel, el('h2', 'ตรวจกับ Wallet • บิลวันนี้ ล่าสุดก่อน'),
      el('p', 'เรียงแบบประวัติใน Wallet ติ๊กทีละรายการที่ตรงกับเงินเข้า', 'muted'), list,
      append(el('div', null, 'actions'), closer(panel)));
    document.body.appendChild(panel);
  }

  // ---- The amount shown to the customer ----

  function customerView(amount) {
    var view = el('div', null, 'customer-view');
    view.setAttribute('role', 'dialog');
    view.setAttribute('aria-label', 'ยอดชำระสำหรับลูกค้า');
    var s = settings();
    var note = typeof amount === 'number' ? receipts.bahtNote(amount, s) : '';
    var close = closer(view);
    close.className = 'customer-close';
    append(view, el('div', 'ยอดชำระ', 'customer-label'),
      append(el('div', null, 'customer-amount'),
        el('span', typeof amount === 'number' ? core.fmt(amount) : String(amount),
          'customer-digits'), el('span', ' sats', 'customer-unit')));
    if (note) {
      view.appendChild(el('div', note, 'customer-baht'));
    }
    append(view, el('div', 'แตะที่ใดก็ได้หรือกด Esc เพื่อปิด', 'customer-hint'), close);
    view.addEventListener('click', function () {
      close.click();
    });
    document.body.appendChild(view);
    return view;
  }

  return {
    settings: settings,
    saveSettings: saveSettings,
    openSettings: openSettings,
    printSale: printSale,
    printClose: printClose,
    afterSale: afterSale,
    openWallet: openWallet,
    labelled: labelled,
    customerView: customerView
  };
};
