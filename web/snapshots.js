// The automatic snapshots on the reports screen (the desktop edition only:
// the trial edition has no program to make them): when the newest was made,
// and a list to download any of them from.
var POSSnapshots = (function () {
  'use strict';

  var LAST = 'สำรองอัตโนมัติล่าสุด: ';

  // A snapshot's RFC 3339 time as a Thai date and time.
  function when(stamp) {
    var d = new Date(stamp);
    if (isNaN(d.getTime())) {
      return String(stamp);
    }
    return d.toLocaleString('th-TH', { dateStyle: 'long', timeStyle: 'short' });
  }

  // list: the program's snapshots, newest first.
  function lastLine(list) {
    return LAST + (list.length > 0 ? when(list[0].time) : 'ยังไม่มี');
  }

  function sizeText(bytes) {
    if (bytes < 1024 * 1024) {
      return Math.max(1, Math.round(bytes / 1024)) + ' KB';
    }
    return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function kindText(kind) {
    return kind === 'stop' ? 'ตอนปิดโปรแกรม' : 'ประจำวัน';
  }

  // Draws the line into `line` and one download button per snapshot into
  // `items`; a button calls pick(name) through dom.act.
  function draw(dom, line, items, list, pick) {
    line.textContent = lastLine(list);
    dom.blank(items);
    for (var i = 0; i < list.length; i++) {
      var s = list[i];
      var item = dom.el('li');
      item.appendChild(dom.btn(when(s.time) + ' · ' + kindText(s.kind) + ' · ' + sizeText(s.size),
        pick.bind(null, s.name)));
      item.lastChild.setAttribute('data-snapshot', s.name);
      items.appendChild(item);
    }
  }

  return { when: when, lastLine: lastLine, sizeText: sizeText, draw: draw };
}());

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSSnapshots;
}
