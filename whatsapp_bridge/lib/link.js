// The link to the shop's WhatsApp account and what the bridge does with it: keeps one socket connected
// (reconnecting with back-off), shows the linking code, saves received documents and images, hands them
// to the notifier and, when the owner wants it, tells the sender what arrived.
//
// The socket comes from createSocket({sessionDir}) → {socket, download(message)}: the library's socket in
// production, a fake one in tests. Everything here reads only the library's event shapes:
// "connection.update" {connection, lastDisconnect: {error}, qr} and "messages.upsert" {messages, type}.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import { Readable, Transform } from "node:stream";

import { describeMessage, senderPhone } from "./messages.js";

export const RECONNECT_FIRST_MS = 2000;
export const RECONNECT_MAX_MS = 120_000;
export const MAX_FILE_BYTES = 512 * 1024 * 1024;  // the server's default upload limit
export const REPLY_DELAY_MS = 5000;  // files of one message burst get one reply

// The library's close codes (its DisconnectReason) that need more than a plain reconnect.
const LOGGED_OUT = 401;
const RESTART_REQUIRED = 515;
const CONNECTION_REPLACED = 440;

/** The close reason in words, without message contents or keys. */
export function closeReason(error) {
  if (!error) return "connection closed";
  const code = error.output && error.output.statusCode;
  // The library wraps socket errors; the system's code (ECONNREFUSED, ENOTFOUND) sits in its data.
  const cause = error.code || (error.data && error.data.code) || (error.cause && error.cause.code);
  const words = {
    [LOGGED_OUT]: "logged out from the phone",
    [CONNECTION_REPLACED]: "another WhatsApp Web session took over",
    408: "connection timed out",
    428: "connection closed",
    500: "bad session",
    503: "WhatsApp unavailable",
    [RESTART_REQUIRED]: "restart required",
  };
  if (cause) return `cannot reach WhatsApp (${cause})`;
  if (words[code]) return words[code];
  return (error.message || "connection closed").split("\n")[0].slice(0, 200);
}

function timestampName(date) {
  return date.toISOString().replace(/[-:]/g, "").replace("T", "-").slice(0, 15);
}

// Counts bytes on their way to the file and stops a download that grows past the limit.
function byteLimit(limit) {
  let seen = 0;
  return new Transform({
    transform(chunk, _encoding, done) {
      seen += chunk.length;
      done(seen > limit ? new Error(`larger than ${limit} bytes`) : null, chunk);
    },
  });
}

export class WhatsAppLink {
  constructor({ createSocket, dataDir, notifier, log, qrDataUrl, settings, notices = null, now = Date.now, reconnectFirstMs = RECONNECT_FIRST_MS, replyDelayMs = REPLY_DELAY_MS, maxFileBytes = MAX_FILE_BYTES }) {
    this.createSocket = createSocket;
    this.sessionDir = path.join(dataDir, "whatsapp_session");
    this.mediaDir = path.join(dataDir, "whatsapp_media");
    this.notifier = notifier;
    this.log = log;
    this.qrDataUrl = qrDataUrl;
    this.settings = settings;
    this.notices = notices;  // the orders' chats, for telling customers later
    this.now = now;
    this.reconnectFirstMs = reconnectFirstMs;
    this.replyDelayMs = replyDelayMs;
    this.maxFileBytes = maxFileBytes;
    this.socket = null;
    this.download = null;
    this.generation = 0;
    this.state = "initializing";
    this.since = now();
    this.error = null;
    this.phone = null;
    this.qr = null;
    this.qrUrl = null;
    this.failures = 0;
    this.reconnectTimer = null;
    this.stopped = false;
    this.inFlight = new Set();
    this.arrivals = Promise.resolve(); // the files saved so far, notified in the order they came
    this.replies = new Map();  // chat → {orderId, count, timer}
  }

  async start() {
    fs.mkdirSync(this.mediaDir, { recursive: true, mode: 0o700 });
    this.prepareSessionDir();
    await this.connect();
  }

  prepareSessionDir() {
    fs.mkdirSync(this.sessionDir, { recursive: true, mode: 0o700 });
    fs.chmodSync(this.sessionDir, 0o700);
  }

  sessionExists() {
    return fs.existsSync(path.join(this.sessionDir, "creds.json"));
  }

