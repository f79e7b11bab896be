// The dashboard's WhatsApp panel: the link status in words, the QR code to link the shop's account, the
// time the bridge has spent in its present state, and the log-out and reset buttons. It fills the element
// #whatsapp-panel and asks the server's two relays every few seconds while the page is visible.
//
// A QR code that the bridge sends as a data URL is shown as it is; plain text is drawn here by a small
// encoder of our own (ISO/IEC 18004, byte mode, error correction level M), so nothing is fetched from
// anywhere else. Under Node.js the file exports the encoder for tests.
(function () {
  "use strict";

  // ---- QR code encoder -------------------------------------------------------------------------------

  // Error-correction codewords per block and number of blocks, level M, versions 1 to 40 (index 0 unused).
  const ECC_PER_BLOCK = [0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26,
    28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
  const BLOCKS = [0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
    26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49];
  const LEVEL_M_FORMAT_BITS = 0;

  // Modules of a version that carry codewords: everything but the function patterns and the format and
  // version areas.
  function rawDataModules(version) {
    let n = (16 * version + 128) * version + 64;
    if (version >= 2) {
      const align = Math.floor(version / 7) + 2;
      n -= (25 * align - 10) * align - 55;
      if (version >= 7) n -= 36;
    }
    return n;
  }

  function dataCodewords(version) {
    return Math.floor(rawDataModules(version) / 8) - ECC_PER_BLOCK[version] * BLOCKS[version];
  }

  // Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
  function gfMultiply(x, y) {
    let z = 0;
    for (let i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z & 0xff;
  }

  // The Reed-Solomon generator polynomial of that degree, highest coefficient (always 1) left out.
  function rsGenerator(degree) {
    const poly = new Array(degree).fill(0);
    poly[degree - 1] = 1;
    let root = 1;
    for (let i = 0; i < degree; i++) {
      for (let j = 0; j < degree; j++) {
        poly[j] = gfMultiply(poly[j], root);
        if (j + 1 < degree) poly[j] ^= poly[j + 1];
      }
      root = gfMultiply(root, 2);
    }
    return poly;
  }

  function rsRemainder(data, generator) {
    const rem = new Array(generator.length).fill(0);
    for (const byte of data) {
      const factor = byte ^ rem.shift();
      rem.push(0);
      generator.forEach((coefficient, i) => { rem[i] ^= gfMultiply(coefficient, factor); });
    }
    return rem;
  }

  // The data codewords: byte mode, the length, the bytes, the terminator and the pad bytes.
  function dataCodewordsFor(bytes, version) {
    const bits = [];
    const put = (value, length) => { for (let i = length - 1; i >= 0; i--) bits.push((value >>> i) & 1); };
    put(0b0100, 4);
    put(bytes.length, version <= 9 ? 8 : 16);
    bytes.forEach((b) => put(b, 8));
    const capacity = dataCodewords(version) * 8;
    put(0, Math.min(4, capacity - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    for (let pad = 0xec; bits.length < capacity; pad ^= 0xec ^ 0x11) put(pad, 8);
    const out = [];
    for (let i = 0; i < bits.length; i += 8) out.push(parseInt(bits.slice(i, i + 8).join(""), 2));
    return out;
  }

  // Splits the data into blocks, adds each block's error correction, and interleaves them.
  function interleaved(data, version) {
    const blocks = BLOCKS[version];
    const eccLength = ECC_PER_BLOCK[version];
    const raw = Math.floor(rawDataModules(version) / 8);
    const shortBlocks = blocks - (raw % blocks);
    const shortLength = Math.floor(raw / blocks);
    const generator = rsGenerator(eccLength);
    const dataBlocks = [];
    const eccBlocks = [];
    for (let i = 0, k = 0; i < blocks; i++) {
      const length = shortLength - eccLength + (i < shortBlocks ? 0 : 1);
      const block = data.slice(k, k + length);
      k += length;
      dataBlocks.push(block);
      eccBlocks.push(rsRemainder(block, generator));
    }
    const out = [];
    for (let i = 0; i <= shortLength - eccLength; i++)
      dataBlocks.forEach((b) => { if (i < b.length) out.push(b[i]); });
    for (let i = 0; i < eccLength; i++) eccBlocks.forEach((b) => out.push(b[i]));
    return out;
  }

  function alignmentPositions(version) {
    if (version === 1) return [];
    const count = Math.floor(version / 7) + 2;
    const size = version * 4 + 17;
    const step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
    const positions = [6];
    for (let pos = size - 7; positions.length < count; pos -= step) positions.splice(1, 0, pos);
    return positions;
  }

  const MASKS = [
    (x, y) => (x + y) % 2 === 0,
    (x, y) => y % 2 === 0,
    (x) => x % 3 === 0,
    (x, y) => (x + y) % 3 === 0,
    (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
    (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
    (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
    (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
  ];

  class Matrix {
    constructor(version) {
      this.version = version;
      this.size = version * 4 + 17;
      this.dark = Array.from({ length: this.size }, () => new Array(this.size).fill(false));
      this.fixed = Array.from({ length: this.size }, () => new Array(this.size).fill(false));
    }

    setFixed(x, y, dark) {
      if (x < 0 || y < 0 || x >= this.size || y >= this.size) return;
      this.dark[y][x] = dark;
      this.fixed[y][x] = true;
    }

    drawFunctionPatterns() {
      for (let i = 0; i < this.size; i++) {
        this.setFixed(6, i, i % 2 === 0);
        this.setFixed(i, 6, i % 2 === 0);
      }
      for (const [cx, cy] of [[3, 3], [this.size - 4, 3], [3, this.size - 4]]) {
        for (let dy = -4; dy <= 4; dy++)
          for (let dx = -4; dx <= 4; dx++) {
            const ring = Math.max(Math.abs(dx), Math.abs(dy));
            this.setFixed(cx + dx, cy + dy, ring !== 2 && ring !== 4);
          }
      }
      const align = alignmentPositions(this.version);
      const last = align.length - 1;
      align.forEach((ax, i) => align.forEach((ay, j) => {
        if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) return;  // the finders
        for (let dy = -2; dy <= 2; dy++)
          for (let dx = -2; dx <= 2; dx++) this.setFixed(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
      }));
      this.drawFormat(0);
      this.drawVersion();
    }

    drawFormat(mask) {
      const data = (LEVEL_M_FORMAT_BITS << 3) | mask;
      let rem = data;
      for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
      const bits = ((data << 10) | rem) ^ 0x5412;
      const bit = (i) => ((bits >>> i) & 1) === 1;
      for (let i = 0; i <= 5; i++) this.setFixed(8, i, bit(i));
      this.setFixed(8, 7, bit(6));
      this.setFixed(8, 8, bit(7));
      this.setFixed(7, 8, bit(8));
      for (let i = 9; i < 15; i++) this.setFixed(14 - i, 8, bit(i));
      for (let i = 0; i < 8; i++) this.setFixed(this.size - 1 - i, 8, bit(i));
      for (let i = 8; i < 15; i++) this.setFixed(8, this.size - 15 + i, bit(i));
      this.setFixed(8, this.size - 8, true);  // the dark module
    }

    drawVersion() {
      if (this.version < 7) return;
      let rem = this.version;
      for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      const bits = (this.version << 12) | rem;
      for (let i = 0; i < 18; i++) {
        const dark = ((bits >>> i) & 1) === 1;
        const a = this.size - 11 + (i % 3);
        const b = Math.floor(i / 3);
        this.setFixed(a, b, dark);
        this.setFixed(b, a, dark);
      }
    }

    // Codeword bits in the zigzag order: two columns at a time from the right, up and down in turn.
    placeCodewords(codewords) {
      let i = 0;
      for (let right = this.size - 1; right >= 1; right -= 2) {
        if (right === 6) right = 5;  // the vertical timing pattern
        const upward = ((right + 1) & 2) === 0;
        for (let step = 0; step < this.size; step++) {
          const y = upward ? this.size - 1 - step : step;
          for (let j = 0; j < 2; j++) {
            const x = right - j;
            if (this.fixed[y][x]) continue;
            this.dark[y][x] = i < codewords.length * 8 && ((codewords[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
            i++;
          }
        }
      }
    }

    applyMask(mask) {
      for (let y = 0; y < this.size; y++)
        for (let x = 0; x < this.size; x++)
          if (!this.fixed[y][x] && MASKS[mask](x, y)) this.dark[y][x] = !this.dark[y][x];
    }

    // The standard's four penalty rules: long runs, 2x2 blocks, finder-like patterns, dark balance.
    penalty() {
      const n = this.size;
      let score = 0;
      const lines = [];
      for (let i = 0; i < n; i++) {
        lines.push(this.dark[i]);
        lines.push(this.dark.map((row) => row[i]));
      }
      const finderLike = [true, false, true, true, true, false, true];
      for (const line of lines) {
        for (let start = 0; start < n;) {
          let end = start;
          while (end < n && line[end] === line[start]) end++;
          if (end - start >= 5) score += end - start - 2;
          start = end;
        }
        for (let i = 0; i + 7 <= n; i++) {
          if (!finderLike.every((d, k) => line[i + k] === d)) continue;
          const light = (from, to) => { for (let k = from; k < to; k++) if (k >= 0 && k < n && line[k]) return false; return true; };
          if (light(i - 4, i) || light(i + 7, i + 11)) score += 40;
        }
      }
      for (let y = 0; y + 1 < n; y++)
        for (let x = 0; x + 1 < n; x++) {
          const c = this.dark[y][x];
          if (c === this.dark[y][x + 1] && c === this.dark[y + 1][x] && c === this.dark[y + 1][x + 1]) score += 3;
        }
      const darkCount = this.dark.reduce((sum, row) => sum + row.filter(Boolean).length, 0);
      score += Math.floor(Math.abs((darkCount * 100) / (n * n) - 50) / 5) * 10;
      return score;
    }
  }

  /** The modules of text's QR code (rows of booleans, true = dark), at the smallest version that holds it. */
  function qrModules(text) {
    const bytes = Array.from(new TextEncoder().encode(text));
    let version = 1;
    while (version <= 40 && bytes.length + (version <= 9 ? 2 : 3) > dataCodewords(version)) version++;
    if (version > 40) throw new Error("The text is too long for a QR code");
    const codewords = interleaved(dataCodewordsFor(bytes, version), version);
    let best = null;
    for (let mask = 0; mask < 8; mask++) {
      const m = new Matrix(version);
      m.drawFunctionPatterns();
      m.placeCodewords(codewords);
      m.applyMask(mask);
      m.drawFormat(mask);
      const score = m.penalty();
      if (!best || score < best.score) best = { score, modules: m.dark };
    }
    return best.modules;
  }

  if (typeof module !== "undefined" && module.exports) module.exports = { qrModules };
  if (typeof document === "undefined") return;

  // ---- The panel ---------------------------------------------------------------------------------------

  const POLL_MS = 4000;
  const panel = document.getElementById("whatsapp-panel");
  if (!panel) return;

  // The server draws the customer-notice switch into the panel (it works without the script); the rest goes before it.
  panel.insertAdjacentHTML("afterbegin", `
    <h2>WhatsApp</h2>
    <p class="wa-status" role="status"><strong id="wa-status-text">Checking the WhatsApp link…</strong>
      <span id="wa-elapsed" class="muted"></span></p>
    <figure id="wa-qr" hidden style="margin: 0.5rem 0">
      <img id="wa-qr-image" alt="QR code to link the shop's WhatsApp account" width="264" height="264"
           style="image-rendering: pixelated; background: #fff; border: 1px solid #ddd">
      <figcaption class="muted">On the shop's phone: WhatsApp → Linked devices → Link a device, then scan.</figcaption>
    </figure>
    <div class="button-row">
      <button type="button" class="small-button" id="wa-logout" aria-describedby="wa-offline-reason">Log out</button>
      <button type="button" class="small-button danger" id="wa-reset" aria-describedby="wa-offline-reason">Reset session</button>
    </div>
    <p id="wa-offline-reason" class="muted" hidden>Log out and Reset session need the WhatsApp bridge; they work again once it runs.</p>
    <label id="wa-reply-row" class="muted" hidden><input type="checkbox" id="wa-reply">
      Reply to the sender when files arrive ("Got 2 files for order …")</label>
    <p id="wa-message" class="note" role="status" hidden></p>`);
  const statusText = panel.querySelector("#wa-status-text");
  const elapsed = panel.querySelector("#wa-elapsed");
  const qrBox = panel.querySelector("#wa-qr");
  const qrImage = panel.querySelector("#wa-qr-image");
  const message = panel.querySelector("#wa-message");
  const replyRow = panel.querySelector("#wa-reply-row");
  const reply = panel.querySelector("#wa-reply");
  const accountButtons = [panel.querySelector("#wa-logout"), panel.querySelector("#wa-reset")];
  const offlineReason = panel.querySelector("#wa-offline-reason");
  let shownQr = null;
  let timer = null;
  let bridgeReachable = false;
  let acting = false;  // an account action is under way

  // Without a running bridge the account actions can only fail: they wait, and the panel says why.
  function paintAccountButtons() {
    accountButtons.forEach((b) => { b.disabled = acting || !bridgeReachable; });
    offlineReason.hidden = bridgeReachable;
  }

  async function ask(method, url, body) {
    const headers = { "X-Requested-With": "XMLHttpRequest" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const response = await fetch(url, {
      method,
      credentials: "same-origin",
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (response.status === 401) throw new Error("Your admin session has ended: sign in again.");
    return response.json();
  }

  function elapsedText(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const minutes = Math.floor(s / 60);
    return minutes > 0 ? `${minutes} min ${s % 60} s` : `${s} s`;
  }

  // The link state in words, from the status relay's members.
  function describe(status, qr) {
    if (status.connected) return status.phone ? `Connected as +${status.phone}` : "Connected";
    if (status.initState === "offline" || (status.bridge_running === false && status.initState !== "error"))
      return "Offline: the WhatsApp bridge is not running";
    if (status.initState === "error") return "Cannot reach the WhatsApp bridge" + (status.error ? `: ${status.error}` : "");
    if (qr && qr.qr) return "Waiting for scan";
    // The bridge runs but WhatsApp itself does not answer: say so, with the bridge's reason and next try.
    if (status.initState === "reconnecting")
      return "WhatsApp cannot be reached" + (status.error ? `: ${status.error}` : "; trying again");
    const WORDS = { initializing: "Starting the WhatsApp link", connecting: "Connecting to WhatsApp", stopped: "Stopped" };
    return WORDS[status.initState] || `Starting (${status.initState || "unknown"})`;
  }

  function qrDataUrl(text) {
    if (/^data:image\//.test(text)) return text;
    const modules = qrModules(text);
    const quiet = 4;
    const scale = 6;
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = (modules.length + quiet * 2) * scale;
    const g = canvas.getContext("2d");
    g.fillStyle = "#fff";
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = "#000";
    modules.forEach((row, y) => row.forEach((dark, x) => {
      if (dark) g.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale);
    }));
    return canvas.toDataURL("image/png");
  }

  function showQr(text) {
    if (!text || typeof text !== "string") {
      qrBox.hidden = true;
      shownQr = null;
      return;
    }
    if (text !== shownQr) {
      qrImage.src = qrDataUrl(text);
      shownQr = text;
    }
    qrBox.hidden = false;
  }

  function showMessage(text, failed) {
    message.textContent = text;
    message.classList.toggle("error", Boolean(failed));
    message.hidden = false;
  }

  async function refresh() {
    try {
      const status = await ask("GET", "/api/whatsapp/status");
      const qr = status.connected ? null : await ask("GET", "/api/whatsapp/qr");
      statusText.textContent = describe(status, qr);
      panel.dataset.state = status.connected ? "connected" : qr && qr.qr ? "qr" : status.initState || "unknown";
      elapsed.textContent = status.initState === "offline" ? "" : `(for ${elapsedText(status.elapsedSec)})`;
      showQr(qr && qr.qr);
      bridgeReachable = !(status.initState === "offline" || status.initState === "error" || status.bridge_running === false);
      paintAccountButtons();
      // Only a bridge that has the setting reports it.
      replyRow.hidden = typeof status.replyToSender !== "boolean";
      if (!replyRow.hidden && document.activeElement !== reply) reply.checked = status.replyToSender;
    } catch (e) {
      statusText.textContent = e.message || "Cannot ask the server about WhatsApp";
      panel.dataset.state = "unknown";
      showQr(null);
      bridgeReachable = false;
      paintAccountButtons();
    }
  }

  async function poll() {
    clearTimeout(timer);
    timer = null;
    if (document.visibilityState !== "visible") return;
    await refresh();
    if (document.visibilityState === "visible" && timer === null) timer = setTimeout(poll, POLL_MS);
  }

  function accountAction(button, url, question) {
    button.addEventListener("click", async () => {
      if (!window.confirm(question)) return;
      acting = true;
      paintAccountButtons();
      try {
        const answer = await ask("POST", url);
        const ok = answer && answer.success !== false;
        showMessage((answer && answer.message) || (ok ? "Done." : "The bridge refused."), !ok);
      } catch (e) {
        showMessage(e.message, true);
      } finally {
        acting = false;
        paintAccountButtons();
        poll();
      }
    });
  }

  accountAction(panel.querySelector("#wa-logout"), "/api/whatsapp/logout",
    "Log the shop's WhatsApp account out of this computer? Customers' files stop arriving until it is linked again.");
  accountAction(panel.querySelector("#wa-reset"), "/api/whatsapp/clear-session",
    "Reset the WhatsApp session? The saved link is dropped and a new QR code has to be scanned.");
  reply.addEventListener("change", async () => {
    reply.disabled = true;
    try {
      const answer = await ask("POST", "/api/whatsapp/settings", { replyToSender: reply.checked });
      if (answer && answer.success) showMessage(reply.checked ? "Senders get a reply from now on." : "Senders get no reply.", false);
      else showMessage((answer && (answer.message || answer.error)) || "The bridge refused.", true);
    } catch (e) {
      showMessage(e.message, true);
    } finally {
      reply.disabled = false;
      poll();
    }
  });
  const notify = panel.querySelector("#wa-notify");
  const notifyForm = panel.querySelector("#wa-notify-form");
  if (notifyForm) notifyForm.addEventListener("submit", (e) => e.preventDefault());
  if (notify) notify.addEventListener("change", async () => {
    const on = notify.checked;
    notify.disabled = true;
    try {
      const response = await fetch("/admin/notify_customers", {
        method: "POST",
        credentials: "same-origin",
        headers: { "X-Requested-With": "XMLHttpRequest", "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams(on ? { notify_customers: "on" } : {}),
      });
      if (response.status === 401) throw new Error("Your admin session has ended: sign in again.");
      const answer = await response.json();
      if (!answer || !answer.success) throw new Error((answer && answer.error) || "The setting was not saved.");
      notify.checked = answer.notify_customers;
      showMessage(answer.notify_customers ? "WhatsApp customers are told when their order is ready or could not be printed."
        : "WhatsApp customers are not told when their order ends.", false);
    } catch (e) {
      notify.checked = !on;
      showMessage(e.message, true);
    } finally {
      notify.disabled = false;
    }
  });
  paintAccountButtons();
  document.addEventListener("visibilitychange", poll);
  poll();
})();
