// The bridge driven through its socket seam by a fake socket that emits the library's event shapes, with a
// fake intake on loopback in place of the server.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { CustomerNotices } from "../lib/customer_notices.js";
import { bridgeRoutes, createHttpApi } from "../lib/http_api.js";
import { WhatsAppLink } from "../lib/link.js";
import { describeMessage, senderPhone } from "../lib/messages.js";
import { Notifier, postNotification } from "../lib/notifier.js";
import { Settings } from "../lib/settings.js";
import { fakeSocketMaker } from "./fake_socket.js";

const PDF = Buffer.from("%PDF-1.4\n% a document\n%%EOF\n");
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "wa-bridge-test-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function until(predicate, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The server's intake: answers from a list of [status, body] (the last one repeats), records every body.
async function fakeIntake(t, answers = [[200, null]]) {
  const received = [];
  let order = 0;
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, type: req.headers["content-type"], body: JSON.parse(body) });
      const [status, answer] = answers[Math.min(received.length - 1, answers.length - 1)];
      if (status === 302) {
        res.writeHead(302, { Location: "/admin/setup", "Content-Type": "text/html" }).end("<a>Redirecting</a>");
        return;
      }
      const value = answer || { success: true, order_id: "ab12cd34-0000-4000-8000-00000000000" + (order++ === 0 ? "1" : "1"), grouped: order > 1 };
      res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => server.close());
  return { port: server.address().port, received };
}

// A bridge over a fake socket, in a fresh data folder.
async function bridgeWith(t, { intake, dataDir = tempDir(t), reply = false, retryFirstMs = 5 } = {}) {
  const lines = [];
  const log = (line) => lines.push(line);
  const fake = fakeSocketMaker();
  const settings = new Settings(path.join(dataDir, "whatsapp_bridge_settings.json"), log);
  if (reply) settings.update({ replyToSender: true });
  const media = path.join(dataDir, "whatsapp_media");
  const notices = new CustomerNotices({ ordersPath: path.join(media, ".orders"), toldPath: path.join(media, ".told"), log });
  let link;
  const notifier = new Notifier({
    post: (n) => postNotification(intake.port, n, 2000),
    journalPath: path.join(dataDir, "whatsapp_media", ".notified"),
    log,
    retryFirstMs,
    onNotified: (item, answer) => link.noteNotified(item, answer),
  });
  link = new WhatsAppLink({
    createSocket: fake.createSocket,
    dataDir,
    notifier,
    log,
    settings,
    notices,
    qrDataUrl: async (text) => "data:image/png;base64," + Buffer.from(text).toString("base64"),
    reconnectFirstMs: 20,
    replyDelayMs: 50,
  });
  t.after(() => {
    notifier.stop();
    link.stop();
  });
  await link.start();
  return { link, notifier, notices, fake, lines, dataDir, settings, socket: () => fake.made.at(-1) };
}

let nextId = 0;
function fileMessage(phone, content, media, fake) {
  const id = "3EB0" + String(++nextId).padStart(8, "0");
  fake.media.set(id, media);
  return { key: { remoteJid: `${phone}@s.whatsapp.net`, fromMe: false, id }, messageTimestamp: 1760000000, message: content };
}

