// Product photos on the page: the photo store as the page holds it, the
// switch between the compact and the photo sale screen, the photo on each
// tile, and the dialog that crops a chosen picture to a centred 400 x 400
// JPEG. The program decides what it stores; the checks here keep a bad
// picture from ever reaching it.
//
// The pure rules (the image shape and the photo-state check) stand first and
// are published on POSPhotos itself for the tests. POSPhotos(page), with
// page = { dom, api }, is called once by the controller and gives back what
// the controller and the backup panels use. Photos exist only with the
// program: in the trial edition the store cannot be read, and every photo
// function stays closed.
var POSPhotos = (() => {
  'use strict';

  const PHOTO_LIMIT = 500;
  const IMAGE_MAX = 81920;
  const SOURCE_MAX = 20 * 1048576;
  const PIXEL_MAX = 50000000;
  const SIDE = 400;
  const QUALITIES = [0.82, 0.72, 0.62, 0.5, 0.35, 0.2];
  const PREFIX = 'data:image/jpeg;base64,';
  // The base64 text of IMAGE_MAX bytes, padded, behind the prefix.
  const DATA_MAX = Math.ceil(IMAGE_MAX / 3) * 4 + PREFIX.length;
  const PHOTO_ID = /^[1-9][0-9]*$/;
  const READ_FAILED = 'อ่านคลังรูปไม่ได้ • ข้อมูลร้านยังอยู่ กรุณาตรวจสอบ Backup';
  const STALE = 'คลังรูปเปลี่ยนจากอีกหน้าต่าง กรุณาเปิด POS ใหม่';

  const fail = (message) => {
    throw new Error(message);
  };
  const own = (map, key) => Object.prototype.hasOwnProperty.call(map, key);
  const photoOf = (map, key) => (own(map, key) ? map[key] : '');

  // The pure rules, the same for the page and its tests.

  // One scan for a character outside the base64 alphabet and its padding
  // sign; a long anchored pattern over each of 500 photos of 109 KB costs
  // seconds where this costs milliseconds.
  const FOREIGN = /[^A-Za-z0-9+/=]/;

  // The photo rule as the shop defines it: the form, then the decoded bytes. The
  // bytes are decoded only at the two ends, since only their count and the
  // markers at both ends are judged; where the browser's decoder would refuse
  // the text, the whole text is handed to it so that its own error shows.
  function imageShape(data) {
    if (typeof data !== 'string' || data.length > DATA_MAX || data.length <= PREFIX.length ||
        data.slice(0, PREFIX.length) !== PREFIX) {
      fail('รูปใน Backup ไม่ถูกต้อง');
    }
    const body = data.slice(PREFIX.length);
    const pad = body.indexOf('=');
    if (FOREIGN.test(body) || pad === 0 ||
        (pad > 0 && (body.length - pad > 2 || body.charCodeAt(body.length - 1) !== 61 ||
          body.charCodeAt(pad + 1 < body.length ? pad + 1 : pad) !== 61))) {
      fail('รูปใน Backup ไม่ถูกต้อง');
    }
    // Padding counts only on a text whose length is a multiple of four; a
    // text the decoder refuses is decoded whole for the decoder's own error.
    const bare = body.length % 4 === 0 && pad > 0 ? pad : body.length;
    if (bare % 4 === 1 || bare !== (pad > 0 ? pad : body.length)) {
      atob(body);
    }
    const n = Math.floor(bare * 3 / 4);
    const head = atob(body.slice(0, Math.min(body.length, 4)));
    const tail = atob(body.slice(Math.max(0, (Math.ceil(body.length / 4) - 2) * 4)));
    if (n > IMAGE_MAX || n < 4 || head.charCodeAt(0) !== 0xff || head.charCodeAt(1) !== 0xd8 ||
        tail.charCodeAt(tail.length - 2) !== 0xff || tail.charCodeAt(tail.length - 1) !== 0xd9) {
      fail('รูป JPEG ไม่ถูกต้อง');
    }
    return data;
  }

  // known, when given, maps ids to photos that have passed this check before
  // (the store the page holds): a photo equal to the one known for its id is
  // not scanned again. Comparing two texts costs a fraction of the shape
  // scan, and the store read back around a change is all but the store the
  // page already holds, 43 MB of it with 500 photos.
  function checkPhotoState(value, known) {
    const images = value === null || value === undefined ? undefined : value.images;
    if (!images || typeof images !== 'object' || Array.isArray(images) ||
        (value.mode !== 'compact' && value.mode !== 'photo') ||
        Object.keys(images).length > PHOTO_LIMIT) {
      fail('คลังรูปไม่ถูกต้อง');
    }
    for (const [key, data] of Object.entries(images)) {
      if (!PHOTO_ID.test(key) || Number(key) > Number.MAX_SAFE_INTEGER) {
        fail('รหัสรูปไม่ถูกต้อง');
      }
      if (!known || !own(known, key) || known[key] !== data) {
        imageShape(data);
      }
    }
    return value;
  }

  // Two parsed JSON values are equal exactly when their JSON texts are: the
  // same members in the same order with equal values. Comparing them so
  // spares writing out two stores of up to 55 MB of text each.
  function sameJson(a, b) {
    if (a === b) {
      return true;
    }
    if (!a || !b || typeof a !== 'object' || typeof b !== 'object' ||
        Array.isArray(a) !== Array.isArray(b)) {
      return false;
    }
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    if (ka.length !== kb.length) {
      return false;
    }
    for (let i = 0; i < ka.length; i++) {
      if (ka[i] !== kb[i] || !sameJson(a[ka[i]], b[kb[i]])) {
        return false;
      }
    }
    return true;
  }

  // The answer to "photos" read as JSON.parse reads it, without making a new
  // copy of a photo the page already holds: known maps ids to photos that
  // have passed imageShape (so none holds a quote, a backslash or a control
  // character), and where the answer's text for an id is exactly the known
  // photo, the known text itself is the value. Other texts are parsed one
  // at a time. The store read back around a change is all but the store
  // the page holds: parsing 43 MB of it whole would copy every photo and
  // leave the copies to the collector. A text of any other form, or one
  // this reader cannot follow, is handed to JSON.parse whole, so the result
  // and any error are JSON.parse's.
  function readPhotoText(text, known) {
    let fast = null;
    try {
      fast = scanPhotoText(String(text), known || {});
    } catch (e) {
      fast = null;
    }
    return fast === null ? JSON.parse(text) : fast;
  }

  const QUOTE = 34;
  const BACKSLASH = 92;

  // The index past the white space at i.
  function skipSpace(text, i) {
    for (;;) {
      const c = text.charCodeAt(i);
      if (c !== 32 && c !== 9 && c !== 10 && c !== 13) {
        return i;
      }
      i++;
    }
  }

  // The index of the quote that closes the JSON string opening at i, or -1.
  function stringEnd(text, i) {
    let at = i;
    for (;;) {
      at = text.indexOf('"', at + 1);
      if (at < 0) {
        return -1;
      }
      let slashes = 0;
      while (text.charCodeAt(at - 1 - slashes) === BACKSLASH) {
        slashes++;
      }
      if (slashes % 2 === 0) {
        return at;
      }
    }
  }

  // The store object, or null where the text is not of the plain form
  // { "images": { id: text, … }, "mode": text } in either order.
  function scanPhotoText(text, known) {
    const result = {};
    let i = skipSpace(text, 0);
    if (text.charCodeAt(i) !== 123) {
      return null;
    }
    i = skipSpace(text, i + 1);
    for (;;) {
      if (text.charCodeAt(i) !== QUOTE) {
        return null;
      }
      const keyEnd = stringEnd(text, i);
      if (keyEnd < 0) {
        return null;
      }
      const name = JSON.parse(text.slice(i, keyEnd + 1));
      if ((name !== 'images' && name !== 'mode') || own(result, name)) {
        return null;
      }
      i = skipSpace(text, keyEnd + 1);
      if (text.charCodeAt(i) !== 58) {
        return null;
      }
      i = skipSpace(text, i + 1);
      if (name === 'mode') {
        if (text.charCodeAt(i) !== QUOTE) {
          return null;
        }
        const end = stringEnd(text, i);
        if (end < 0) {
          return null;
        }
        result.mode = JSON.parse(text.slice(i, end + 1));
        i = end + 1;
      } else {
        const images = {};
        i = scanImages(text, i, known, images);
        if (i < 0) {
          return null;
        }
        result.images = images;
      }
      i = skipSpace(text, i);
      const c = text.charCodeAt(i);
      if (c === 125) {
        break;
      }
      if (c !== 44) {
        return null;
      }
      i = skipSpace(text, i + 1);
    }
    return skipSpace(text, i + 1) === text.length ? result : null;
  }

  // Reads the map of photos opening at i into images; gives the index past
  // it, or -1 where it is not a map of texts.
  function scanImages(text, i, known, images) {
    if (text.charCodeAt(i) !== 123) {
      return -1;
    }
    i = skipSpace(text, i + 1);
    if (text.charCodeAt(i) === 125) {
      return i + 1;
    }
    for (;;) {
      if (text.charCodeAt(i) !== QUOTE) {
        return -1;
      }
      const keyEnd = stringEnd(text, i);
      if (keyEnd < 0) {
        return -1;
      }
      const key = JSON.parse(text.slice(i, keyEnd + 1));
      if (key === '__proto__') {
        return -1;
      }
      i = skipSpace(text, keyEnd + 1);
      if (text.charCodeAt(i) !== 58) {
        return -1;
      }
      i = skipSpace(text, i + 1);
      if (text.charCodeAt(i) !== QUOTE) {
        return -1;
      }
      const held = own(known, key) ? known[key] : undefined;
      // A slice compared whole is compared as a block of memory, several
      // times faster than startsWith, which goes character by character
      // over the 43 MB of a full store; the slice is a view, not a copy.
      if (typeof held === 'string' && text.charCodeAt(i + 1 + held.length) === QUOTE &&
          text.slice(i + 1, i + 1 + held.length) === held) {
        images[key] = held;
        i += held.length + 2;
      } else {
        const end = stringEnd(text, i);
        if (end < 0) {
          return -1;
        }
        // Parsed from its own slice: the value is a text of its own, not a
        // view that would keep the whole answer alive.
        images[key] = JSON.parse(text.slice(i, end + 1));
        i = end + 1;
      }
      i = skipSpace(text, i);
      const c = text.charCodeAt(i);
      if (c === 125) {
        return i + 1;
      }
      if (c !== 44) {
        return -1;
      }
      i = skipSpace(text, i + 1);
    }
  }

  // ---- Pictures in the browser ----

  function decodeImage(url) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('เปิดรูปไม่ได้ • ลองใช้ JPEG หรือ PNG'));
      img.src = url;
    });
  }

  async function verifyImage(data) {
    const img = await decodeImage(imageShape(data));
    if (img.naturalWidth !== SIDE || img.naturalHeight !== SIDE) {
      fail('รูป Backup ต้องมีขนาด 400 × 400');
    }
  }

  async function cropImage(file) {
    // The size is known before the file is read, so a huge file costs nothing.
    if (!file || file.size > SOURCE_MAX) {
      fail('เลือกรูปขนาดไม่เกิน 20 MB');
    }
    const url = URL.createObjectURL(file);
    try {
      const img = await decodeImage(url);
      const w = img.naturalWidth;
      const h = img.naturalHeight;
      // Refused before drawing: drawing decodes every pixel.
      if (!w || !h || w * h > PIXEL_MAX) {
        fail('รูปใหญ่เกินไป กรุณาลดขนาดก่อน');
      }
      const canvas = document.createElement('canvas');
      canvas.width = SIDE;
      canvas.height = SIDE;
      const ctx = canvas.getContext('2d');
      if (!ctx) {
        fail('สร้างรูปไม่ได้');
      }
      const side = Math.min(w, h);
      // JPEG has no transparency: what is transparent comes out white.
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, SIDE, SIDE);
      ctx.drawImage(img, (w - side) / 2, (h - side) / 2, side, side, 0, 0, SIDE, SIDE);
      for (const quality of QUALITIES) {
        const data = canvas.toDataURL('image/jpeg', quality);
        try {
          return imageShape(data);
        } catch (e) {
          // Too large at this quality: try the next, lower one.
        }
      }
      fail('บีบอัดรูปไม่ได้ กรุณาเลือกรูปอื่น');
    } finally {
      URL.revokeObjectURL(url);
    }
  }

  // ---- The photo store of one page ----

  function create({ dom, api }) {
    const { $, el, append } = dom;

    let photoState = { images: {}, mode: 'compact' };
    let photoError = '';
    let photoBusy = false;
    let photoRefresh = () => {};

    // Every photo in photoState has passed the check already. A photo read
    // again is the same text as the one held: the held one is the value
    // read (readPhotoText), or takes its place where the answer was parsed
    // whole, so the page keeps one copy of each photo, long settled in
    // memory.
    function photoRead() {
      const held = photoState.images;
      const read = checkPhotoState(api('photos', undefined, (text) => readPhotoText(text, held)),
        held);
      const images = read.images;
      for (const key in images) {
        if (own(images, key) && own(held, key) && held[key] === images[key]) {
          images[key] = held[key];
        }
      }
      return read;
    }

    function prepareDesktopPhotos() {
      try {
        photoState = photoRead();
        photoError = '';
      } catch (e) {
        photoError = READ_FAILED;
      }
    }

    // The program keeps no version of the store, so the page compares a
    // fresh read with its own copy: a change made from another window since
    // this page last read the store refuses the write instead of undoing that
    // change. Each write is one call, the mode or one product's photo.
    async function photoWrite(next, expected) {
      let before = photoRead();
      if (!sameJson(before, expected)) {
        fail(STALE);
      }
      // Let the collector take this copy of the store before the next read
      // makes another.
      before = null;
      if (next.mode !== expected.mode) {
        api('photo-mode', { mode: next.mode });
      } else {
        const ids = new Set([...Object.keys(expected.images), ...Object.keys(next.images)]);
        const changed = [...ids].filter((id) =>
          photoOf(expected.images, id) !== photoOf(next.images, id));
        if (changed.length > 1) {
          fail('แก้รูปทีละสินค้า');
        }
        if (changed.length === 1) {
          api('photo', { id: Number(changed[0]), data: photoOf(next.images, changed[0]) });
        }
      }
      return photoRead();
    }

    async function changePhotos(next) {
      checkPhotoState(next, photoState.images);
      photoState = await photoWrite(next, photoState);
      photoRefresh();
      updatePhotoView();
    }

    function photoMessage(text) {
      const status = $('photo-status');
      if (status) {
        status.textContent = text;
      }
    }

    function updatePhotoView() {
      const photoMode = photoState.mode === 'photo';
      const tiles = $('tiles');
      if (tiles) {
        tiles.classList.toggle('photo-mode', photoMode);
      }
      const button = $('photo-mode');
      if (button) {
        button.textContent = photoMode ? 'Compact Mode' : 'Photo Mode';
        button.disabled = photoError !== '' || photoBusy;
      }
      photoMessage(photoError ||
        'รูปเก็บในเครื่องเท่านั้น • ' + Object.keys(photoState.images).length + ' รูป');
    }

    // Tiles past the first SHOWN_AT_ONCE get their photo's source only when
    // they come near the screen: each source handed to a picture is another
    // copy of up to 109 KB of text for the browser to hold and read, and a
    // shop of 500 photos would pay for all of them before it could sell.
    const SHOWN_AT_ONCE = 60;
    let tileWatch = null;

    function watchTiles() {
      if (!tileWatch && typeof IntersectionObserver === 'function') {
        tileWatch = new IntersectionObserver((entries) => {
          for (const entry of entries) {
            if (entry.isIntersecting) {
              const photo = entry.target;
              tileWatch.unobserve(photo);
              photo.src = photoOf(photoState.images, photo.getAttribute('data-photo'));
              photo.removeAttribute('data-photo');
            }
          }
        }, { rootMargin: '600px 0px' });
      }
      return tileWatch;
    }

    // Puts a photo or its placeholder in front of every tile of the
    // container (tiles carry their product id in data-id) in place of the
    // one a tile kept from before, so that tiles drawn once follow every
    // change of the photos and the mode. A picture is decoded only when its
    // tile comes near the screen (loading lazy), so a shop of 500 photos
    // holds only the pictures in view decoded.
    function decorateTiles(container) {
      if (tileWatch) {
        tileWatch.disconnect();
      }
      const photoMode = photoState.mode === 'photo';
      let count = 0;
      for (let tile = container.firstElementChild; tile; tile = tile.nextElementSibling) {
        const id = tile.getAttribute('data-id');
        if (id === null) {
          continue;
        }
        const kept = tile.firstElementChild;
        if (kept && kept.classList.contains('product-photo')) {
          kept.remove();
        }
        if (!photoMode) {
          continue;
        }
        const data = photoOf(photoState.images, id);
        let photo;
        if (data) {
          photo = el('img', null, 'product-photo');
          photo.alt = '';
          photo.loading = 'lazy';
          photo.decoding = 'async';
          if (++count <= SHOWN_AT_ONCE || !watchTiles()) {
            photo.src = data;
          } else {
            photo.setAttribute('data-photo', id);
            tileWatch.observe(photo);
          }
        } else {
          photo = el('div', 'ไม่มีรูป', 'product-photo photo-placeholder');
        }
        tile.insertBefore(photo, tile.firstChild);
      }
    }

    function setPhotoBusy(on) {
      photoBusy = on;
      document.querySelectorAll('main, nav, header').forEach((node) => {
        node.inert = on;
      });
      updatePhotoView();
    }

    function setupPhotos(refresh) {
      photoRefresh = refresh;
      $('photo-mode').onclick = dom.act(async () => {
        if (photoBusy || photoError) {
          return;
        }
        setPhotoBusy(true);
        try {
          await dom.working('กำลังเปลี่ยนโหมดรูป…', () => changePhotos({
            images: { ...photoState.images },
            mode: photoState.mode === 'compact' ? 'photo' : 'compact',
          }));
        } finally {
          setPhotoBusy(false);
        }
      });
      updatePhotoView();
    }

    function photoButton(text, id, cls) {
      const b = el('button', text, cls);
      b.type = 'button';
      b.id = id;
      return b;
    }

    function managePhoto(product) {
      if (photoError) {
        alert(photoError);
        return;
      }
      if (photoBusy) {
        return;
      }
      const key = String(product.id);
      let pending = photoOf(photoState.images, key);

      const dialog = el('div', null, 'photo-dialog');
      dialog.setAttribute('role', 'dialog');
      dialog.setAttribute('aria-modal', 'true');
      const heading = el('h2', 'รูปสินค้า: ' + product.name);
      const preview = el('img', null, 'photo-preview');
      preview.alt = 'ตัวอย่างรูปสินค้า';
      const input = el('input');
      input.type = 'file';
      input.id = 'photo-file';
      input.accept = 'image/*';
      const info = el('p', 'ครอปตรงกลาง 1:1 • JPEG 400 × 400 • สูงสุด 80 KiB', 'muted');
      const save = photoButton('บันทึกรูป', 'photo-save', 'primary');
      const remove = photoButton('เอารูปออก', 'photo-remove');
      const close = photoButton('ปิดรูป', 'photo-close');
      append(dialog, heading, preview, append(el('label', 'เลือกรูปจากเครื่อง'), input), info,
        append(el('div', null, 'actions'), save, remove, close));

      function showPreview() {
        preview.hidden = !pending;
        if (pending) {
          preview.src = pending;
        } else {
          preview.removeAttribute('src');
        }
      }

      function lock(on) {
        for (const control of [input, save, remove, close]) {
          control.disabled = on;
        }
      }

      function finish() {
        dialog.remove();
        setPhotoBusy(false);
      }

      // The dialog shows its own failures in its information line.
      async function commit(data) {
        lock(true);
        const images = { ...photoState.images };
        if (data) {
          images[key] = data;
        } else {
          delete images[key];
        }
        try {
          await dom.working('กำลังบันทึกรูป…', () => changePhotos({ images, mode: photoState.mode }));
          finish();
        } catch (e) {
          info.textContent = dom.messageOf(e);
          lock(false);
        }
      }

      input.onchange = dom.act(async () => {
        const file = input.files && input.files[0];
        if (!file) {
          return;
        }
        lock(true);
        try {
          pending = await dom.working('กำลังเตรียมรูป…', () => cropImage(file));
          showPreview();
          info.textContent = 'รูปพร้อมบันทึก';
        } catch (e) {
          info.textContent = dom.messageOf(e);
        } finally {
          lock(false);
        }
      });
      save.onclick = dom.act(() => commit(pending));
      remove.onclick = dom.act(() => {
        if (confirm('เอารูปสินค้าออก?')) {
          return commit('');
        }
        return undefined;
      });
      close.onclick = dom.act(finish);

      showPreview();
      document.body.appendChild(dialog);
      setPhotoBusy(true);
    }

    return {
      prepareDesktopPhotos,
      setupPhotos,
      decorateTiles,
      managePhoto,
      verifyImage,
      setPhotoBusy,
      updatePhotoView,
      busy: () => photoBusy,
    };
  }

  create.imageShape = imageShape;
  create.checkPhotoState = checkPhotoState;
  create.sameJson = sameJson;
  create.readPhotoText = readPhotoText;
  return create;
})();

if (typeof module !== 'undefined' && module && module.exports) {
  module.exports = POSPhotos;
}
