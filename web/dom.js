// The page's small DOM unit: element helpers, the status line, the notice at
// the top of the viewport, the busy layer, and `act`, through which every
// button runs. Kept to ES5 like the core, so that any browser the shop uses
// can run it; loadable under Node with a fake window for its tests.
//
// POSDom(win) binds the helpers to one window (the page's own, or a fake).
var POSDom = function (win) {
  'use strict';

  var doc = win.document;

  // How long a notice stays: a success briefly, a failure a little longer.
  var NOTICE_OK_MS = 4000;
  var NOTICE_ERROR_MS = 8000;
  // A frame that never comes (a page the browser does not paint, such as a
  // background tab) must not hold work back for longer than this.
  var PAINT_WAIT_MAX_MS = 250;

  var noticeTimer = null;
  var busyDepth = 0;
  // The line the busy layer showed when the browser last painted it, while
  // it still shows that line.
  var paintedLine = null;

  function $(id) {
    return doc.getElementById(id);
  }

  function messageOf(e) {
    return e && e.message ? e.message : String(e);
  }

  function el(tag, text, cls) {
    var node = doc.createElement(tag);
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

  // Text made safe to stand inside HTML markup, in element content and in
  // double-quoted attribute values alike.
  function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, function (c) {
      return c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' :
        c === '"' ? '&quot;' : '&#39;';
    });
  }

  // ---- Status line and notice ----

  function msg(text) {
    $('status').textContent = text;
  }

  function hideNotice() {
    var box = $('notice');
    if (noticeTimer !== null) {
      win.clearTimeout(noticeTimer);
      noticeTimer = null;
    }
    if (box) {
      box.hidden = true;
      box.textContent = '';
    }
  }

  function showNotice(text, kind) {
    var box = $('notice');
    if (!box) {
      return;
    }
    hideNotice();
    box.textContent = text;
    box.setAttribute('data-kind', kind);
    box.hidden = false;
    noticeTimer = win.setTimeout(hideNotice, kind === 'error' ? NOTICE_ERROR_MS : NOTICE_OK_MS);
  }

  // Keeps the notice now showing until it is hidden or replaced.
  function holdNotice() {
    if (noticeTimer !== null) {
      win.clearTimeout(noticeTimer);
      noticeTimer = null;
    }
  }

  // A result the user should see where they are looking: the status line
  // keeps it, and the notice shows it for a few seconds. A success replaces
  // an earlier failure in both.
  function done(text) {
    msg(text);
    showNotice(text, 'ok');
  }

  function failed(text) {
    msg(text);
    showNotice(text, 'error');
  }

  // ---- Busy layer ----

  function isBusy() {
    return busyDepth > 0;
  }

  function setBusyText(text) {
    if (text !== paintedLine) {
      paintedLine = null;
    }
    var line = $('busy-text');
    if (line) {
      line.textContent = text;
    }
  }

  function showBusy(on) {
    var layer = $('busy');
    if (layer) {
      layer.hidden = !on;
    }
    if (on) {
      doc.body.setAttribute('aria-busy', 'true');
    } else {
      doc.body.removeAttribute('aria-busy');
    }
  }

  // A promise that settles once the browser has painted what is on screen
  // now: a frame, then a task after it.
  function painted() {
    return new Promise(function (resolve) {
      var settled = false;
      function go() {
        if (!settled) {
          settled = true;
          resolve();
        }
      }
      var guard = win.setTimeout(go, PAINT_WAIT_MAX_MS);
      if (typeof win.requestAnimationFrame === 'function' && !doc.hidden) {
        win.requestAnimationFrame(function () {
          win.setTimeout(function () {
            win.clearTimeout(guard);
            go();
          }, 0);
        });
      }
    });
  }

  // Runs work(progress) under the busy layer: the layer shows text, the
  // browser paints it once, then work runs; the layer goes on every way out.
  // progress(text) changes the line and gives a promise of its painting.
  // Nested runs share one layer, which goes when the outermost ends; a
  // nested run whose line is on screen already starts without waiting for
  // another frame.
  function working(text, work) {
    var onScreen = busyDepth > 0 && paintedLine === text;
    busyDepth++;
    setBusyText(text);
    showBusy(true);
    function paintLine(line) {
      return painted().then(function () {
        if ($('busy-text') === null || $('busy-text').textContent === line) {
          paintedLine = line;
        }
      });
    }
    function progress(line) {
      setBusyText(line);
      return paintLine(line);
    }
    function end() {
      busyDepth--;
      if (busyDepth === 0) {
        showBusy(false);
        setBusyText('');
        paintedLine = null;
      }
    }
    return (onScreen ? Promise.resolve() : paintLine(text)).then(function () {
      return work(progress);
    }).then(function (value) {
      end();
      return value;
    }, function (e) {
      end();
      throw e;
    });
  }

  // ---- Actions ----

  function report(e) {
    var text = messageOf(e);
    failed(text);
    win.alert(text);
  }

  // fn's result comes back as it is; a failure, thrown or as a rejected
  // promise, shows in the status line, the notice and an alert, and goes no
  // further. While the busy layer is up no other action starts.
  function act(fn) {
    return function () {
      if (isBusy()) {
        return undefined;
      }
      var result;
      try {
        result = fn.apply(this, arguments);
      } catch (e) {
        report(e);
        return undefined;
      }
      if (result && typeof result.then === 'function') {
        return result.then(null, report);
      }
      return result;
    };
  }

  function btn(text, fn, cls) {
    var b = el('button', text, cls);
    b.type = 'button';
    b.onclick = act(fn);
    return b;
  }

  return {
    $: $,
    messageOf: messageOf,
    el: el,
    append: append,
    blank: blank,
    escapeHtml: escapeHtml,
    msg: msg,
    done: done,
    failed: failed,
    holdNotice: holdNotice,
    hideNotice: hideNotice,
    notice: showNotice,
    act: act,
    btn: btn,
    working: working,
    isBusy: isBusy
  };
};

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSDom;
}