test("what a message holds for the shop", () => {
  const cases = [
    [{ documentMessage: { fileName: "Menu.pdf", mimetype: "application/pdf", fileLength: 12 } }, { kind: "document", filename: "Menu.pdf", mimetype: "application/pdf", size: 12 }],
    [{ imageMessage: { mimetype: "image/jpeg", caption: "print this" } }, { kind: "image", filename: "photo.jpg", mimetype: "image/jpeg", size: 0 }],
    [{ imageMessage: { mimetype: "image/png", fileLength: { toNumber: () => 7 } } }, { kind: "image", filename: "photo.png", mimetype: "image/png", size: 7 }],
    // An image sent as a document stays a document; its extension and type tell the server it is an image.
    [{ documentMessage: { fileName: "IMG_2041.JPG", mimetype: "image/jpeg" } }, { kind: "document", filename: "IMG_2041.JPG", mimetype: "image/jpeg", size: 0 }],
    [{ documentWithCaptionMessage: { message: { documentMessage: { fileName: "cv.docx", mimetype: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" } } } },
      { kind: "document", filename: "cv.docx", mimetype: "application/vnd.openxmlformats-officedocument.wordprocessingml.document", size: 0 }],
    [{ ephemeralMessage: { message: { documentMessage: { fileName: "../../con.pdf", mimetype: "application/pdf" } } } }, { kind: "document", filename: "con_file.pdf", mimetype: "application/pdf", size: 0 }],
    [{ documentMessage: { fileName: "", mimetype: "application/pdf" } }, { kind: "document", filename: "document.pdf", mimetype: "application/pdf", size: 0 }],
    [{ documentMessage: { fileName: "फोटो", mimetype: "application/octet-stream" } }, { kind: "document", filename: "document", mimetype: "application/octet-stream", size: 0 }],
    [{ audioMessage: { ptt: true, mimetype: "audio/ogg; codecs=opus" } }, { kind: "ignored", what: "an audio message" }],
    [{ videoMessage: { mimetype: "video/mp4" } }, { kind: "ignored", what: "a video" }],
    [{ conversation: "hello" }, null],
    [{ extendedTextMessage: { text: "hello" } }, null],
  ];
  for (const [content, want] of cases) assert.deepEqual(describeMessage({ message: content }), want, JSON.stringify(content));
});

test("the sender's number of a one-to-one chat", () => {
  const cases = [
    [{ remoteJid: "4479001@s.whatsapp.net" }, "4479001"],
    [{ remoteJid: "4479001:3@s.whatsapp.net" }, "4479001"],
    [{ remoteJid: "201122334455667@lid", remoteJidAlt: "4479001@s.whatsapp.net" }, "4479001"],
    [{ remoteJid: "201122334455667@lid", senderPn: "4479002@s.whatsapp.net" }, "4479002"],
    [{ remoteJid: "201122334455667@lid" }, "201122334455667"],
    [{ remoteJid: "4479001@s.whatsapp.net", fromMe: true }, null],  // the shop's own messages
    [{ remoteJid: "1203630@g.us", participant: "4479001@s.whatsapp.net" }, null],  // groups
    [{ remoteJid: "status@broadcast" }, null],
    [{ remoteJid: "../../etc@s.whatsapp.net" }, null],
  ];
  for (const [key, want] of cases) assert.equal(senderPhone(key), want, JSON.stringify(key));
});

test("documents and images are saved under unique safe names and notified; other media are not", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  b.socket().open("4470000");
  const f = b.fake;
  b.socket().deliver([
    fileMessage("4479001", { documentMessage: { fileName: "Menu.pdf", mimetype: "application/pdf", fileLength: PDF.length } }, PDF, f),
    fileMessage("4479001", { imageMessage: { mimetype: "image/jpeg" } }, JPEG, f),
    fileMessage("4479001", { documentMessage: { fileName: "IMG_2041.JPG", mimetype: "image/jpeg" } }, JPEG, f),
    fileMessage("4479001", { audioMessage: { ptt: true, mimetype: "audio/ogg; codecs=opus" } }, Buffer.from("voice"), f),
    fileMessage("4479002", { documentMessage: { fileName: "../../CON.pdf", mimetype: "application/pdf" } }, PDF, f),
    fileMessage("4479002", { documentMessage: { fileName: "../../CON.pdf", mimetype: "application/pdf" } }, PDF, f),
  ]);
  await until(() => intake.received.length === 5 && b.notifier.queue.length === 0, "five notifications");
  const mediaDir = path.join(b.dataDir, "whatsapp_media");
  const sent = intake.received.map((r) => r.body).sort((x, y) => (x.phone + x.filename).localeCompare(y.phone + y.filename));
  assert.deepEqual(sent.map((n) => [n.phone, n.filename, n.mimetype]), [
    ["4479001", "IMG_2041.JPG", "image/jpeg"],
    ["4479001", "Menu.pdf", "application/pdf"],
    ["4479001", "photo.jpg", "image/jpeg"],
    ["4479002", "CON_file.pdf", "application/pdf"],
    ["4479002", "CON_file.pdf", "application/pdf"],
  ]);
  for (const n of sent) {
    assert.equal(path.dirname(n.filepath), mediaDir);
    assert.ok(path.basename(n.filepath).endsWith("_" + n.filename), n.filepath);
    assert.deepEqual(fs.readFileSync(n.filepath), n.filename === "Menu.pdf" || n.filename === "CON_file.pdf" ? PDF : JPEG);
    assert.equal(n.filesize, fs.statSync(n.filepath).size);
    assert.ok(!Number.isNaN(Date.parse(n.timestamp)));
    assert.equal((fs.statSync(n.filepath).mode & 0o077), 0, "files are for the bridge's user only");
  }
  assert.equal(new Set(sent.map((n) => n.filepath)).size, 5, "two files of the same name get two names");
  assert.ok(intake.received.every((r) => r.method === "POST" && r.url === "/api/whatsapp/receive" && r.type === "application/json"));
  assert.deepEqual(fs.readdirSync(mediaDir).filter((n) => !n.startsWith(".")).length, 5, "the voice note is not saved");
  assert.ok(b.lines.some((l) => l === "Ignored an audio message from +4479001"));
  assert.equal(fs.statSync(path.join(b.dataDir, "whatsapp_session")).mode & 0o777, 0o700);
});

test("files are notified in the order they came, whichever download ends first", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  b.socket().open("4470000");
  const download = b.link.download;
  b.link.download = async (message) => {
    if (message.message.documentMessage) await new Promise((r) => setTimeout(r, 300)); // the first is slow
    return download(message);
  };
  b.socket().deliver([
    fileMessage("4479001", { documentMessage: { fileName: "Menu.pdf", mimetype: "application/pdf" } }, PDF, b.fake),
    fileMessage("4479001", { imageMessage: { mimetype: "image/jpeg" } }, JPEG, b.fake),
  ]);
  await until(() => intake.received.length === 2 && b.notifier.queue.length === 0, "two notifications");
  assert.deepEqual(intake.received.map((r) => r.body.filename), ["Menu.pdf", "photo.jpg"]);
});

test("a notification that fails is tried again until the intake answers, and is never sent twice", async (t) => {
  // The server is starting (no answer), then set up is not done (redirect), then a failure page, then the intake.
  const intake = await fakeIntake(t, [[302], [302], [503, null], [200, { success: true, order_id: "ab12cd34-ffff", grouped: false }]]);
  const dataDir = tempDir(t);
  const b = await bridgeWith(t, { intake, dataDir });
  b.socket().open("4470000");
  const message = fileMessage("4479003", { documentMessage: { fileName: "a.pdf", mimetype: "application/pdf" } }, PDF, b.fake);
  b.socket().deliver([message]);
  await until(() => b.lines.some((l) => l.startsWith("Notified a.pdf: order ab12cd34-ffff")), "the accepted notification");
  assert.equal(intake.received.length, 4);
  assert.equal(new Set(intake.received.map((r) => JSON.stringify(r.body))).size, 1, "the same notification each time");
  assert.equal(b.lines.filter((l) => l.startsWith("Notification of a.pdf failed")).length, 3);

  // WhatsApp delivers the message again, now and after a restart of the bridge: nothing more is saved or sent.
  b.socket().deliver([message]);
  b.link.stop();
  b.notifier.stop();
  const again = await bridgeWith(t, { intake, dataDir });
  again.socket().open("4470000");
  again.socket().deliver([message]);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(intake.received.length, 4);
  assert.equal(fs.readdirSync(path.join(dataDir, "whatsapp_media")).filter((n) => n.endsWith("_a.pdf")).length, 1);
});

test("a refusal by the intake ends the notification", async (t) => {
  const intake = await fakeIntake(t, [[400, { error: "File not found on disk" }]]);
  const b = await bridgeWith(t, { intake });
  b.socket().open("4470000");
  b.socket().deliver([fileMessage("4479004", { documentMessage: { fileName: "b.pdf", mimetype: "application/pdf" } }, PDF, b.fake)]);
  await until(() => b.lines.includes("Server refused b.pdf: HTTP 400 File not found on disk"), "the refusal");
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(intake.received.length, 1);
});

test("a lost connection is reconnected with back-off and says so in the status", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  assert.equal(b.link.status().initState, "initializing");
  b.socket().showQr("2@linking-code");
  await until(() => b.link.status().initState === "qr", "the QR state");
  assert.equal(b.link.qrStatus().qr, "data:image/png;base64," + Buffer.from("2@linking-code").toString("base64"));
  b.socket().open("4479999");
  assert.deepEqual([b.link.status().connected, b.link.status().phone, b.link.qrStatus().qr], [true, "4479999", null]);

  b.socket().close(408, "WebSocket Error (getaddrinfo ENOTFOUND web.whatsapp.com)", { code: "ENOTFOUND" });
  const status = b.link.status();
  assert.deepEqual([status.connected, status.phone, status.initState], [false, null, "reconnecting"]);
  assert.match(status.error, /^cannot reach WhatsApp \(ENOTFOUND\); trying again in \d+ s$/);
  await until(() => b.fake.made.length === 2, "the second socket");
  b.socket().close(428);
  await until(() => b.fake.made.length === 3, "the third socket");
  b.socket().open("4479999");
  assert.equal(b.link.status().initState, "ready");
  assert.equal(b.link.status().error, null);
  assert.equal(b.link.failures, 0, "the back-off starts afresh after a success");
  assert.ok(b.fake.made.slice(0, 2).every((s) => !s.loggedOut));
});

test("unlinked from the phone, the bridge drops the saved login and starts linking afresh", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  b.socket().open("4479999");
  assert.equal(b.link.status().sessionExists, true);
  b.socket().close(401, "Connection Failure");
  await until(() => b.fake.made.length === 2, "a fresh socket");
  assert.equal(b.link.status().sessionExists, false);
  assert.equal(b.link.status().initState, "initializing");
});

