// The page's side of the universal backup: the Backup JSON, Restore JSON and
// Recovery JSON buttons, the restore form of the text panel, and the logic
// that turns a pasted or chosen document into a restore or a replacement.
// Every document is checked here before it is sent; the program (or the
// trial store) checks it again, and whichever refuses first is shown.
//
// The pure rules (reading a document, the full backup, the restore question)
// stand first and are published on POSBackup itself for the tests.
// POSBackup(page), with page = { dom, api, photos, textPanel, hasCart,
// redraw, backupMade }, is called once by the controller and gives back its
// buttons and the restore form; backupMade(), optional, is told of every
// Backup JSON made.
var POSBackup = ((core, photoRules, adapters) => {
  'use strict';

  const FILE_MAX = 80 * 1048576;
  // How often, at most, a long check paints its count.
  const PROGRESS_EVERY_MS = 250;
  const CART_FIRST = 'ล้างตะกร้าก่อน Restore';
  const NO_POINT = 'ยังไม่มีจุดกู้คืน';
  const REPLACE_NOTICE = 'ระบบจะเก็บจุดกู้คืนเดิมล่าสุด 1 ชุด (แทนจุดกู้คืนครั้งก่อน) ในเครื่อง ' +
    'กรุณาเก็บไฟล์สำรองนอกเครื่องก่อนดำเนินการ';

  const fail = (message) => {
    throw new Error(message);
  };
  const own = (map, key) => Object.prototype.hasOwnProperty.call(map, key);

  // A checked document as JSON indented by two spaces, the text
  // JSON.stringify(doc, null, 2) gives. Its photos have passed the photo
  // rule, so each is written as it stands between quotes: there is nothing
  // in one to escape, and the serializer's pass over a shop's 43 MB of them
  // costs seconds. The rest is the serializer's own, with the photo map's
  // place marked by a text; a raw line break and two spaces before the key
  // occur only where the serializer puts them, since a line break inside a
  // value is written escaped.
  const IMAGES_KEY = '\n  "productImages": ';
  function indented(doc) {
    const images = doc && typeof doc === 'object' ? doc.productImages : undefined;
    if (!images || typeof images !== 'object' || Array.isArray(images)) {
      return JSON.stringify(doc, null, 2);
    }
    const ids = Object.keys(images);
    let map = '{}';
    if (ids.length) {
      map = '{';
      for (let i = 0; i < ids.length; i++) {
        map += (i ? ',\n    ' : '\n    ') + JSON.stringify(ids[i]) + ': "' + images[ids[i]] + '"';
      }
      map += '\n  }';
    }
    const text = JSON.stringify({ ...doc, productImages: 0 }, null, 2);
    const at = text.indexOf(IMAGES_KEY + '0');
    return text.slice(0, at + IMAGES_KEY.length) + map + text.slice(at + IMAGES_KEY.length + 1);
  }

  // A document as JSON.stringify(doc) writes it, in pieces that follow one
  // another. The photo map's texts stand as they are between quotes where
  // nothing in them needs escaping, as a photo's data URL never does: the
  // serializer's pass over a shop's 43 MB of photos, and the one text of the
  // whole document, cost seconds in a page holding a backup's text. The rest
  // is the serializer's own.
  const PLAIN = /^[A-Za-z0-9+/=:;,.-]*$/;
  const serialized = (value) => {
    const text = JSON.stringify(value);
    return text === undefined ? null : [text];
  };
  const photoPieces = (id, value) =>
    (typeof value === 'string' && PLAIN.test(value) ? ['"', value, '"'] : serialized(value));

  // An object's members as JSON in pieces, each value written by
  // valuePieces(key, value): its pieces, or null where the serializer leaves
  // the member out.
  function objectPieces(object, valuePieces) {
    const pieces = [];
    let next = '{';
    for (const key of Object.keys(object)) {
      const value = valuePieces(key, object[key]);
      if (value) {
        pieces.push(next + JSON.stringify(key) + ':', ...value);
        next = ',';
      }
    }
    pieces.push(next === '{' ? '{}' : '}');
    return pieces;
  }

  function jsonPieces(doc) {
    const images = doc && typeof doc === 'object' ? doc.productImages : undefined;
    if (!images || typeof images !== 'object' || Array.isArray(images) || Array.isArray(doc)) {
      return [JSON.stringify(doc)];
    }
    return objectPieces(doc, (key, value) =>
      (key === 'productImages' ? objectPieces(value, photoPieces) : serialized(value)));
  }

  // ---- Pure rules ----

  function fullBackup(doc, stored) {
    return checkedBackup(core.validate(doc), photoRules.checkPhotoState(stored));
  }

  // fullBackup of a shop and a photo store that have passed their checks
  // already: a restore has checked its document whole before the question,
  // and checking 80 MB of it again would cost seconds and another copy of
  // every record.
  function checkedBackup(valid, stored) {
    const images = {};
    let count = 0;
    for (const p of valid.products) {
      const key = String(p.id);
      if (own(stored.images, key)) {
        images[key] = stored.images[key];
        count++;
      }
    }
    if (!count && stored.mode === 'compact') {
      return valid;
    }
    return {
      format: valid.format,
      version: 2,
      products: valid.products,
      sales: valid.sales,
      productImages: images,
      photoMode: stored.mode,
    };
  }

  // The checks of parseBackup on a document already parsed from JSON text.
  function checkBackup(doc) {
    if (doc.version === 1) {
      // Present at all, even null or empty: a version-1 document has no photos.
      if (own(doc, 'productImages') || own(doc, 'photoMode')) {
        fail('Backup v1 ต้องไม่มีรูป');
      }
      return { core: core.validate(doc), photos: { images: {}, mode: 'compact' } };
    }
    if (doc.version !== 2 || doc.format !== 'pellimar-pos') {
      fail('ไฟล์ Backup ไม่ถูกต้อง');
    }
    const shop = core.validate({ ...doc, version: 1 });
    const stored = photoRules.checkPhotoState({ images: doc.productImages, mode: doc.photoMode });
    const ids = new Set(shop.products.map((p) => String(p.id)));
    for (const key of Object.keys(stored.images)) {
      if (!ids.has(key)) {
        fail('รูปไม่มีสินค้าที่ตรงกัน');
      }
    }
    return { core: shop, photos: stored };
  }

  function parseBackup(text) {
    return checkBackup(JSON.parse(text));
  }

  function restorePrompt(restored, current, replace) {
    const incoming = restored.core.products.length + ' สินค้า / ' +
      restored.core.sales.length + ' บิล / ' +
      Object.keys(restored.photos.images).length + ' รูป';
    if (!replace) {
      return 'นำเข้าข้อมูล ' + incoming + '?';
    }
    return 'แทนที่ข้อมูลทั้งหมดในร้านนี้ (' + current.products.length + ' สินค้า / ' +
      current.sales.length + ' บิล) ด้วย ' + incoming + '?\n' + REPLACE_NOTICE;
  }

  // Reads a file as UTF-8 text; onProgress(percent) follows the reading.
  function readBackupFile(file, onProgress) {
    return new Promise((resolve, reject) => {
      const again = () => reject(new Error('อ่านไฟล์ Backup ไม่สำเร็จ • เลือกไฟล์ใหม่'));
      try {
        const reader = new FileReader();
        reader.onload = () => {
          if (typeof reader.result === 'string') {
            resolve(reader.result);
          } else {
            reject(new Error('อ่านไฟล์ Backup ไม่สำเร็จ'));
          }
        };
        reader.onprogress = (e) => {
          if (onProgress && e.lengthComputable && e.total > 0) {
            onProgress(Math.floor(e.loaded * 100 / e.total));
          }
        };
        reader.onerror = again;
        reader.onabort = again;
        reader.readAsText(file, 'utf-8');
      } catch (e) {
        again();
      }
    });
  }

  // A promise that settles once the browser has painted what is on screen
  // now (a frame, then a task after it), or after a quarter second should no
  // frame come: a question's dialog stops painting until it is answered.
  function painted() {
    return new Promise((resolve) => {
      const guard = setTimeout(resolve, 250);
      if (typeof requestAnimationFrame === 'function') {
        requestAnimationFrame(() => setTimeout(() => {
          clearTimeout(guard);
          resolve();
        }, 0));
      }
    });
  }

  // The rows of the look inside a document: [label, text of the document's
  // figures, text of the shop's], from core.figures of each.
  function previewRows(incoming, current) {
    const day = (d) => d || '\u2014';
    const row = (label, of) => [label, of(incoming), of(current)];
    return [
      row('สินค้า', (f) => core.fmt(f.products)),
      row('บิลรับเงินแล้ว', (f) => core.fmt(f.paid)),
      row('บิลยกเลิก', (f) => core.fmt(f.voided)),
      row('วันแรก', (f) => day(f.first)),
      row('วันสุดท้าย', (f) => day(f.last)),
      row('ยอดขาย (sats)', (f) => core.fmt(f.total)),
      row('รูป', (f) => core.fmt(f.photos)),
    ];
  }

  // ---- The panels of one page ----

  function create({ dom, api, photos, textPanel, hasCart, redraw, backupMade = () => {} }) {
    const { el, append, act, working } = dom;

    // The document the program answers is already parsed: it is checked as
    // it stands instead of being written out and read back.
    function snapshotBackup() {
      return working('กำลังสำรองข้อมูล…', () => {
        const doc = api('backup-json');
        // A document the page would refuse to restore is refused here already.
        checkBackup(doc);
        const text = indented(doc);
        backupMade();
        return text;
      });
    }

    function readRecovery() {
      return working('กำลังโหลดจุดกู้คืน…', () => {
        const point = api('recovery');
        if (!point || point.backup === null || point.backup === undefined) {
          return null;
        }
        checkBackup(point.backup);
        return point;
      });
    }

    // checked(restored, current), when given, is called once the document
    // has passed every check and the shop's own document is in hand, before
    // any question; the question waits until what it drew is on screen.
    async function restoreWithPhotos(text, cartHolds, restoreCore, refresh, replace = false,
      checked = null) {
      if (photos.busy() || cartHolds()) {
        fail(CART_FIRST);
      }
      let { restored, current } = await working('กำลังตรวจไฟล์…', () => {
        const restoredDoc = parseBackup(text);
        const currentDoc = api('backup-json');
        if (checked) {
          checked(restoredDoc, currentDoc);
        }
        if (!replace && (currentDoc.products.length || currentDoc.sales.length)) {
          fail('Restore ต้องใช้ฐานข้อมูลว่าง • ใช้แทนที่ข้อมูลเดิมหากต้องการ');
        }
        return { restored: restoredDoc, current: currentDoc };
      });
      if (checked) {
        await painted();
      }
      if (!confirm(restorePrompt(restored, current, replace))) {
        return false;
      }
      photos.setPhotoBusy(true);
      try {
        const images = Object.values(restored.photos.images);
        await working('กำลังตรวจรูป 0/' + images.length, async (progress) => {
          // The count is painted a few times a second and at the end: a
          // frame's wait after every tenth photo cost a shop of 500 photos
          // 0.8 s of its 2.5 s of checks.
          let shown = Date.now();
          for (let i = 0; i < images.length; i++) {
            await photos.verifyImage(images[i]);
            if (i + 1 === images.length || Date.now() - shown >= PROGRESS_EVERY_MS) {
              await progress('กำลังตรวจรูป ' + (i + 1) + '/' + images.length);
              shown = Date.now();
            }
          }
          // The photo checks yielded to the browser: test the cart once more.
          if (cartHolds()) {
            fail(CART_FIRST);
          }
          await progress(replace ? 'กำลังแทนที่ข้อมูล…' : 'กำลังกู้คืนข้อมูล…');
          let payload = checkedBackup(restored.core, restored.photos);
          restored = null;
          if (replace) {
            api('replace-json', adapters.written(['{"confirmation":"REPLACE","expected":',
              ...jsonPieces(current), ',"backup":', ...jsonPieces(payload), '}']));
          } else {
            restoreCore(adapters.written(jsonPieces(payload)));
          }
          // The documents are sent: the collector may take their millions of
          // records now instead of marking them through every collection
          // while the page reads the shop back and draws it.
          payload = null;
          current = null;
          photos.prepareDesktopPhotos();
          await refresh();
          photos.updatePhotoView();
        });
        return true;
      } finally {
        photos.setPhotoBusy(false);
      }
    }

    function controlButton(text, fn, cls) {
      const b = el('button', text, cls);
      b.type = 'button';
      b.onclick = act(fn);
      return b;
    }

    function restoreForm(panel, para, area, actions) {
      para.textContent = 'เลือกไฟล์หรือวาง JSON • นำเข้าฐานว่าง หรือแทนที่ข้อมูลเดิมพร้อมจุดกู้คืนล่าสุด';
      const file = el('input');
      file.type = 'file';
      file.id = 'restore-file';
      file.accept = '.json,application/json';

      // The look inside the document: drawn once it has passed the checks,
      // gone as soon as the text it was drawn from is changed or replaced.
      const preview = el('div', null, 'restore-preview');
      preview.id = 'restore-preview';
      preview.setAttribute('role', 'group');
      preview.setAttribute('aria-label', 'ข้อมูลในไฟล์และข้อมูลปัจจุบัน');
      preview.hidden = true;
      panel.insertBefore(preview, actions);

      function clearPreview() {
        preview.hidden = true;
        dom.blank(preview);
      }

      function showPreview(restored, current) {
        const incoming = core.figures(restored.core, restored.photos.images);
        const now = core.figures(current, current.productImages);
        const table = el('table', null, 'preview-figures');
        const head = el('tr');
        append(head, el('th'), el('th', 'ไฟล์นี้'), el('th', 'ข้อมูลปัจจุบัน'));
        append(table, append(el('thead'), head));
        const body = el('tbody');
        for (const [label, mine, theirs] of previewRows(incoming, now)) {
          append(body, append(el('tr'), el('th', label), el('td', mine, 'num'),
            el('td', theirs, 'num')));
        }
        table.appendChild(body);
        dom.blank(preview);
        preview.appendChild(table);
        if (core.olderThan(incoming, now)) {
          const older = el('p', 'ไฟล์นี้เก่ากว่าข้อมูลปัจจุบัน', 'preview-older');
          older.id = 'restore-older';
          preview.appendChild(older);
        }
        preview.hidden = false;
      }
      area.addEventListener('input', clearPreview);

      // The text area is held still by refusing edits instead of by being
      // disabled: a backup's text is a line and a break element per line, up
      // to two million of them, and a change of the area's own state restyles
      // and lays out every one again, for seconds, while the work waits.
      let held = false;
      area.addEventListener('beforeinput', (e) => {
        if (held) {
          e.preventDefault();
        }
      });
      function setDisabled(on) {
        held = on;
        panel.querySelectorAll('button, input').forEach((control) => {
          control.disabled = on;
        });
      }

      async function run(replace) {
        if (importButton.disabled) {
          return;
        }
        setDisabled(true);
        clearPreview();
        try {
          const done = await restoreWithPhotos(area.value, hasCart,
            (payload) => api('restore-json', payload), redraw, replace, showPreview);
          if (done) {
            panel.remove();
            dom.done(replace ? 'แทนที่สำเร็จ • จุดกู้คืนพร้อมส่งออก' : 'Restore สำเร็จ');
          }
        } finally {
          setDisabled(false);
        }
      }

      const importButton = controlButton('นำเข้าข้อมูล', () => run(false), 'primary');
      const replaceButton = controlButton('แทนที่ข้อมูลเดิม', () => run(true), 'danger');
      replaceButton.id = 'replace-json';
      const snapshotButton = controlButton('สำรองข้อมูลปัจจุบัน', async () => {
        textPanel('Backup JSON', await snapshotBackup(),
          'Pellimar-before-restore-' + core.day() + '.json', false);
      });
      const recoveryButton = controlButton('โหลดจุดกู้คืนล่าสุด', async () => {
        const point = await readRecovery();
        if (!point) {
          fail(NO_POINT);
        }
        clearPreview();
        area.value = indented(point.backup);
      });
      append(actions, file, importButton, replaceButton, snapshotButton, recoveryButton);

      file.onchange = act(async () => {
        setDisabled(true);
        clearPreview();
        area.value = '';
        try {
          const chosen = file.files && file.files[0];
          if (chosen) {
            if (chosen.size > FILE_MAX) {
              fail('ไฟล์ใหญ่เกิน 80 MB');
            }
            area.value = await working('กำลังอ่านไฟล์… 0%', (progress) =>
              readBackupFile(chosen, (percent) => progress('กำลังอ่านไฟล์… ' + percent + '%')));
          }
        } catch (e) {
          area.value = '';
          throw e;
        } finally {
          setDisabled(false);
        }
      });
      // Browsers that keep the old choice on cancel fire this instead of
      // change; the text goes either way, so no stale text stays behind.
      file.addEventListener('cancel', () => {
        clearPreview();
        area.value = '';
      });
    }

    async function openBackup() {
      textPanel('Backup JSON', await snapshotBackup(),
        'Pellimar-backup-' + core.day() + '.json', false);
    }

    function openRestore() {
      textPanel('Restore JSON', '', '', true);
    }

    async function openRecovery() {
      const point = await readRecovery();
      if (!point) {
        fail(NO_POINT);
      }
      alert('จุดกู้คืนก่อนแทนที่: ' + new Date(point.at).toLocaleString('th-TH') +
        ' • ดาวน์โหลดเก็บไว้นอกเครื่อง');
      textPanel('Recovery JSON', indented(point.backup),
        'Pellimar-recovery-' + core.day() + '.json', false);
    }

    return { openBackup, openRestore, openRecovery, restoreForm };
  }

  create.indented = indented;
  create.jsonPieces = jsonPieces;
  create.parseBackup = parseBackup;
  create.fullBackup = fullBackup;
  create.restorePrompt = restorePrompt;
  create.previewRows = previewRows;
  return create;
})(...(typeof module !== 'undefined' && module && module.exports &&
  typeof require === 'function' ? [require('./core.js'), require('./photos.js'), require('./adapters.js')] :
  [POSCore, POSPhotos, POSAdapters]));

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSBackup;
}
