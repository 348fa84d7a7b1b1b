// The page's two ways to its data, behind one contract: `kind` and a
// synchronous `request(path, payload, parse)` that answers or throws an error
// whose message is shown to the user. parse, optional, reads the text of the
// program's successful answer in place of JSON.parse; the browser edition
// answers values, with no text to read, and takes no notice of it.
// `requestLater(path, payload, done)` makes the same request at once and
// leaves the reading of its answer for later: done(null, answer) or
// done(error) is called once, in a task after the request's own, with what
// request would have answered or thrown, so a year's answer is not read in
// the task that waited for it. A refused or failed request throws at once,
// as request does, and done is not called.
//  - browser(store): the trial edition; the shop lives as one JSON document in
//    the given localStorage and the shop's rules run here.
//  - desktop(key): forwards to the local program's API with the session key.
var POSAdapters = (function (core) {
  'use strict';

  var KEY = 'pellimar-pos-universal-v1';
  var REPORT = /^report\?from=([0-9\-]+)&to=([0-9\-]+)$/;

  // Beside the shop's document: when its last Backup JSON was made (ms since
  // the epoch, as text), and the day the page last reminded of one.
  var LAST_BACKUP = KEY + '-last-backup-json';
  var REMINDED = KEY + '-backup-reminded';
  var DAY_MS = 86400000;
  var REMIND_AFTER_DAYS = 7;
  var HOW_TO_BACKUP = 'กด Backup JSON ในหน้า 03 รายงาน แล้วเก็บไฟล์ไว้นอกเบราว์เซอร์';

  var KEPT = 'เบราว์เซอร์จะเก็บข้อมูลไว้ถาวร';
  var MAY_CLEAR = 'เบราว์เซอร์อาจลบข้อมูลเมื่อพื้นที่เต็ม — สำรอง JSON เป็นประจำ';

  var UNREACHABLE = 'ไม่สามารถติดต่อโปรแกรมในเครื่อง';

  function fail(message) {
    throw new Error(message);
  }

  function keepText(text) {
    return text;
  }

  function browser(store) {
    // Fails at once when storage is switched off, full or refused, so that
    // start-up can say so instead of the first sale failing.
    store.setItem(KEY + '-probe', '1');
    store.removeItem(KEY + '-probe');

    // Read afresh at every request: other tabs of the same origin share the
    // stored document, and a damaged one must stop every request.
    function read() {
      var text = store.getItem(KEY);
      if (text === null || text === undefined) {
        return core.empty();
      }
      return core.validate(JSON.parse(text));
    }

    function report(doc, path) {
      var m = REPORT.exec(path);
      if (!m) {
        fail('ช่วงวันที่ไม่ถูกต้อง');
      }
      var from = m[1];
      var to = m[2];
      core.range(from, to);
      var out = [];
      for (var i = 0; i < doc.sales.length; i++) {
        // A bill belongs to the day written in its own stamp, whatever zone
        // the asking browser is in.
        var d = doc.sales[i].created.slice(0, 10);
        if (d >= from && d <= to) {
          out.push(doc.sales[i]);
        }
      }
      out.sort(function (a, b) {
        return b.id - a.id;
      });
      return out;
    }

    function field(p, name) {
      return p !== null && p !== undefined ? p[name] : undefined;
    }

    function request(path, p) {
      var doc = read();
      var answer = { ok: true };
      if (path === 'products') {
        return doc.products;
      } else if (path === 'backup-json') {
        return doc;
      } else if (path === 'restore-json') {
        if (doc.products.length > 0 || doc.sales.length > 0) {
          fail('Restore ต้องใช้ฐานข้อมูลว่าง');
        }
        doc = core.validate(p);
      } else if (path === 'product') {
        core.saveProduct(doc, p);
      } else if (path === 'toggle') {
        var product = core.find(doc.products, field(p, 'id'));
        if (!product) {
          fail('ไม่พบสินค้า');
        }
        product.active = !product.active;
      } else if (path === 'sale') {
        answer = core.checkout(doc, p);
      } else if (path === 'void') {
        var sale = core.find(doc.sales, field(p, 'id'));
        if (!sale || sale.voided !== '') {
          fail('ไม่พบรายการหรือยกเลิกแล้ว');
        }
        sale.reason = core.clean(field(p, 'reason'), 500);
        sale.voided = core.stamp();
      } else if (typeof path === 'string' && path.indexOf('report?') === 0) {
        return report(doc, path);
      } else {
        fail('ไม่รองรับคำสั่ง');
      }
      // setItem either stores the whole text or throws and keeps the old one.
      store.setItem(KEY, JSON.stringify(doc));
      return answer;
    }

    // The answer is a value already: nothing is left to read.
    function requestLater(path, p, done) {
      var answer = request(path, p);
      setTimeout(function () {
        done(null, answer);
      }, 0);
    }

    // Notes that a Backup JSON of the shop was made at `now`. A store that
    // refuses the note only means an early reminder.
    function backupMade(now) {
      try {
        store.setItem(LAST_BACKUP, String(now.getTime()));
      } catch (e) {
        // Nothing is lost but the note.
      }
    }

    // The reminder to make a Backup JSON, or '' when none is due at `now`:
    // one is due once a day while the shop holds anything and its last
    // Backup JSON is more than seven days old or was never made.
    function reminder(now) {
      var doc;
      try {
        doc = read();
      } catch (e) {
        return '';
      }
      var today = core.day(now);
      if (!doc.products.length && !doc.sales.length || store.getItem(REMINDED) === today) {
        return '';
      }
      var noted = store.getItem(LAST_BACKUP);
      var at = noted === null ? NaN : Number(noted);
      var text;
      if (isNaN(at)) {
        text = 'ยังไม่เคยสำรอง JSON • ' + HOW_TO_BACKUP;
      } else if (now.getTime() - at > REMIND_AFTER_DAYS * DAY_MS) {
        text = 'สำรอง JSON ครั้งล่าสุดเมื่อ ' + Math.floor((now.getTime() - at) / DAY_MS) +
          ' วันก่อน • ' + HOW_TO_BACKUP;
      } else {
        return '';
      }
      try {
        store.setItem(REMINDED, today);
      } catch (e) {
        // Reminded again at the next start, which is the safer side.
      }
      return text;
    }

    return { kind: 'browser', request: request, requestLater: requestLater, backupMade: backupMade,
      reminder: reminder };
  }

  // Asks the browser to keep this origin's storage under storage pressure
  // (nav is the page's navigator) and calls show(text) once with what that
  // means for the shop. Without the question to ask, or with it refused,
  // nothing promises the data stays.
  function askToKeep(nav, show) {
    var storage = nav ? nav.storage : undefined;
    if (!storage || typeof storage.persist !== 'function') {
      show(MAY_CLEAR);
      return;
    }
    try {
      storage.persist().then(function (kept) {
        show(kept === true ? KEPT : MAY_CLEAR);
      }, function () {
        show(MAY_CLEAR);
      });
    } catch (e) {
      show(MAY_CLEAR);
    }
  }

  // Reads an answer's JSON text in tasks after this one and calls
  // done(null, value), or done(error) where JSON.parse would throw. A list
  // of bills, some megabytes long for a year's report, is read a piece of
  // bills at a time, a task for each: the text is cut only where a bill's
  // lines and the bill end and the next bill begins, and each piece is read
  // as a list of its own. When every piece reads as a list, the whole text
  // is the list of them all; when one does not, the whole text is read at
  // once, as JSON.parse reads it.
  var PIECE_CHARS = 1 << 20;
  var BILL_SEAM = ']},{"';

  function readLater(text, done) {
    var list = [];
    // The index of the character before the next piece's elements.
    var at = 0;
    function whole() {
      var value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        done(new Error(UNREACHABLE));
        return;
      }
      done(null, value);
    }
    function piece() {
      var seam = at + PIECE_CHARS < text.length ? text.indexOf(BILL_SEAM, at + PIECE_CHARS) : -1;
      var end = seam === -1 ? text.length : seam + 2;
      var part;
      try {
        part = JSON.parse('[' + text.slice(at + 1, end) + (seam === -1 ? '' : ']'));
      } catch (e) {
        part = null;
      }
      if (!(part instanceof Array)) {
        whole();
        return;
      }
      for (var i = 0; i < part.length; i++) {
        list.push(part[i]);
      }
      if (seam === -1) {
        done(null, list);
        return;
      }
      at = end;
      setTimeout(piece, 0);
    }
    setTimeout(text.charAt(0) === '[' ? piece : whole, 0);
  }

  function desktop(key) {
    // parse, when given, reads the text of a successful answer in place of
    // JSON.parse and throws where JSON.parse would; refusals are read as
    // always.
    function request(path, p, parse) {
      var post = p !== undefined;
      var x = new XMLHttpRequest();
      x.open(post ? 'POST' : 'GET', '/api/' + path, false);
      x.setRequestHeader('X-POS-Key', key);
      if (post) {
        x.setRequestHeader('Content-Type', 'application/json');
        x.send(JSON.stringify(p));
      } else {
        x.send();
      }
      var body;
      try {
        body = x.status === 200 && parse ? parse(x.responseText) : JSON.parse(x.responseText);
      } catch (e) {
        // Empty answers and the gate's plain-text refusals land here.
        fail(UNREACHABLE);
      }
      if (x.status !== 200) {
        var error = body !== null && typeof body === 'object' ? body.error : undefined;
        fail(typeof error === 'string' && error !== '' ? error : 'เกิดข้อผิดพลาด');
      }
      return body;
    }

    // Fetches a file from the program in the background and saves it under
    // `name`; onEnd, when given, is called once the fetch has ended, whichever
    // way, before any message or download. A failure shows `failText`.
    function fetchFile(path, name, failText, onEnd) {
      var x = new XMLHttpRequest();
      var done = false;
      function end() {
        done = true;
        if (typeof onEnd === 'function') {
          onEnd();
        }
      }
      function failed() {
        if (!done) {
          end();
          alert(failText);
        }
      }
      x.open('GET', path, true);
      x.responseType = 'blob';
      x.setRequestHeader('X-POS-Key', key);
      x.onload = function () {
        if (done) {
          return;
        }
        if (x.status !== 200) {
          failed();
          return;
        }
        end();
        try {
          POSDownload(x.response, name);
        } catch (e) {
          // Runs as an event, past any caller that could show the reason.
          alert(e && e.message ? e.message : String(e));
        }
      };
      x.onerror = failed;
      x.onabort = failed;
      x.ontimeout = failed;
      x.send();
    }

    // request, with a successful answer's text kept as it came and read
    // by readLater.
    function requestLater(path, p, done) {
      readLater(request(path, p, keepText), done);
    }

    // The database copy, as fetchFile.
    function backup(onEnd) {
      fetchFile('/api/backup', 'Pellimar-backup-' + core.day() + '.sqlite3', 'Backup ไม่สำเร็จ',
        onEnd);
    }

    // One automatic snapshot by its listed name, as fetchFile.
    function snapshot(name, onEnd) {
      fetchFile('/api/snapshot?name=' + encodeURIComponent(name), name, 'ดาวน์โหลดไม่สำเร็จ', onEnd);
    }

    // The automatic snapshots' list, read in the background: it is no part
    // of the shop's data, so the page neither waits nor freezes for it.
    // Calls done(error) or done(null, list) once.
    function snapshots(done) {
      var failed = function () {
        done(new Error('ไม่สามารถติดต่อโปรแกรมในเครื่อง'));
      };
      fetch('/api/snapshots', { headers: { 'X-POS-Key': key } }).then(function (answer) {
        return answer.json().then(function (body) {
          if (answer.status === 200 && body && body.snapshots instanceof Array) {
            done(null, body.snapshots);
          } else if (body && typeof body.error === 'string' && body.error !== '') {
            done(new Error(body.error));
          } else {
            failed();
          }
        });
      }).then(undefined, failed);
    }

    return { kind: 'desktop', request: request, requestLater: requestLater, backup: backup,
      snapshot: snapshot, snapshots: snapshots };
  }

  return { browser: browser, desktop: desktop, askToKeep: askToKeep };
}(typeof module !== 'undefined' && module && module.exports &&
  typeof require === 'function' ? require('./core.js') : POSCore));

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSAdapters;
}