const SECRET = crypto.randomBytes(32).toString("hex");

async function listeningApi(t, b) {
  const server = createHttpApi(bridgeRoutes(b.link, b.settings, b.notices), b.lines.push.bind(b.lines), SECRET);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => server.close());
  return server.address().port;
}

async function api(t, b) {
  const port = await listeningApi(t, b);
  return async (method, route, body) => {
    const r = await fetch(`http://127.0.0.1:${port}${route}`, { method, body, headers: { Authorization: `Bearer ${SECRET}` } });
    return [r.status, r.headers.get("content-type"), await r.json()];
  };
}

// One request with exactly these headers (Host too, or none at all): [status, body].
function rawRequest(port, method, route, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: route, headers, setHost: false }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve([res.statusCode, text ? JSON.parse(text) : null]));
    });
    req.on("error", reject);
    req.end(body);
  });
}

test("the HTTP API answers only the holder of the secret, never a web page", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  const port = await listeningApi(t, b);
  b.socket().open("4479999");
  const linked = b.socket();
  const host = `127.0.0.1:${port}`;
  const bearer = `Bearer ${SECRET}`;
  const cases = [
    [{ host }, 401],
    [{ host, authorization: "Bearer " + SECRET.slice(1) }, 401],
    [{ host, authorization: bearer + "0" }, 401],
    [{ host, authorization: SECRET }, 401],
    // What a page of another port sends, even with mode "no-cors".
    [{ host, authorization: bearer, origin: "http://127.0.0.1:5999" }, 403],
    [{ host, authorization: bearer, origin: "null" }, 403],
    // A rebound DNS name, a missing port, no Host at all.
    [{ host: `shop.example:${port}`, authorization: bearer }, 403],
    [{ host: "127.0.0.1", authorization: bearer }, 403],
    [{ authorization: bearer }, 400],  // Node.js itself refuses HTTP/1.1 without Host, with no body
  ];
  for (const [route, body] of [["/clear-session", ""], ["/logout", ""], ["/settings", '{"replyToSender": true}'], ["/status", undefined]]) {
    for (const [headers, want] of cases) {
      const method = body === undefined ? "GET" : "POST";
      const [status, answer] = await rawRequest(port, method, route, headers, body);
      assert.equal(status, want, `${route} ${JSON.stringify(headers)}`);
      if (want !== 400) assert.equal(typeof answer.error, "string");
    }
  }
  assert.deepEqual([linked.loggedOut, linked.ended, b.fake.made.length], [false, false, 1], "the link is untouched");
  assert.deepEqual(b.settings.get(), { replyToSender: false });

  for (const name of ["127.0.0.1", "localhost"]) {
    const [status, answer] = await rawRequest(port, "GET", "/status", { host: `${name}:${port}`, authorization: bearer });
    assert.deepEqual([status, answer.connected], [200, true], name);
  }
  for (const secret of [undefined, "", "x".repeat(31)])
    assert.throws(() => createHttpApi({}, () => {}, secret), TypeError);
});

