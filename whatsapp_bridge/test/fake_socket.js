// A fake of the library's socket for tests: it emits the library's own event shapes and records what the
// bridge asked of it. Unit tests drive it directly; as WA_BRIDGE_SOCKET_MODULE it serves whole-system tests,
// linking at once as WA_FAKE_PHONE, delivering each message file dropped into WA_FAKE_INBOX and writing
// what the bridge sends to WA_FAKE_INBOX/sent.jsonl.
import { EventEmitter } from "node:events";
import fs from "node:fs";
import path from "node:path";

/** An error as the library reports a closed connection (a Boom with output.statusCode). */
export function closeError(statusCode, message = "Connection Failure", data = undefined) {
  const error = new Error(message);
  error.isBoom = true;
  error.output = { statusCode, payload: { statusCode, message } };
  error.data = data;
  return error;
}

export class FakeSocket {
  constructor(sessionDir) {
    this.sessionDir = sessionDir;
    this.ev = new EventEmitter();
    this.user = undefined;
    this.sent = [];
    this.ended = false;
    this.loggedOut = false;
  }

  showQr(text) {
    this.ev.emit("connection.update", { qr: text });
  }

  open(phone) {
    this.user = { id: `${phone}:12@s.whatsapp.net`, name: "Shop" };
    fs.writeFileSync(path.join(this.sessionDir, "creds.json"), "{}");
    this.ev.emit("connection.update", { connection: "open" });
  }

  close(statusCode, message, data) {
    this.ev.emit("connection.update", { connection: "close", lastDisconnect: { error: closeError(statusCode, message, data), date: new Date() } });
  }

  deliver(messages, type = "notify") {
    this.ev.emit("messages.upsert", { messages, type });
  }

  async logout() {
    this.loggedOut = true;
    this.close(401, "Intentional Logout");
  }

  end() {
    this.ended = true;
  }

  async sendMessage(jid, content) {
    this.sent.push({ jid, content });
    return { key: { id: "sent-" + this.sent.length } };
  }
}

/** createSocket for WhatsAppLink that keeps every socket it made; media(id) gives a message's content. */
export function fakeSocketMaker(media = new Map()) {
  const made = [];
  const createSocket = async ({ sessionDir }) => {
    const socket = new FakeSocket(sessionDir);
    made.push(socket);
    return {
      socket,
      download: async (message) => {
        const content = media.get(message.key.id);
        if (content === undefined) throw new Error("no media for " + message.key.id);
        return content;
      },
    };
  };
  return { createSocket, made, media };
}

// For whole-system tests: {message, content_base64} files in WA_FAKE_INBOX become received messages.
export async function createSocket({ sessionDir }) {
  const inbox = process.env.WA_FAKE_INBOX;
  const media = new Map();
  const { createSocket: make } = fakeSocketMaker(media);
  const made = await make({ sessionDir });
  setTimeout(() => made.socket.open(process.env.WA_FAKE_PHONE || "4470000"), 100);
  const timer = setInterval(() => {
    for (const name of fs.readdirSync(inbox).filter((n) => n.endsWith(".json")).sort()) {
      const file = path.join(inbox, name);
      const { message, content_base64: content } = JSON.parse(fs.readFileSync(file, "utf8"));
      fs.rmSync(file);
      media.set(message.key.id, Buffer.from(content, "base64"));
      made.socket.deliver([message]);
    }
  }, 100);
  made.socket.sendMessage = async (jid, content) => {
    fs.appendFileSync(path.join(inbox, "sent.jsonl"), JSON.stringify({ jid, content }) + "\n");
    return { key: { id: "sent" } };
  };
  const end = made.socket.end.bind(made.socket);
  made.socket.end = () => {
    clearInterval(timer);
    end();
  };
  return made;
}
