// The page's two ways to its data, behind one contract: `kind` and a
// synchronous `request(path, payload, parse)` that answers or throws an error
// whose message is shown to the user. parse, optional, reads the text of the
// program's successful answer in place of JSON.parse; the browser edition
// answers values, with no text to read, and takes no notice of it.
//  - browser(store): the trial edition; the shop lives as one JSON document in
//    the given localStorage and the shop's rules run here.
//  - desktop(key): forwards to the local program's API with the session key.
var POSAdapters = (function (core) {
  'use strict';

  var KEY = 'pellimar-pos-universal-v1';
  var REPORT = /^report\?from=([0-9\-]+)&to=([0-9\-]+)$/;

  function fail(message) {
    throw new Error(message);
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

    return { kind: 'browser', request: request };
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

    return { kind: 'desktop', request: request, backup: backup, snapshot: snapshot };
  }

  return { browser: browser, desktop: desktop };
}(typeof module !== 'undefined' && module && module.exports &&
  typeof require === 'function' ? require('./core.js') : POSCore));

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSAdapters;
}
