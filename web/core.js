// The shop's rules as the page applies them: limits, texts, days and stamps,
// bill totals, the shop document and its validation, and report output.
// Pure functions over the values handed in; no page, storage or network.
// Kept to ES5 so that every browser the shop might use can run it, and
// loadable under Node so that the rules can be tested without a browser.
var POSCore = (function () {
  'use strict';

  var MAX = 2100000000000000;
  var SAFE = 9007199254740991;
  var QTY_MAX = 9999;
  var LINES_MAX = 1000;
  var NAME_MAX = 100;
  var REASON_MAX = 500;

  var TEXT_BAD = 'ข้อความไม่ถูกต้อง';
  var RANGE_BAD = 'ช่วงวันที่ไม่ถูกต้อง';
  var CART_BAD = 'ตะกร้าไม่ถูกต้อง';
  var LINE_BAD = 'จำนวนหรือยอดเกินขอบเขต';
  var ID_BAD = 'ID เกินขอบเขต';
  var DOC_BAD = 'ไฟล์ Backup ไม่ถูกต้อง';
  var PRODUCT_BAD = 'ข้อมูลสินค้าไม่ถูกต้อง';
  var SALE_BAD = 'ข้อมูลบิลไม่ถูกต้อง';
  var TOTAL_BAD = 'ยอดบิลไม่ตรง';
  var HISTORY_BAD = 'ไม่พบสินค้าในประวัติ';
  var PRICE_BAD = 'ราคาไม่ถูกต้อง';
  var NO_PRODUCT = 'ไม่พบสินค้า';
  var CHANGED = 'สินค้าเปลี่ยนแปลง กรุณาเลือกใหม่';

  var DAY_FORM = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;
  var STAMP_FORM =
    /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+\-][0-9]{2}:[0-9]{2})$/;

  function fail(message) {
    throw new Error(message);
  }

  function isList(v) {
    return Object.prototype.toString.call(v) === '[object Array]';
  }

  // Ids are numbers, so a prototype-free object keyed by their text is an
  // exact set without inherited members getting in the way.
  function newSet() {
    return Object.create(null);
  }

  function integer(n, max) {
    return typeof n === 'number' && isFinite(n) && Math.floor(n) === n &&
      n >= 1 && n <= max;
  }

  function clean(s, n) {
    if (typeof s !== 'string' || s.length > n || s.indexOf('\u0000') !== -1) {
      fail(TEXT_BAD);
    }
    var t = s.trim();
    if (t === '') {
      fail(TEXT_BAD);
    }
    return t;
  }

  function find(list, id) {
    for (var i = 0; i < list.length; i++) {
      if (list[i] && list[i].id === id) {
        return list[i];
      }
    }
    return null;
  }

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function when(date) {
    return date === undefined || date === null ? new Date() : date;
  }

  function day(date) {
    var d = when(date);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }

  function stamp(date) {
    var d = when(date);
    var offset = -d.getTimezoneOffset();
    var size = Math.abs(offset);
    return day(d) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' +
      pad(d.getSeconds()) + (offset < 0 ? '-' : '+') + pad(Math.floor(size / 60)) +
      ':' + pad(size % 60);
  }

  function validDay(s) {
    if (typeof s !== 'string' || !DAY_FORM.test(s)) {
      return false;
    }
    // setFullYear keeps years below 100 as written, where the Date
    // constructor would move them into the 1900s.
    var d = new Date(2000, 0, 1, 12, 0, 0);
    d.setFullYear(Number(s.slice(0, 4)), Number(s.slice(5, 7)) - 1,
      Number(s.slice(8, 10)));
    return !isNaN(d.getTime()) && day(d) === s;
  }

  function validStamp(s) {
    return typeof s === 'string' && STAMP_FORM.test(s) &&
      validDay(s.slice(0, 10)) && !isNaN(Date.parse(s));
  }

  function range(a, b) {
    if (!validDay(a) || !validDay(b) || a > b) {
      fail(RANGE_BAD);
    }
  }

  // Whole-number (a / b) for whole a, b >= 1 below 2^53, exact without
  // relying on how a floating division rounds.
  function quotient(a, b) {
    return (a - a % b) / b;
  }

  function total(lines) {
    if (!isList(lines) || lines.length < 1 || lines.length > LINES_MAX) {
      fail(CART_BAD);
    }
    var t = 0;
    var seen = newSet();
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      if (line === null || line === undefined || !integer(line.id, SAFE) ||
          seen[line.id] || !integer(line.price, MAX) ||
          !integer(line.qty, QTY_MAX) ||
          line.price > quotient(MAX - t, line.qty)) {
        fail(LINE_BAD);
      }
      seen[line.id] = true;
      t += line.price * line.qty;
    }
    return t;
  }

  function decimalAdd(a, b) {
    var x = String(a);
    var y = String(b);
    var i = x.length - 1;
    var j = y.length - 1;
    var carry = 0;
    var out = '';
    while (i >= 0 || j >= 0 || carry) {
      var s = carry + (i >= 0 ? x.charCodeAt(i) - 48 : 0) +
        (j >= 0 ? y.charCodeAt(j) - 48 : 0);
      out = (s % 10) + out;
      carry = s >= 10 ? 1 : 0;
      i--;
      j--;
    }
    return out === '' ? '0' : out;
  }

  function fmt(v) {
    return String(v).replace(/[0-9]+/g, function (run) {
      var head = run.length % 3 || 3;
      var out = run.slice(0, head);
      for (var i = head; i < run.length; i += 3) {
        out += ',' + run.slice(i, i + 3);
      }
      return out;
    });
  }

  function next(list) {
    var top = 0;
    for (var i = 0; i < list.length; i++) {
      if (list[i].id > top) {
        top = list[i].id;
      }
    }
    if (top >= SAFE) {
      fail(ID_BAD);
    }
    return top + 1;
  }

  function empty() {
    return { format: 'pellimar-pos', version: 1, products: [], sales: [] };
  }

  function present(v) {
    return v !== null && v !== undefined;
  }

  function validate(d) {
    if (!present(d) || d.format !== 'pellimar-pos' || d.version !== 1 ||
        !isList(d.products) || !isList(d.sales)) {
      fail(DOC_BAD);
    }
    var out = empty();
    var productIds = newSet();
    var i;
    var j;
    for (i = 0; i < d.products.length; i++) {
      var p = d.products[i];
      if (!present(p) || !integer(p.id, SAFE) || productIds[p.id] ||
          !integer(p.price, MAX) || typeof p.active !== 'boolean') {
        fail(PRODUCT_BAD);
      }
      productIds[p.id] = true;
      out.products.push({
        id: p.id,
        name: clean(p.name, NAME_MAX),
        price: p.price,
        active: p.active
      });
    }
    var saleIds = newSet();
    for (i = 0; i < d.sales.length; i++) {
      var s = d.sales[i];
      if (!present(s) || !integer(s.id, SAFE) || saleIds[s.id] ||
          !validStamp(s.created) || typeof s.voided !== 'string' ||
          typeof s.reason !== 'string') {
        fail(SALE_BAD);
      }
      var voided = s.voided !== '';
      if (voided ? !validStamp(s.voided) || s.reason.trim() === '' ||
          s.reason.length > REASON_MAX : s.reason !== '') {
        fail(SALE_BAD);
      }
      saleIds[s.id] = true;
      if (total(s.lines) !== s.total) {
        fail(TOTAL_BAD);
      }
      var lines = [];
      for (j = 0; j < s.lines.length; j++) {
        var line = s.lines[j];
        if (!productIds[line.id]) {
          fail(HISTORY_BAD);
        }
        lines.push({
          id: line.id,
          name: clean(line.name, NAME_MAX),
          price: line.price,
          qty: line.qty
        });
      }
      out.sales.push({
        id: s.id,
        created: s.created,
        total: s.total,
        voided: s.voided,
        reason: voided ? clean(s.reason, REASON_MAX) : '',
        lines: lines
      });
    }
    return out;
  }

  function saveProduct(d, p) {
    var product = present(p) ? p : {};
    var name = clean(product.name, NAME_MAX);
    if (!integer(product.price, MAX)) {
      fail(PRICE_BAD);
    }
    if (product.id === 0) {
      d.products.push({
        id: next(d.products),
        name: name,
        price: product.price,
        active: true
      });
      return;
    }
    var found = find(d.products, product.id);
    if (!found) {
      fail(NO_PRODUCT);
    }
    found.name = name;
    found.price = product.price;
  }

  function checkout(d, lines, now) {
    var t = total(lines);
    var i;
    for (i = 0; i < lines.length; i++) {
      var p = find(d.products, lines[i].id);
      if (!p || p.active !== true || p.name !== lines[i].name ||
          p.price !== lines[i].price) {
        fail(CHANGED);
      }
    }
    var id = next(d.sales);
    var copy = [];
    for (i = 0; i < lines.length; i++) {
      copy.push({
        id: lines[i].id,
        name: lines[i].name,
        price: lines[i].price,
        qty: lines[i].qty
      });
    }
    d.sales.push({
      id: id,
      created: stamp(now),
      total: t,
      voided: '',
      reason: '',
      lines: copy
    });
    return { id: id };
  }

  // Larger amount first; amounts are digit texts without leading zeros, so
  // a longer text is the larger number.
  function byAmount(a, b) {
    if (a.group.total.length !== b.group.total.length) {
      return b.group.total.length - a.group.total.length;
    }
    if (a.group.total !== b.group.total) {
      return a.group.total > b.group.total ? -1 : 1;
    }
    return a.order - b.order;
  }

  // A running sum kept as a number while it stays exact below 2^53, and as
  // digit text from there on: a report of a year's bills adds up a hundred
  // thousand lines, and text additions for each cost seconds.
  function newSum() {
    return { n: 0, text: null };
  }

  function addTo(sum, v) {
    if (sum.text === null && v <= SAFE - sum.n) {
      sum.n += v;
    } else {
      sum.text = decimalAdd(sum.text === null ? sum.n : sum.text, v);
    }
  }

  function sumText(sum) {
    return sum.text === null ? String(sum.n) : sum.text;
  }

  // The group of a line's id and name among those met so far, made and
  // put in order when new.
  function groupOf(groupsOf, line, order) {
    var list = groupsOf[line.id];
    if (list === undefined) {
      list = groupsOf[line.id] = [];
    }
    for (var i = 0; i < list.length; i++) {
      if (list[i].name === line.name) {
        return list[i];
      }
    }
    var group = { name: line.name, qty: newSum(), total: newSum() };
    list.push(group);
    order.push({ group: group, order: order.length });
    return group;
  }

  // A group is one pair of product id and name. A year's report holds a
  // hundred thousand lines over a thousand products, nearly always under
  // the one name each: the group last met under an id is tried first, and
  // only another name looks through the id's groups.
  function summarize(sales) {
    var sum = newSum();
    var qty = newSum();
    var count = 0;
    var last = newSet();
    var groupsOf = newSet();
    var order = [];
    for (var i = 0; i < sales.length; i++) {
      var s = sales[i];
      if (s.voided) {
        continue;
      }
      addTo(sum, s.total);
      count++;
      for (var j = 0; j < s.lines.length; j++) {
        var line = s.lines[j];
        var group = last[line.id];
        if (group === undefined || group.name !== line.name) {
          group = groupOf(groupsOf, line, order);
          last[line.id] = group;
        }
        addTo(group.qty, line.qty);
        addTo(group.total, line.price * line.qty);
        addTo(qty, line.qty);
      }
    }
    for (var m = 0; m < order.length; m++) {
      var g = order[m].group;
      g.qty = sumText(g.qty);
      g.total = sumText(g.total);
    }
    order.sort(byAmount);
    var groups = [];
    for (var k = 0; k < order.length; k++) {
      groups.push(order[k].group);
    }
    return { total: sumText(sum), qty: sumText(qty), count: count, groups: groups };
  }

  // What a shop document holds, for a look at a backup before it replaces
  // anything: its products, its bills paid and voided, the first and last
  // day written in their stamps, the paid total summed exactly as the report
  // sums it, and its photos. One pass over the bills, nothing copied: a
  // year's document holds a hundred thousand of them. `images` is the
  // document's photo map, or nothing. newest is the time (ms) of its newest
  // bill, null when it has none.
  function figures(d, images) {
    var sum = newSum();
    var paid = 0;
    var voided = 0;
    var first = '';
    var last = '';
    var newest = null;
    for (var i = 0; i < d.sales.length; i++) {
      var s = d.sales[i];
      if (s.voided) {
        voided++;
      } else {
        paid++;
        addTo(sum, s.total);
      }
      var on = s.created.slice(0, 10);
      if (first === '' || on < first) {
        first = on;
      }
      if (on > last) {
        last = on;
      }
      var at = Date.parse(s.created);
      if (newest === null || at > newest) {
        newest = at;
      }
    }
    var photos = 0;
    if (images !== null && typeof images === 'object') {
      for (var key in images) {
        if (Object.prototype.hasOwnProperty.call(images, key)) {
          photos++;
        }
      }
    }
    return {
      products: d.products.length,
      paid: paid,
      voided: voided,
      first: first,
      last: last,
      total: sumText(sum),
      photos: photos,
      newest: newest
    };
  }

  // Whether a document whose figures are `incoming` is older than the shop
  // whose figures are `current`: its newest bill was made before the shop's.
  // Without bills on either side there is nothing to compare.
  function olderThan(incoming, current) {
    return incoming.newest !== null && current.newest !== null &&
      incoming.newest < current.newest;
  }

  // Spreadsheets run a cell that starts with a formula sign, so such a cell
  // is prefixed with an apostrophe and stays plain text.
  function cell(v) {
    var text = String(v);
    var code = text.charCodeAt(0);
    if (code === 61 || code === 43 || code === 45 || code === 64 || code === 9 || code === 13 ||
        code === 10) {
      // = + - @, tab, carriage return, line feed.
      text = '\'' + text;
    } else if ((code <= 32 || code >= 0xA0) && /^\s/.test(text)) {
      // Only a text that starts with white space needs trimming to find its
      // lead, and white space is a control or space character or lies
      // beyond ASCII: most cells are plain names and numbers.
      var lead = text.trim().charAt(0);
      if (lead === '=' || lead === '+' || lead === '-' || lead === '@') {
        text = '\'' + text;
      }
    }
    return '"' + (text.indexOf('"') === -1 ? text : text.replace(/"/g, '""')) + '"';
  }

  function csvRow(cells) {
    var out = [];
    for (var i = 0; i < cells.length; i++) {
      out.push(cell(cells[i]));
    }
    return out.join(',');
  }

  // A whole number is a cell of its digits: no sign to guard, no quote.
  function numberCell(v) {
    return typeof v === 'number' && v >= 0 ? '"' + v + '"' : cell(v);
  }

  // A year's report runs to about a hundred thousand lines over a catalogue
  // of a thousand names: each name's cell is made once, so are the cells a
  // bill shares with its lines, and one array holds the line at hand.
  function csv(sales) {
    var rows = [csvRow(['sale_id', 'datetime', 'status', 'product', 'unit_sats',
      'qty', 'line_sats', 'void_reason'])];
    var names = Object.create(null);
    var cells = [];
    for (var i = 0; i < sales.length; i++) {
      var s = sales[i];
      var voided = !!s.voided;
      cells[0] = numberCell(s.id);
      cells[1] = cell(s.created);
      cells[2] = cell(voided ? 'VOID' : 'PAID_MANUAL');
      cells[7] = cell(voided ? s.reason : '');
      for (var j = 0; j < s.lines.length; j++) {
        var line = s.lines[j];
        var name = names[line.name];
        if (name === undefined) {
          name = names[line.name] = cell(line.name);
        }
        cells[3] = name;
        cells[4] = numberCell(line.price);
        cells[5] = numberCell(line.qty);
        cells[6] = numberCell(line.price * line.qty);
        rows.push(cells.join(','));
      }
    }
    return '\uFEFF' + rows.join('\r\n');
  }

  // ---- Finding products at the till ----

  // The text a name is searched by: surrounding white space dropped and
  // Latin capitals made small; every other letter (Thai) stays as typed.
  function searchKey(text) {
    return String(text).trim().replace(/[A-Z]+/g, function (m) {
      return m.toLowerCase();
    });
  }

  // Whether a product name holds what was typed into the search box.
  function nameMatches(name, query) {
    return searchKey(name).indexOf(searchKey(query)) !== -1;
  }

  // The digit one key press stands for: the typed character when it is a
  // digit, otherwise the digit of the physical key (KeyboardEvent.code), so
  // that a keyboard-wedge scanner reads the same under a Thai layout, where
  // the digit row types "ๅ/-ภถุึคตจ". '' for any other key.
  function keyDigit(key, code) {
    if (typeof key === 'string' && /^[0-9]$/.test(key)) {
      return key;
    }
    var m = /^(?:Digit|Numpad)([0-9])$/.exec(typeof code === 'string' ? code : '');
    return m ? m[1] : '';
  }

  // The digits a run of key presses ({ key, code } each) stands for, or ''
  // when any of them is not a digit key.
  function codeFromKeys(keys) {
    var out = '';
    for (var i = 0; i < keys.length; i++) {
      var d = keyDigit(keys[i].key, keys[i].code);
      if (!d) {
        return '';
      }
      out += d;
    }
    return out;
  }

  // The product on sale whose code (its id) is exactly `code`, or null.
  function byCode(list, code) {
    if (!/^[1-9][0-9]*$/.test(code)) {
      return null;
    }
    for (var i = 0; i < list.length; i++) {
      if (list[i].active && String(list[i].id) === code) {
        return list[i];
      }
    }
    return null;
  }

  // What Enter in the search box adds: { product } or { message }. A text of
  // digits alone is a product code (a scanner's reading), so a code that
  // names no product on sale adds nothing rather than whatever name happens
  // to hold those digits. Otherwise the one product on sale whose name holds
  // the text; `keyed` is the code the key presses gave, for a scan typed
  // under a layout whose digit row types letters.
  function pick(list, query, keyed) {
    var text = searchKey(query);
    if (text === '') {
      return { message: '' };
    }
    if (/^[0-9]+$/.test(text) || (keyed && !matchesAny(list, text))) {
      var code = /^[0-9]+$/.test(text) ? text : keyed;
      var product = byCode(list, code);
      return product ? { product: product } : { message: 'ไม่พบสินค้ารหัส ' + code };
    }
    var found = null;
    for (var i = 0; i < list.length; i++) {
      if (list[i].active && searchKey(list[i].name).indexOf(text) !== -1) {
        if (found) {
          return { message: 'พบสินค้าหลายรายการ พิมพ์ชื่อให้ละเอียดขึ้น' };
        }
        found = list[i];
      }
    }
    return found ? { product: found } : { message: NO_PRODUCT };
  }

  function matchesAny(list, text) {
    for (var i = 0; i < list.length; i++) {
      if (list[i].active && searchKey(list[i].name).indexOf(text) !== -1) {
        return true;
      }
    }
    return false;
  }

  // A quantity typed into a cart line: a whole number 1..QTY_MAX, or the
  // same refusal as the + button past the limit.
  function typedQty(text) {
    var t = String(text).trim();
    var n = Number(t);
    if (!/^[0-9]+$/.test(t) || n < 1 || n > QTY_MAX) {
      fail('จำนวนเกินขอบเขต');
    }
    return n;
  }

  return {
    MAX: MAX,
    clean: clean,
    find: find,
    day: day,
    stamp: stamp,
    range: range,
    total: total,
    fmt: fmt,
    empty: empty,
    validate: validate,
    saveProduct: saveProduct,
    checkout: checkout,
    summarize: summarize,
    figures: figures,
    olderThan: olderThan,
    csv: csv,
    searchKey: searchKey,
    nameMatches: nameMatches,
    keyDigit: keyDigit,
    codeFromKeys: codeFromKeys,
    byCode: byCode,
    pick: pick,
    typedQty: typedQty
  };
}());

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSCore;
}
