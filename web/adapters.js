// The page's two ways to its data, behind one contract: `kind` and a
// synchronous `request(path, payload, parse)` that answers or throws an error
// whose message is shown to the user. parse, optional, reads the text of the
// program's successful answer in place of JSON.parse; the browser edition
// answers values, with no text to read, and takes no notice of it.
//  - browser(store): the trial edition; the shop lives as one JSON document in
//    the given localStorage and the shop's rules run here.
//  - desktop(key): forwards to the local program's API with the session key.
// A payload is a value to be sent as JSON, or written(pieces): a document
// written as JSON already, as texts that follow one another.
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

  function fail(message) {
    throw new Error(message);
  }

  // A payload written as JSON already. A document of tens of megabytes goes
  // out in its pieces, never joined into one more text of its size.
  function Written(pieces) {
    this.pieces = pieces;
  }

  function written(pieces) {
    return new Written(pieces);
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
      if (p instanceof Written) {
        p = JSON.parse(p.pieces.join(''));
      }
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

    return { kind: 'browser', request: request, backupMade: backupMade, reminder: reminder };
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

  // A body longer than this many characters goes as a Blob of its text. The
  // bytes sent are the same UTF-8, but Chromium passes a string body on to
  // its network process through more copies, and developer tools, when
  // attached, keep one more: a restore's 80 MiB took 2.7 s as a string and
  // 2.0 s as a Blob (13.8 s and 4.2 s with tools attached).
  var BLOB_FROM = 1048576;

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
        var pieces = p instanceof Written ? p.pieces : [JSON.stringify(p)];
        var length = 0;
        for (var i = 0; i < pieces.length; i++) {
          length += pieces[i].length;
        }
        x.send(length > BLOB_FROM && typeof Blob === 'function' ? new Blob(pieces) : pieces.join(''));
      } else {
        x.send();
      }
      var body;
      try {
        body = x.status === 200 && parse ? parse(x.responseText) : JSON.parse(x.responseText);
      } catch (e) {
        // Empty answers and the gate's plain-text refusals land here.
        fail('ไม่สามารถติดต่อโปรแกรมในเครื่อง');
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

    return { kind: 'desktop', request: request, backup: backup, snapshot: snapshot,
      snapshots: snapshots };
  }

  return { browser: browser, desktop: desktop, askToKeep: askToKeep, written: written };
}(typeof module !== 'undefined' && module && module.exports &&
  typeof require === 'function' ? require('./core.js') : POSCore));

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSAdapters;
}