test("the HTTP API answers JSON, also to bad requests", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  const call = await api(t, b);
  b.socket().open("4479999");
  const [status, type, body] = await call("GET", "/status");
  assert.equal(status, 200);
  assert.equal(type, "application/json");
  assert.deepEqual({ ...body, elapsedSec: 0 }, { connected: true, phone: "4479999", hasQR: false, initState: "ready", elapsedSec: 0, error: null, sessionExists: true, replyToSender: false });

  const cases = [
    ["GET", "/qr", undefined, 200, { qr: null, connected: true, initState: "ready", sessionExists: true }],
    ["POST", "/settings", "{not json", 400, { error: /^the body is not JSON/ }],
    ["POST", "/settings", "", 400, { error: "a JSON body is required" }],
    ["POST", "/settings", '{"replyToSender": "yes"}', 400, { error: "'replyToSender' must be boolean" }],
    ["POST", "/settings", '{"colour": true}', 400, { error: "unknown setting 'colour'" }],
    ["POST", "/settings", "[true]", 400, { error: "settings must be a JSON object" }],
    ["POST", "/settings", '{"replyToSender": true}', 200, { success: true, settings: { replyToSender: true } }],
    ["GET", "/settings", undefined, 200, { replyToSender: true }],
    ["POST", "/logout", "{oops", 400, { error: /^the body is not JSON/ }],
    ["POST", "/status", undefined, 405, { error: "POST is not allowed on /status" }],
    ["GET", "/nothing", undefined, 404, { error: "no such endpoint: /nothing" }],
    ["POST", "/settings", "x".repeat(20000), 413, { error: "body larger than 16384 bytes" }],
  ];
  for (const [method, route, sent, wantStatus, want] of cases) {
    const [gotStatus, gotType, got] = await call(method, route, sent);
    assert.equal(gotStatus, wantStatus, `${method} ${route}`);
    assert.equal(gotType, "application/json");
    for (const [key, value] of Object.entries(want))
      if (value instanceof RegExp) assert.match(got[key], value);
      else assert.deepEqual(got[key], value, `${method} ${route} ${key}`);
  }
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(b.dataDir, "whatsapp_bridge_settings.json"), "utf8")), { replyToSender: true });
});

