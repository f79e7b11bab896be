// Tells a WhatsApp customer that the order is ready, or that it could not be printed, when the server
// asks: one message per order at most, only to the chat whose files made that order, and only while the
// account is linked. A notice that cannot go out now is dropped and logged, never kept for later.
//
// Two journals beside the notifier's, so both survive restarts:
//   DATA_DIR/whatsapp_media/.orders   "<order id>\t<chat>" for each order the server made of a chat's files
//   DATA_DIR/whatsapp_media/.told     the orders whose customer got a notice
import fs from "node:fs";

const JOURNAL_KEEP = 5000;
const MAX_ORDER_ID = 64;
const MAX_TEXT = 200;

// One-to-one chats only: a group or a broadcast list is never told about one person's order.
const PERSONAL_CHAT = /^\d+(?::\d+)?@(s\.whatsapp\.net|c\.us|lid)$/;
const ORDER_ID = /^[A-Za-z0-9_-]+$/;

/** The message for an outcome of the server's notice, or a TypeError naming what is wrong with it. */
export function noticeText(notice) {
  if (notice === null || typeof notice !== "object" || Array.isArray(notice)) throw new TypeError("the notice must be a JSON object");
  const text = (name, required) => {
    const value = notice[name];
    if (value === undefined && !required) return "";
    if (typeof value !== "string") throw new TypeError(`'${name}' must be text`);
    // eslint-disable-next-line no-control-regex
    if (value.length > MAX_TEXT || /[\u0000-\u001f\u007f]/.test(value)) throw new TypeError(`'${name}' must be one line of at most ${MAX_TEXT} characters`);
    return value;
  };
  const order = text("order_id", true);
  if (!ORDER_ID.test(order) || order.length > MAX_ORDER_ID) throw new TypeError("'order_id' must be an order's identifier");
  const outcome = text("outcome", true);
  if (outcome === "completed") {
    const shop = text("shop", true);
    const total = text("total", true);
    if (!shop || !total) throw new TypeError("a completed order's notice needs 'shop' and 'total'");
    return `Your print order ${order} is ready to collect at ${shop}. Total: ${total}.`;
  }
  if (outcome === "failed") return `Your print order ${order} could not be printed. Please ask at the counter.`;
  throw new TypeError("'outcome' must be \"completed\" or \"failed\"");
}

function readLines(file) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

export class CustomerNotices {
  /** ordersPath, toldPath: the journals; log(line). */
  constructor({ ordersPath, toldPath, log }) {
    this.ordersPath = ordersPath;
    this.toldPath = toldPath;
    this.log = log;
    this.chats = new Map();
    for (const line of readLines(ordersPath)) {
      const [order, chat] = line.split("\t");
      if (order && PERSONAL_CHAT.test(chat || "") && !this.chats.has(order)) this.chats.set(order, chat);
    }
    this.told = new Set(readLines(toldPath));
  }

  /** The server made (or grew) order of chat's file. The first chat of an order stays its customer. */
  remember(order, chat) {
    if (!order || !ORDER_ID.test(order) || this.chats.has(order)) return;
    if (!PERSONAL_CHAT.test(chat || "")) return;
    this.chats.set(order, chat);
    this.append(this.ordersPath, `${order}\t${chat}`);
    if (this.chats.size > JOURNAL_KEEP * 2) {
      this.chats = new Map([...this.chats].slice(-JOURNAL_KEEP));
      this.rewrite(this.ordersPath, [...this.chats].map(([o, c]) => `${o}\t${c}`));
    }
  }

  /**
   * Sends the notice's message through link (its socket while it is ready). Resolves to {sent: true} or
   * {sent: false, reason}; throws the TypeError of a malformed notice.
   */
  async tell(notice, link) {
    const text = noticeText(notice);
    const order = notice.order_id;
    const refuse = (reason) => {
      this.log(`No notice for order ${order}: ${reason}`);
      return { sent: false, reason };
    };
    if (this.told.has(order)) return refuse("its customer was told already");
    const chat = this.chats.get(order);
    if (!chat) return refuse("no WhatsApp chat sent this order");
    const socket = link.socket;
    if (!socket || link.state !== "ready") return refuse("WhatsApp is not linked now; the notice is dropped");
    // Recorded before it goes out: a notice whose sending fails halfway is never sent a second time.
    this.told.add(order);
    this.append(this.toldPath, order);
    if (this.told.size > JOURNAL_KEEP * 2) {
      this.told = new Set([...this.told].slice(-JOURNAL_KEEP));
      this.rewrite(this.toldPath, [...this.told]);
    }
    try {
      await socket.sendMessage(chat, { text });
    } catch (e) {
      return refuse(`sending failed (${(e && e.message ? e.message : String(e)).split("\n")[0].slice(0, 200)})`);
    }
    this.log(`Told the customer of order ${order}: ${notice.outcome === "completed" ? "ready to collect" : "could not be printed"}`);
    return { sent: true };
  }

  append(file, line) {
    try {
      fs.appendFileSync(file, line + "\n", { mode: 0o600 });
    } catch (e) {
      this.log(`Cannot write the journal ${file}: ${e.code || e.message}`);
    }
  }

  rewrite(file, lines) {
    try {
      const tmp = file + ".tmp";
      fs.writeFileSync(tmp, lines.join("\n") + "\n", { mode: 0o600 });
      fs.renameSync(tmp, file);
    } catch (e) {
      this.log(`Cannot write the journal ${file}: ${e.code || e.message}`);
    }
  }
}
