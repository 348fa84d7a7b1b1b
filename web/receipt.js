// What goes on paper and what helps check payments by hand: receipts, the
// day's close, the receipt settings and their limits, the baht reference,
// Thai dates from stored stamps, and bills of the same amount recorded close
// together. Pure functions over the values handed in; web/paper.js puts
// their output on the page. ES5 and loadable under Node, like web/core.js.
//
// A sheet (receipt or close) is a list of rows, each one of:
//   { cls, text }          a line of its own (cls names its look)
//   { cls, left, right }   a text on the left and an amount on the right
var POSReceipt = (function (core) {
  'use strict';

  var PAPERS = ['58', '80', 'A4'];
  var SHOP_MAX = 40;
  var LINE_MAX = 48;
  var HEADER_LINES = 3;
  // Baht per 1,000,000 sats, kept as hundredths of a baht.
  var RATE_MAX = 10000000000;
  var WINDOW_MS = 10 * 60 * 1000;

  var PAID = 'ชำระแล้ว • ตรวจสอบใน Wallet';
  var VOID_MARK = 'ยกเลิกแล้ว';

  var STAMP = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})/;

  function fail(message) {
    throw new Error(message);
  }

  // ---- Dates ----

  // A stored stamp in the Thai form toLocaleString('th-TH') gives, at the
  // wall-clock time written in the stamp (the shop's own time when the bill
  // was recorded), whatever zone the reading browser is in:
  // "16/12/2569 13:05:09". A text that is no stamp comes back as it is.
  function thaiTime(stamp) {
    var m = STAMP.exec(String(stamp));
    if (!m) {
      return String(stamp);
    }
    return thaiDay(stamp) + ' ' + m[4] + ':' + m[5] + ':' + m[6];
  }

  // The day of a stamp or of a "YYYY-MM-DD" text in Thai form: "16/12/2569".
  function thaiDay(text) {
    var m = /^([0-9]{4})-([0-9]{2})-([0-9]{2})/.exec(String(text));
    if (!m) {
      return String(text);
    }
    return Number(m[3]) + '/' + Number(m[2]) + '/' + (Number(m[1]) + 543);
  }

  // "13:05" of a stamp.
  function clock(stamp) {
    var m = STAMP.exec(String(stamp));
    return m ? m[4] + ':' + m[5] : '';
  }

  // ---- Settings ----

  function defaults() {
    return { paper: '58', shop: '', header: ['', '', ''], footer: '', rate: '' };
  }

  function text(v) {
    return typeof v === 'string' ? v.trim() : '';
  }

  function limited(v, max, what) {
    var t = text(v);
    if (t.length > max) {
      fail(what + 'ยาวเกิน ' + max + ' ตัวอักษร');
    }
    if (/[\u0000-\u001f]/.test(t)) {
      fail(what + 'มีอักขระที่ใช้ไม่ได้');
    }
    return t;
  }

  // The reference rate typed by the owner (baht per 1,000,000 sats, up to
  // two decimals, commas allowed) as hundredths of a baht; 0 for none.
  function rateOf(typed) {
    var t = text(typed).replace(/,/g, '');
    if (t === '') {
      return 0;
    }
    var m = /^([0-9]+)(?:\.([0-9]{1,2}))?$/.exec(t);
    var hundredths = m ? Number(m[1]) * 100 + Number(((m[2] || '') + '00').slice(0, 2)) : NaN;
    if (!m || !(hundredths >= 1) || hundredths > RATE_MAX) {
      fail('อัตราอ้างอิงต้องเป็นตัวเลขบวก ไม่เกิน 100,000,000 บาท ทศนิยมไม่เกิน 2 ตำแหน่ง');
    }
    return hundredths;
  }

  // Settings as typed, checked against their limits: the settings to keep,
  // or an error whose message says which field is too long.
  function checkSettings(s) {
    var input = s || {};
    var out = defaults();
    var paper = String(input.paper);
    if (PAPERS.indexOf(paper) === -1) {
      fail('ขนาดกระดาษไม่ถูกต้อง');
    }
    out.paper = paper;
    out.shop = limited(input.shop, SHOP_MAX, 'ชื่อร้าน');
    var header = Object.prototype.toString.call(input.header) === '[object Array]' ?
      input.header : [];
    if (header.length > HEADER_LINES) {
      fail('หัวใบเสร็จได้ไม่เกิน ' + HEADER_LINES + ' บรรทัด');
    }
    for (var i = 0; i < HEADER_LINES; i++) {
      out.header[i] = limited(header[i], LINE_MAX, 'หัวใบเสร็จบรรทัด ' + (i + 1) + ' ');
    }
    out.footer = limited(input.footer, LINE_MAX, 'ท้ายใบเสร็จ');
    out.rate = text(input.rate);
    rateOf(out.rate);
    return out;
  }

  // Settings read back from storage: a damaged or foreign text gives the
  // defaults rather than stopping the page.
  function readSettings(stored) {
    if (typeof stored !== 'string' || stored === '') {
      return defaults();
    }
    try {
      return checkSettings(JSON.parse(stored));
    } catch (e) {
      return defaults();
    }
  }

  // ---- Baht reference ----

  // Digit text times a whole number below 2^36, exact.
  function times(digits, n) {
    var out = '';
    var carry = 0;
    for (var i = digits.length - 1; i >= 0; i--) {
      var v = (digits.charCodeAt(i) - 48) * n + carry;
      out = (v % 10) + out;
      carry = (v - v % 10) / 10;
    }
    while (carry > 0) {
      out = (carry % 10) + out;
      carry = (carry - carry % 10) / 10;
    }
    out = out.replace(/^0+/, '');
    return out === '' ? '0' : out;
  }

  // The baht an amount of sats (a whole number or its digit text, exact
  // past 2^53) comes to at a rate in hundredths of a baht per 1,000,000
  // sats, to the satang, half up: "1,234.57". '' without a rate.
  function baht(sats, hundredths) {
    if (!hundredths) {
      return '';
    }
    // sats * hundredths is in units of 1e-8 baht; satang are 1e-2 baht.
    var product = times(String(sats), hundredths);
    var padded = ('0000000' + product).slice(-Math.max(product.length, 7));
    var satang = padded.slice(0, padded.length - 6).replace(/^0+(?=[0-9])/, '');
    if (padded.charCodeAt(padded.length - 6) >= 53) {
      satang = addOne(satang);
    }
    satang = ('00' + satang).slice(-Math.max(satang.length, 3));
    return core.fmt(satang.slice(0, satang.length - 2)) + '.' + satang.slice(-2);
  }

  function addOne(digits) {
    var out = '';
    var carry = 1;
    for (var i = digits.length - 1; i >= 0; i--) {
      var v = digits.charCodeAt(i) - 48 + carry;
      carry = v === 10 ? 1 : 0;
      out = (v % 10) + out;
    }
    return (carry ? '1' : '') + out;
  }

  // "≈ 1,234.57 บาท (อ้างอิง)" for an amount of sats, or '' without a rate.
  function bahtNote(sats, settings) {
    var hundredths = settings && settings.rate ? rateOf(settings.rate) : 0;
    var b = baht(sats, hundredths);
    return b ? '\u2248 ' + b + ' บาท (อ้างอิง)' : '';
  }

  // ---- Sheets ----

  function row(cls, left, right) {
    return right === undefined ? { cls: cls, text: left } : { cls: cls, left: left, right: right };
  }

  function lineAmount(line) {
    // Each line of a stored bill is within the shop's limit, so its amount
    // is exact.
    return core.fmt(line.price * line.qty);
  }

  function heading(settings) {
    var rows = [];
    if (settings.shop) {
      rows.push(row('shop', settings.shop));
    }
    for (var i = 0; i < settings.header.length; i++) {
      if (settings.header[i]) {
        rows.push(row('center', settings.header[i]));
      }
    }
    return rows;
  }

  function referenceRows(rows, sats, settings) {
    var note = bahtNote(sats, settings);
    if (note) {
      rows.push(row('baht', 'อัตราอ้างอิง ' + settings.rate + ' บาท / 1,000,000 sats', note));
    }
  }

  // The receipt of one stored bill.
  function receipt(sale, settings) {
    var s = settings || defaults();
    var rows = heading(s);
    if (sale.voided) {
      rows.push(row('void', VOID_MARK));
      rows.push(row('center', 'เหตุผล: ' + sale.reason));
    }
    rows.push(row('row', 'บิล #' + sale.id, ''));
    rows.push(row('muted', thaiTime(sale.created)));
    rows.push(row('rule', ''));
    for (var i = 0; i < sale.lines.length; i++) {
      var line = sale.lines[i];
      rows.push(row('name', line.name));
      rows.push(row('row', core.fmt(line.qty) + ' \u00d7 ' + core.fmt(line.price), lineAmount(line)));
    }
    rows.push(row('rule', ''));
    rows.push(row('total', 'รวม', core.fmt(sale.total) + ' sats'));
    referenceRows(rows, sale.total, s);
    rows.push(row('center', PAID));
    if (sale.voided) {
      rows.push(row('void', VOID_MARK));
    }
    if (s.footer) {
      rows.push(row('center', s.footer));
    }
    return rows;
  }

  function pieces(sale) {
    var n = 0;
    for (var i = 0; i < sale.lines.length; i++) {
      n += sale.lines[i].qty;
    }
    return n;
  }

  // The figures of a close: the bills of a range (as the report answers
  // them) and their summary (core.summarize, whose sums stay exact past
  // 2^53).
  function closeFigures(sales, summary) {
    var first = null;
    var last = null;
    var voided = [];
    for (var i = 0; i < sales.length; i++) {
      var s = sales[i];
      if (!first || s.id < first.id) {
        first = s;
      }
      if (!last || s.id > last.id) {
        last = s;
      }
      if (s.voided) {
        voided.push({ id: s.id, created: s.created, reason: s.reason, total: s.total,
          pieces: pieces(s) });
      }
    }
    voided.sort(function (a, b) {
      return a.id - b.id;
    });
    return {
      first: first ? { id: first.id, created: first.created } : null,
      last: last ? { id: last.id, created: last.created } : null,
      count: summary.count,
      qty: summary.qty,
      total: summary.total,
      groups: summary.groups,
      voided: voided
    };
  }

  // The close as a sheet: the range, the first and last bills, the counts
  // and sum, each product's totals, the voided bills, and when it was
  // printed (a stamp).
  function close(from, to, sales, summary, printed, settings) {
    var s = settings || defaults();
    var f = closeFigures(sales, summary);
    var rows = heading(s);
    rows.push(row('title', 'สรุปยอดขาย'));
    rows.push(row('center', from === to ? 'วันที่ ' + thaiDay(from) :
      'วันที่ ' + thaiDay(from) + ' \u2013 ' + thaiDay(to)));
    rows.push(row('rule', ''));
    rows.push(row('row', 'บิลแรก', f.first ? '#' + f.first.id + ' · ' + thaiTime(f.first.created) : '\u2014'));
    rows.push(row('row', 'บิลสุดท้าย', f.last ? '#' + f.last.id + ' · ' + thaiTime(f.last.created) : '\u2014'));
    rows.push(row('row', 'จำนวนบิล', core.fmt(f.count)));
    rows.push(row('row', 'บิลยกเลิก', core.fmt(f.voided.length)));
    rows.push(row('row', 'จำนวนชิ้น', core.fmt(f.qty)));
    rows.push(row('total', 'ยอดขาย', core.fmt(f.total) + ' sats'));
    referenceRows(rows, f.total, s);
    rows.push(row('rule', ''));
    rows.push(row('section', 'ยอดขายแยกสินค้า'));
    if (!f.groups.length) {
      rows.push(row('muted', 'ไม่พบรายการ'));
    }
    for (var i = 0; i < f.groups.length; i++) {
      var g = f.groups[i];
      rows.push(row('name', g.name));
      rows.push(row('row', core.fmt(g.qty) + ' ชิ้น', core.fmt(g.total)));
    }
    rows.push(row('rule', ''));
    rows.push(row('section', 'บิลที่ยกเลิก'));
    if (!f.voided.length) {
      rows.push(row('muted', 'ไม่มี'));
    }
    for (var j = 0; j < f.voided.length; j++) {
      var v = f.voided[j];
      rows.push(row('row', '#' + v.id + ' · ' + thaiTime(v.created), core.fmt(v.total)));
      rows.push(row('muted', 'เหตุผล: ' + v.reason));
    }
    rows.push(row('rule', ''));
    rows.push(row('muted', 'พิมพ์เมื่อ ' + thaiTime(printed)));
    return rows;
  }

  // The plain text of a sheet, one row a line, for reading and testing.
  function sheetText(rows) {
    var out = [];
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (r.cls === 'rule') {
        out.push('----');
      } else if (r.text !== undefined) {
        out.push(r.text);
      } else {
        out.push(r.right === '' ? r.left : r.left + ' | ' + r.right);
      }
    }
    return out.join('\n');
  }

  // ---- Payments checked by hand ----

  // The latest other standing bill of the same amount recorded within ten
  // minutes before bill `id`, as { id, minutes }, or null. Only the bills'
  // own stamps are compared, so the clock of the asking page plays no part.
  function findDuplicate(sales, id) {
    var bill = null;
    var i;
    for (i = 0; i < sales.length; i++) {
      if (sales[i].id === id) {
        bill = sales[i];
      }
    }
    if (!bill || bill.voided) {
      return null;
    }
    var at = Date.parse(bill.created);
    var best = null;
    var bestAt = 0;
    for (i = 0; i < sales.length; i++) {
      var s = sales[i];
      if (s.id === id || s.voided || s.total !== bill.total) {
        continue;
      }
      var t = Date.parse(s.created);
      if (at - t >= 0 && at - t <= WINDOW_MS && (!best || t > bestAt ||
          t === bestAt && s.id > best.id)) {
        best = s;
        bestAt = t;
      }
    }
    return best ? { id: best.id, minutes: Math.floor((at - bestAt) / 60000) } : null;
  }

  function duplicateText(d) {
    return 'ยอดเท่ากับบิล #' + d.id + ' เมื่อ' +
      (d.minutes < 1 ? 'ไม่ถึง 1 นาทีก่อน' : ' ' + d.minutes + ' นาทีก่อน') +
      ' — ตรวจใน Wallet ว่ามีเงินเข้า 2 ครั้ง';
  }

  // Bills as a wallet lists payments: newest first, one line each.
  function walletRows(sales) {
    var list = [];
    for (var i = 0; i < sales.length; i++) {
      var s = sales[i];
      list.push({ id: s.id, at: Date.parse(s.created), time: clock(s.created),
        amount: core.fmt(s.total), voided: !!s.voided });
    }
    list.sort(function (a, b) {
      return b.at - a.at || b.id - a.id;
    });
    return list;
  }

  return {
    PAPERS: PAPERS,
    SHOP_MAX: SHOP_MAX,
    LINE_MAX: LINE_MAX,
    PAID: PAID,
    VOID_MARK: VOID_MARK,
    thaiTime: thaiTime,
    thaiDay: thaiDay,
    clock: clock,
    defaults: defaults,
    checkSettings: checkSettings,
    readSettings: readSettings,
    rateOf: rateOf,
    baht: baht,
    bahtNote: bahtNote,
    receipt: receipt,
    closeFigures: closeFigures,
    close: close,
    sheetText: sheetText,
    findDuplicate: findDuplicate,
    duplicateText: duplicateText,
    walletRows: walletRows
  };
}(typeof module !== 'undefined' && module && module.exports &&
  typeof require === 'function' ? require('./core.js') : POSCore));

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSReceipt;
}