test("logout unlinks the account and clear-session drops the login; both take no body or an empty object", async (t) => {
  const intake = await fakeIntake(t);
  const b = await bridgeWith(t, { intake });
  const call = await api(t, b);
  for (const [route, body, want] of [["/logout", undefined, "Logged out"], ["/clear-session", "{}", "Session cleared: scan the new QR code"]]) {
    const before = b.fake.made.length;
    b.socket().open("4479999");
    const linked = b.socket();
    assert.deepEqual(await call("POST", route, body), [200, "application/json", { success: true, message: want }]);
    assert.equal(linked.loggedOut, route === "/logout");
    assert.ok(linked.ended);
    assert.equal(b.fake.made.length, before + 1, "one new socket, waiting to be linked");
    assert.equal(b.link.status().sessionExists, false);
    assert.equal(b.link.status().initState, "initializing");
    b.socket().showQr("2@fresh");
    await until(() => b.link.status().initState === "qr", "a new QR code");
  }
});

test("with the setting on, the sender gets one reply per burst of files", async (t) => {
  const intake = await fakeIntake(t, [[200, { success: true, order_id: "ab12cd34-5678-4000-8000-000000000001", grouped: false }], [200, { success: true, order_id: "ab12cd34-5678-4000-8000-000000000001", grouped: true }]]);
  const b = await bridgeWith(t, { intake, reply: true });
  b.socket().open("4470000");
  b.socket().deliver([
    fileMessage("4479005", { documentMessage: { fileName: "a.pdf", mimetype: "application/pdf" } }, PDF, b.fake),
    fileMessage("4479005", { imageMessage: { mimetype: "image/jpeg" } }, JPEG, b.fake),
  ]);
  await until(() => b.socket().sent.length === 1, "the reply");
  await new Promise((r) => setTimeout(r, 150));
  assert.deepEqual(b.socket().sent, [{ jid: "4479005@s.whatsapp.net", content: { text: "Got 2 files for order ab12cd34" } }]);

  b.settings.update({ replyToSender: false });
  b.socket().deliver([fileMessage("4479005", { documentMessage: { fileName: "c.pdf", mimetype: "application/pdf" } }, PDF, b.fake)]);
  await until(() => intake.received.length === 3, "the third notification");
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(b.socket().sent.length, 1, "no reply with the setting off");
});