  setState(state, error = null) {
    if (state !== this.state || error !== this.error) {
      this.log(`State: ${state}${error ? ` (${error})` : ""}`);
      this.since = this.now();
    }
    this.state = state;
    this.error = error;
  }

  status() {
    return {
      connected: this.state === "ready",
      phone: this.state === "ready" ? this.phone : null,
      hasQR: Boolean(this.qr),
      initState: this.state,
      elapsedSec: Math.floor((this.now() - this.since) / 1000),
      error: this.error,
      sessionExists: this.sessionExists(),
      replyToSender: this.settings.get().replyToSender,
    };
  }

  qrStatus() {
    const s = this.status();
    return { qr: this.state === "qr" ? this.qrUrl : null, connected: s.connected, initState: s.initState, elapsedSec: s.elapsedSec, sessionExists: s.sessionExists };
  }

  async connect() {
    if (this.stopped) return;
    const generation = ++this.generation;
    if (this.state !== "reconnecting") this.setState(this.sessionExists() ? "connecting" : "initializing");
    let made;
    try {
      made = await this.createSocket({ sessionDir: this.sessionDir });
    } catch (e) {
      this.scheduleReconnect(generation, `cannot start the WhatsApp link: ${e.message}`);
      return;
    }
    if (generation !== this.generation || this.stopped) {
      made.socket.end(undefined);
      return;
    }
    this.socket = made.socket;
    this.download = made.download;
    const current = () => generation === this.generation && !this.stopped;
    this.socket.ev.on("connection.update", (update) => {
      if (current()) this.onConnectionUpdate(generation, update).catch((e) => this.log(`Connection update failed: ${e.message}`));
    });
    this.socket.ev.on("messages.upsert", (upsert) => {
      if (current()) this.onMessages(upsert);
    });
  }

  async onConnectionUpdate(generation, update) {
    if (update.qr) {
      this.qr = update.qr;
      this.qrUrl = await this.qrDataUrl(update.qr);
      if (generation === this.generation) this.setState("qr");
    }
    if (update.connection === "open") {
      this.failures = 0;
      this.qr = this.qrUrl = null;
      const id = (this.socket.user && this.socket.user.id) || "";
      this.phone = /^(\d+)/.exec(id) ? /^(\d+)/.exec(id)[1] : null;
      this.setState("ready");
    } else if (update.connection === "close") {
      this.qr = this.qrUrl = null;
      const error = update.lastDisconnect && update.lastDisconnect.error;
      const code = error && error.output && error.output.statusCode;
      this.socket = null;
      if (code === LOGGED_OUT) {
        this.log("The account was unlinked: starting a new link");
        this.removeSession();
        this.error = null;
        await this.connect();
      } else if (code === RESTART_REQUIRED) {
        await this.connect();  // the library asks for it once after the code was scanned
      } else {
        this.scheduleReconnect(generation, closeReason(error));
      }
    }
  }

