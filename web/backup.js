// The page's side of the universal backup: the Backup JSON, Restore JSON and
// Recovery JSON buttons, the restore form of the text panel, and the logic
// that turns a pasted or chosen document into a restore or a replacement.
// Every document is checked here before it is sent; the program (or the
// trial store) checks it again, and whichever refuses first is shown.
//
// POSBackup(page, photos) is called once by the controller with its shared
// functions and the photo store of POSPhotos.
var POSBackup = function (page, photos) {
  'use strict';

  const { core, api, msg, el, append, fail, messageOf, textPanel, hasCart, redraw } = page;

  const FILE_MAX = 80 * 1048576;
  const CART_FIRST = 'ล้างตะกร้าก่อน Restore';
  const NO_POINT = 'ยังไม่มีจุดกู้คืน';
  const REPLACE_NOTICE = 'ระบบจะเก็บจุดกู้คืนเดิมล่าสุด 1 ชุด (แทนจุดกู้คืนครั้งก่อน) ในเครื่อง ' +
    'กรุณาเก็บไฟล์สำรองนอกเครื่องก่อนดำเนินการ';

  const own = (map, key) => Object.prototype.hasOwnProperty.call(map, key);
  const indented = (value) => JSON.stringify(value, null, 2);

  function fullBackup(doc, stored) {
    const valid = core.validate(doc);
    photos.checkPhotoState(stored);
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

  function readBackupFile(file) {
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
        reader.onerror = again;
        reader.onabort = again;
        reader.readAsText(file, 'utf-8');
      } catch (e) {
        again();
      }
    });
  }

  function parseBackup(text) {
    const doc = JSON.parse(text);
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
    const stored = photos.checkPhotoState({ images: doc.productImages, mode: doc.photoMode });
    const ids = new Set(shop.products.map((p) => String(p.id)));
    for (const key of Object.keys(stored.images)) {
      if (!ids.has(key)) {
        fail('รูปไม่มีสินค้าที่ตรงกัน');
      }
    }
    return { core: shop, photos: stored };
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

  async function snapshotBackup() {
    const doc = api('backup-json');
    // A document the page would refuse to restore is refused here already.
    parseBackup(JSON.stringify(doc));
    return indented(doc);
  }

  async function readRecovery() {
    const point = api('recovery');
    if (!point || point.backup === null || point.backup === undefined) {
      return null;
    }
    parseBackup(JSON.stringify(point.backup));
    return point;
  }

  async function restoreWithPhotos(text, cartHolds, restoreCore, refresh, replace = false) {
    if (photos.busy() || cartHolds()) {
      fail(CART_FIRST);
    }
    const restored = parseBackup(text);
    const current = api('backup-json');
    if (!replace && (current.products.length || current.sales.length)) {
      fail('Restore ต้องใช้ฐานข้อมูลว่าง • ใช้แทนที่ข้อมูลเดิมหากต้องการ');
    }
    if (!confirm(restorePrompt(restored, current, replace))) {
      return false;
    }
    photos.setPhotoBusy(true);
    try {
      for (const data of Object.values(restored.photos.images)) {
        await photos.verifyImage(data);
      }
      // The photo checks yielded to the browser: test the cart once more.
      if (cartHolds()) {
        fail(CART_FIRST);
      }
      const payload = fullBackup(restored.core, restored.photos);
      if (replace) {
        api('replace-json', { confirmation: 'REPLACE', expected: current, backup: payload });
      } else {
        restoreCore(payload);
      }
      photos.prepareDesktopPhotos();
      refresh();
      photos.updatePhotoView();
      return true;
    } finally {
      photos.setPhotoBusy(false);
    }
  }

  function controlButton(text, cls) {
    const b = el('button', text, cls);
    b.type = 'button';
    return b;
  }

  function restoreForm(panel, para, area, actions) {
    para.textContent = 'เลือกไฟล์หรือวาง JSON • นำเข้าฐานว่าง หรือแทนที่ข้อมูลเดิมพร้อมจุดกู้คืนล่าสุด';
    const file = el('input');
    file.type = 'file';
    file.id = 'restore-file';
    file.accept = '.json,application/json';
    const importButton = controlButton('นำเข้าข้อมูล', 'primary');
    const replaceButton = controlButton('แทนที่ข้อมูลเดิม', 'danger');
    replaceButton.id = 'replace-json';
    const snapshotButton = controlButton('สำรองข้อมูลปัจจุบัน');
    const recoveryButton = controlButton('โหลดจุดกู้คืนล่าสุด');
    append(actions, file, importButton, replaceButton, snapshotButton, recoveryButton);

    function setDisabled(on) {
      panel.querySelectorAll('button, input, textarea').forEach((control) => {
        control.disabled = on;
      });
    }

    file.onchange = async () => {
      setDisabled(true);
      area.value = '';
      try {
        const chosen = file.files && file.files[0];
        if (chosen) {
          if (chosen.size > FILE_MAX) {
            fail('ไฟล์ใหญ่เกิน 80 MB');
          }
          area.value = await readBackupFile(chosen);
        }
      } catch (e) {
        area.value = '';
        alert(messageOf(e));
      } finally {
        setDisabled(false);
      }
    };
    // Browsers that keep the old choice on cancel fire this instead of
    // change; the text goes either way, so no stale text stays behind.
    file.addEventListener('cancel', () => {
      area.value = '';
    });

    async function run(replace) {
      if (importButton.disabled) {
        return;
      }
      setDisabled(true);
      try {
        const done = await restoreWithPhotos(area.value, hasCart,
          (payload) => api('restore-json', payload), redraw, replace);
        if (done) {
          panel.remove();
          msg(replace ? 'แทนที่สำเร็จ • จุดกู้คืนพร้อมส่งออก' : 'Restore สำเร็จ');
        }
      } catch (e) {
        const text = messageOf(e);
        msg(text);
        alert(text);
      } finally {
        setDisabled(false);
      }
    }

    importButton.onclick = () => run(false);
    replaceButton.onclick = () => run(true);
    snapshotButton.onclick = async () => {
      try {
        textPanel('Backup JSON', await snapshotBackup(),
          'Pellimar-before-restore-' + core.day() + '.json', false);
      } catch (e) {
        alert(messageOf(e));
      }
    };
    recoveryButton.onclick = async () => {
      try {
        const point = await readRecovery();
        if (!point) {
          fail(NO_POINT);
        }
        area.value = indented(point.backup);
      } catch (e) {
        alert(messageOf(e));
      }
    };
  }

  function report(e) {
    const text = messageOf(e);
    msg(text);
    alert(text);
  }

  async function openBackup() {
    try {
      textPanel('Backup JSON', await snapshotBackup(),
        'Pellimar-backup-' + core.day() + '.json', false);
    } catch (e) {
      report(e);
    }
  }

  function openRestore() {
    textPanel('Restore JSON', '', '', true);
  }

  async function openRecovery() {
    try {
      const point = await readRecovery();
      if (!point) {
        fail(NO_POINT);
      }
      alert('จุดกู้คืนก่อนแทนที่: ' + new Date(point.at).toLocaleString('th-TH') +
        ' • ดาวน์โหลดเก็บไว้นอกเครื่อง');
      textPanel('Recovery JSON', indented(point.backup),
        'Pellimar-recovery-' + core.day() + '.json', false);
    } catch (e) {
      report(e);
    }
  }

  return {
    fullBackup,
    readBackupFile,
    parseBackup,
    restorePrompt,
    snapshotBackup,
    readRecovery,
    restoreWithPhotos,
    restoreForm,
    openBackup,
    openRestore,
    openRecovery,
  };
};

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSBackup;
}
