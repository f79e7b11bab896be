// Tells the server about saved files, one at a time and in the order they arrived, on
// POST http://127.0.0.1:$FLASK_PORT/api/whatsapp/receive. A notification that gets no usable answer (the
// server is down or still starting, or answers with its set-up redirect) is tried again with back-off; an
// answer from the intake itself, success or refusal, ends it. Notified files are recorded in a journal, so a
// file is never notified twice, also across restarts.
import fs from "node:fs";
import http from "node:http";

export const RETRY_FIRST_MS = 1000;
export const RETRY_MAX_MS = 60_000;
const REQUEST_TIMEOUT_MS = 60_000;  // an image is converted to PDF before the server answers
const MAX_QUEUED = 1000;
const JOURNAL_KEEP = 5000;

/** One POST of the notification; resolves to {status, body} (body parsed when JSON) or rejects. */
export function postNotification(port, notification, timeoutMs = REQUEST_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(notification);
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/api/whatsapp/receive",
        method: "POST",
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
        timeout: timeoutMs,
      },
      (res) => {
        const chunks = [];
        res.on("data", (d) => chunks.push(d));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          let parsed = null;
          try {
            parsed = JSON.parse(text);
          } catch {
            parsed = null;
          }
          resolve({ status: res.statusCode, body: parsed });
        });
        res.on("error", reject);
      },
    );
    req.on("timeout", () => req.destroy(new Error("no answer within " + timeoutMs / 1000 + " s")));
    req.on("error", reject);
    req.end(body);
  });
}

/** The intake answered (JSON, not a redirect or a server failure): no point in sending it again. */
export function isFinalAnswer(answer) {
  return answer.body !== null && typeof answer.body === "object" && answer.status < 500 && !(answer.status >= 300 && answer.status < 400);
}

export class Notifier {
  /**
   * post(notification) → Promise<{status, body}>; journalPath: file of notified ids; log(line);
   * onNotified(item, answer) after each accepted file; sleep(ms) is a seam for tests.
   */
  constructor({ post, journalPath, log, onNotified = () => {}, sleep, retryFirstMs = RETRY_FIRST_MS, retryMaxMs = RETRY_MAX_MS }) {
    this.post = post;
    this.journalPath = journalPath;
    this.log = log;
    this.onNotified = onNotified;
    this.retryFirstMs = retryFirstMs;
    this.retryMaxMs = retryMaxMs;
    this.queue = [];
    this.running = false;
    this.stopped = false;
    this.wake = null;
    this.sleep = sleep || ((ms) => new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.wake = () => { clearTimeout(timer); resolve(); };
    }));
    this.done = new Set(readJournal(journalPath));
    this.idle = Promise.resolve();
  }

  /** The file of that id was notified already (now or in an earlier run), or is waiting for its turn. */
  knows(id) {
    return this.done.has(id) || this.queue.some((item) => item.id === id);
  }

  /** Queues {id, notification}; ignored when that id is known. */
  enqueue(item) {
    if (this.stopped || this.knows(item.id)) return false;
    if (this.queue.length >= MAX_QUEUED) {
      this.log(`Notification queue full: ${item.notification.filename} is kept on disk but not notified`);
      return false;
    }
    this.queue.push(item);
    if (!this.running) this.idle = this.run();
    return true;
  }

  stop() {
    this.stopped = true;
    if (this.wake) this.wake();
  }

  async run() {
    this.running = true;
    try {
      while (this.queue.length > 0 && !this.stopped) {
        await this.deliver(this.queue[0]);
        this.queue.shift();
      }
    } finally {
      this.running = false;
    }
  }

  async deliver(item) {
    const name = item.notification.filename;
    for (let attempt = 1, delay = this.retryFirstMs; !this.stopped; attempt++, delay = Math.min(delay * 2, this.retryMaxMs)) {
      let problem;
      try {
        const answer = await this.post(item.notification);
        if (isFinalAnswer(answer)) {
          this.record(item.id);
          if (answer.status === 200 && answer.body.success) {
            this.log(`Notified ${name}: order ${answer.body.order_id}${answer.body.grouped ? " (added)" : " (new)"}`);
            await this.onNotified(item, answer);
          } else {
            this.log(`Server refused ${name}: HTTP ${answer.status} ${String(answer.body.error || "")}`);
          }
          return;
        }
        problem = `HTTP ${answer.status}`;
      } catch (e) {
        problem = e.message;
      }
      this.log(`Notification of ${name} failed (${problem}); attempt ${attempt}, next in ${Math.round(delay / 1000)} s`);
      await this.sleep(delay);
    }
  }

  record(id) {
    this.done.add(id);
    try {
      fs.appendFileSync(this.journalPath, id + "\n", { mode: 0o600 });
      if (this.done.size > JOURNAL_KEEP * 2) this.compact();
    } catch (e) {
      this.log(`Cannot write the notification journal: ${e.code || e.message}`);
    }
  }

  // Keeps the newest ids only, so the journal stays small; WhatsApp redelivers recent messages only.
  compact() {
    const kept = [...this.done].slice(-JOURNAL_KEEP);
    this.done = new Set(kept);
    const tmp = this.journalPath + ".tmp";
    fs.writeFileSync(tmp, kept.join("\n") + "\n", { mode: 0o600 });
    fs.renameSync(tmp, this.journalPath);
  }
}

function readJournal(file) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}