  scheduleReconnect(generation, reason) {
    if (generation !== this.generation || this.stopped) return;
    const delay = Math.min(this.reconnectFirstMs * 2 ** this.failures, RECONNECT_MAX_MS);
    this.failures++;
    this.setState("reconnecting", `${reason}; trying again in ${Math.round(delay / 1000)} s`);
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (generation === this.generation) this.connect();
    }, delay);
  }

  onMessages({ messages, type }) {
    if (type !== "notify" || !Array.isArray(messages)) return;
    for (const message of messages) {
      const taken = this.takeMessage(message);
      // Downloads run side by side; the server hears of the files in the order they arrived, so an
      // order's files keep the sender's order.
      this.arrivals = this.arrivals
        .then(() => taken)
        .then(
          (item) => item && this.notify(item),
          (e) => this.log(`Could not save a file: ${e.message}`),
        );
    }
  }

  notify(item) {
    this.notifier.enqueue(item);
    this.inFlight.delete(item.id);
  }

  async takeMessage(message) {
    const phone = senderPhone(message.key);
    if (!phone) return;
    const what = describeMessage(message);
    if (!what) return;
    if (what.kind === "ignored") {
      this.log(`Ignored ${what.what} from +${phone}`);
      return;
    }
    const id = `${message.key.remoteJid}/${message.key.id}`;
    if (this.notifier.knows(id) || this.inFlight.has(id)) return;
    if (what.size > this.maxFileBytes) {
      this.log(`Refused ${what.filename} from +${phone}: larger than ${this.maxFileBytes} bytes`);
      return;
    }
    // Kept in flight until notified, so a repeat of the message meanwhile is not saved twice.
    this.inFlight.add(id);
    try {
      const file = await this.save(message, what);
      const size = fs.statSync(file).size;
      this.log(`Saved ${what.kind} ${path.basename(file)} (${size} bytes) from +${phone}`);
      return {
        id,
        chat: message.key.remoteJid,
        notification: { phone, filename: what.filename, filepath: file, mimetype: what.mimetype, timestamp: new Date(this.now()).toISOString(), filesize: size },
      };
    } catch (e) {
      this.inFlight.delete(id);
      throw e;
    }
  }

  // A unique name of our own in the media folder; the sender's name only after its safe reduction.
  async save(message, what) {
    const name = `${timestampName(new Date(this.now()))}_${crypto.randomBytes(4).toString("hex")}_${what.filename}`;
    const file = path.join(this.mediaDir, name);
    fs.mkdirSync(this.mediaDir, { recursive: true, mode: 0o700 });
    const source = await this.download(message);
    const input = Buffer.isBuffer(source) || source instanceof Uint8Array ? Readable.from([source]) : source;
    try {
      await pipeline(input, byteLimit(this.maxFileBytes), fs.createWriteStream(file, { flags: "wx", mode: 0o600 }));
    } catch (e) {
      fs.rmSync(file, { force: true });
      throw e;
    }
    return file;
  }

  /** After the server took a file: its order's chat is kept, and one reply per burst of files to the
   * same chat goes out when enabled. */
  noteNotified(item, answer) {
    const orderId = String(answer.body.order_id || "");
    if (this.notices && item.chat) this.notices.remember(orderId, item.chat);
    if (!this.settings.get().replyToSender || !item.chat) return;
    const pending = this.replies.get(item.chat);
    const count = pending && pending.orderId === orderId ? pending.count + 1 : 1;
    if (pending) clearTimeout(pending.timer);
    const timer = setTimeout(() => this.sendReply(item.chat, orderId, count), this.replyDelayMs);
    this.replies.set(item.chat, { orderId, count, timer });
  }

  async sendReply(chat, orderId, count) {
    this.replies.delete(chat);
    if (!this.socket || this.state !== "ready") return;
    const text = `Got ${count} file${count === 1 ? "" : "s"} for order ${orderId.slice(0, 8)}`;
    try {
      await this.socket.sendMessage(chat, { text });
      this.log(`Replied to the sender of order ${orderId.slice(0, 8)}`);
    } catch (e) {
      this.log(`Reply failed: ${closeReason(e)}`);
    }
  }

  removeSession() {
    fs.rmSync(this.sessionDir, { recursive: true, force: true });
    this.prepareSessionDir();
  }

  // Ends the present socket without unlinking; its events are ignored from here on.
  dropSocket() {
    this.generation++;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    this.qr = this.qrUrl = null;
    if (socket) {
      try {
        socket.end(undefined);
      } catch {
        // already closed
      }
    }
  }

  async logout() {
    let message = "Logged out";
    const socket = this.socket;
    if (socket && this.state === "ready") {
      this.generation++;  // the close that the unlinking causes is ours, not a loss to reconnect from
      try {
        await socket.logout();
      } catch (e) {
        message = `Logged out here; WhatsApp was not told (${closeReason(e)})`;
      }
    } else {
      message = "No account was linked; the saved session is removed";
    }
    this.log("Logout requested");
    this.dropSocket();
    this.removeSession();
    this.failures = 0;
    this.setState("initializing");
    this.connect();
    return { success: true, message };
  }

  async clearSession() {
    this.log("Session reset requested");
    this.dropSocket();
    this.removeSession();
    this.failures = 0;
    this.setState("initializing");
    this.connect();
    return { success: true, message: "Session cleared: scan the new QR code" };
  }

  stop() {
    this.stopped = true;
    this.dropSocket();
    for (const { timer } of this.replies.values()) clearTimeout(timer);
    this.replies.clear();
    this.setState("stopped");
  }
}