// Orders the fake intake makes: each sender's file starts an order of its own, named in the list.
function ordersOf(...ids) {
  return ids.map((id) => [200, { success: true, order_id: id, grouped: false }]);
}

async function sendFiles(b, intake, phones) {
  b.socket().deliver(phones.map((p) => fileMessage(p, { documentMessage: { fileName: "a.pdf", mimetype: "application/pdf" } }, PDF, b.fake)));
  await until(() => intake.received.length === phones.length && b.notifier.queue.length === 0, "the notifications");
}

const READY = (order) => JSON.stringify({ order_id: order, outcome: "completed", shop: "Print Hub", total: "\u20b912.5" });
const FAILED = (order) => JSON.stringify({ order_id: order, outcome: "failed" });

test("the customer of an order is told once, in the shop's words, also across restarts", async (t) => {
  const intake = await fakeIntake(t, ordersOf("ab12cd34", "ef56ab78", "0a0b0c0d"));
  const dataDir = tempDir(t);
  const b = await bridgeWith(t, { intake, dataDir });
  const call = await api(t, b);
  b.socket().open("4470000");
  await sendFiles(b, intake, ["4479001", "4479002", "4479003"]);

  assert.deepEqual(await call("POST", "/notify-customer", READY("ab12cd34")), [200, "application/json", { sent: true }]);
  // A second notice of the same order, of either outcome, and two at once of another: one message each order.
  const again = await Promise.all([call("POST", "/notify-customer", READY("ab12cd34")), call("POST", "/notify-customer", FAILED("ab12cd34"))]);
  assert.deepEqual(again.map(([status, , body]) => [status, body.sent]), [[200, false], [200, false]]);
  const both = await Promise.all([0, 1].map(() => b.notices.tell(JSON.parse(FAILED("ef56ab78")), b.link)));
  assert.deepEqual(both.map((r) => r.sent), [true, false]);
  assert.deepEqual(b.socket().sent, [
    { jid: "4479001@s.whatsapp.net", content: { text: "Your print order ab12cd34 is ready to collect at Print Hub. Total: \u20b912.5." } },
    { jid: "4479002@s.whatsapp.net", content: { text: "Your print order ef56ab78 could not be printed. Please ask at the counter." } },
  ]);
  assert.ok(b.lines.includes("No notice for order ab12cd34: its customer was told already"));

  // After a restart the bridge still knows who was told, and whose chat each order is.
  b.link.stop();
  b.notifier.stop();
  const restarted = await bridgeWith(t, { intake, dataDir });
  const callAgain = await api(t, restarted);
  restarted.socket().open("4470000");
  for (const order of ["ab12cd34", "ef56ab78"]) assert.equal((await callAgain("POST", "/notify-customer", READY(order)))[2].sent, false, order);
  assert.deepEqual((await callAgain("POST", "/notify-customer", READY("0a0b0c0d")))[2], { sent: true });
  assert.deepEqual(restarted.socket().sent.map((m) => m.jid), ["4479003@s.whatsapp.net"]);
});

test("nobody is told of an order no chat sent, from a group, or while the account is not linked", async (t) => {
  const intake = await fakeIntake(t, ordersOf("11111111", "22222222"));
  const b = await bridgeWith(t, { intake });
  const call = await api(t, b);
  b.socket().open("4470000");
  await sendFiles(b, intake, ["4479001"]);
  // A group's message that names its sender: the server makes an order of it, but the group is not the customer.
  b.fake.media.set("3EB0GROUP1", PDF);
  b.socket().deliver([{ key: { remoteJid: "1203630@g.us", senderPn: "4479009@s.whatsapp.net", fromMe: false, id: "3EB0GROUP1" },
    message: { documentMessage: { fileName: "g.pdf", mimetype: "application/pdf" } } }]);
  await until(() => intake.received.length === 2 && b.notifier.queue.length === 0, "the group's notification");

  const cases = [
    ["an order of another channel", "9abcdef0", "no WhatsApp chat sent this order"],
    ["a group's order", "22222222", "no WhatsApp chat sent this order"],
  ];
  for (const [what, order, reason] of cases)
    assert.deepEqual((await call("POST", "/notify-customer", READY(order)))[2], { sent: false, reason }, what);

  // Offline from WhatsApp: dropped now, and nothing goes out once the link is back.
  b.socket().close(408);
  assert.deepEqual((await call("POST", "/notify-customer", READY("11111111")))[2],
    { sent: false, reason: "WhatsApp is not linked now; the notice is dropped" });
  await until(() => b.fake.made.length === 2, "the reconnection");
  b.socket().open("4470000");
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(b.fake.made.map((s) => s.sent.length), [0, 0]);
  // The order was not told, so a later notice of it (the job printed after all) still reaches its customer.
  assert.deepEqual((await call("POST", "/notify-customer", FAILED("11111111")))[2], { sent: true });
  assert.deepEqual(b.socket().sent.map((m) => m.jid), ["4479001@s.whatsapp.net"]);
});

test("a malformed notice is refused and sends nothing", async (t) => {
  const intake = await fakeIntake(t, ordersOf("ab12cd34"));
  const b = await bridgeWith(t, { intake });
  const call = await api(t, b);
  b.socket().open("4470000");
  await sendFiles(b, intake, ["4479001"]);
  const cases = [
    ["", "a JSON body is required"],
    ["[1]", "the notice must be a JSON object"],
    ['{"outcome": "failed"}', "'order_id' must be text"],
    ['{"order_id": "ab12cd34/../x", "outcome": "failed"}', "'order_id' must be an order's identifier"],
    ['{"order_id": "ab12cd34", "outcome": "done"}', "'outcome' must be \"completed\" or \"failed\""],
    ['{"order_id": "ab12cd34", "outcome": "completed", "shop": "Print Hub"}', "'total' must be text"],
    ['{"order_id": "ab12cd34", "outcome": "completed", "shop": "", "total": "12"}', "a completed order's notice needs 'shop' and 'total'"],
    ['{"order_id": "ab12cd34", "outcome": "completed", "shop": "Hub\\nCall 555", "total": "12"}', "'shop' must be one line of at most 200 characters"],
    [JSON.stringify({ order_id: "ab12cd34", outcome: "completed", shop: "x".repeat(201), total: "12" }), "'shop' must be one line of at most 200 characters"],
  ];
  for (const [body, error] of cases)
    assert.deepEqual(await call("POST", "/notify-customer", body), [400, "application/json", { error }], body);
  assert.deepEqual(b.socket().sent, []);
  assert.deepEqual((await call("POST", "/notify-customer", FAILED("ab12cd34")))[2], { sent: true }, "still told after the refusals");
});
