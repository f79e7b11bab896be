// The real bridge, started by the installed server from its own whatsapp_bridge folder, with a fake socket in
// place of WhatsApp: a customer's PDF and photo end up as one job on the dashboard, the photo as a PDF, and
// with the panel's reply setting on, the customer is told. A page of another port cannot touch the bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { install, openPage, pdfBytes, screenshot, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_SOCKET = path.join(here, "..", "..", "whatsapp_bridge", "test", "fake_socket.js");

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function png(width, height) {
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(zlib.crc32 ? zlib.crc32(out.subarray(4, 8 + data.length)) : crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(Array.from({ length: height }, () => Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x80)])));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// A set-up shop whose server runs the real bridge over the fake socket, linked as +4470000.
async function linkedShop(t) {
  const inst = install(t);
  inst.configureShop();
  const port = await freePort();
  inst.sql(`INSERT INTO settings (key, value) VALUES ('whatsapp_bridge_port', '${port}')`);
  const inbox = fs.mkdtempSync(path.join(os.tmpdir(), "tintora-wa-inbox-"));
  t.after(() => fs.rmSync(inbox, { recursive: true, force: true }));
  const base = await startServer(t, inst, { WA_BRIDGE_SOCKET_MODULE: FAKE_SOCKET, WA_FAKE_INBOX: inbox, WA_FAKE_PHONE: "4470000" });
  const cookie = `tintora_session=${inst.adminCookie()}`;
  const relay = async (route) => (await fetch(base + route, { headers: { Cookie: cookie } })).json();
  let status = {};
  for (let i = 0; i < 200 && !status.connected; i++) {
    await new Promise((r) => setTimeout(r, 100));
    status = await relay("/api/whatsapp/status");
  }
  assert.deepEqual([status.connected, status.phone, status.bridge_running], [true, "4470000", true]);
  return { inst, base, relay, inbox, bridge: `http://127.0.0.1:${port}` };
}

test("a PDF and a photo sent on WhatsApp become one job on the dashboard", async (t) => {
  const { inst, base, relay, inbox } = await linkedShop(t);

  // The owner turns the reply to senders on, on the dashboard's panel.
  const page = await openPage(t);
  await page.context().addCookies([{ name: "tintora_session", value: inst.adminCookie(), url: base }]);
  await page.goto(base + "/admin/dashboard");
  const reply = page.locator("#wa-reply");
  await reply.waitFor({ timeout: 15000 });
  assert.equal(await reply.isChecked(), false, "off by default");
  await reply.check();
  await page.locator("#wa-message", { hasText: "Senders get a reply from now on." }).waitFor({ timeout: 15000 });
  assert.equal((await relay("/api/whatsapp/status")).replyToSender, true);

  const deliver = (name, id, message, content) =>
    fs.writeFileSync(path.join(inbox, name), JSON.stringify({ message: { key: { remoteJid: "4479001@s.whatsapp.net", fromMe: false, id }, message }, content_base64: content.toString("base64") }));
  deliver("1.json", "3EB0AAA1", { documentMessage: { fileName: "../Menu 2024.pdf", mimetype: "application/pdf" } }, pdfBytes());
  deliver("2.json", "3EB0AAA2", { imageMessage: { mimetype: "image/png" } }, png(40, 30));

  let jobs = [];
  for (let i = 0; i < 200 && !(jobs.length === 1 && JSON.parse(jobs[0].file_paths).length === 2); i++) {
    await new Promise((r) => setTimeout(r, 100));
    jobs = inst.rows("SELECT job_id, customer_name, source, status, file_paths FROM jobs");
  }
  assert.equal(jobs.length, 1);
  const [job] = jobs;
  assert.deepEqual([job.customer_name, job.source, job.status], ["WhatsApp +4479001", "WHATSAPP", "PENDING_APPROVAL"]);
  const [document, photo] = JSON.parse(job.file_paths);
  assert.equal(path.dirname(document), path.join(inst.dir, "data", "whatsapp_media"));
  assert.match(path.basename(document), /^\d{8}-\d{6}_[0-9a-f]{8}_Menu_2024\.pdf$/);
  assert.deepEqual(fs.readFileSync(document), pdfBytes());
  assert.match(path.basename(photo), /^[0-9a-f-]{36}_wa_converted\.pdf$/);
  assert.equal(fs.readFileSync(photo).subarray(0, 5).toString(), "%PDF-");

  await page.reload();
  const row = page.locator("tr", { hasText: "WhatsApp +4479001" });
  await row.waitFor({ timeout: 15000 });
  // The dashboard shows the names the sender gave, not the stored ones.
  assert.deepEqual(await row.locator(".file").allTextContents(), ["Menu_2024.pdf", "photo.png"]);
  await screenshot(page, "whatsapp-bridge-job");

  const sentFile = path.join(inbox, "sent.jsonl");
  for (let i = 0; i < 150 && !fs.existsSync(sentFile); i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(fs.readFileSync(sentFile, "utf8").trim().split("\n").map((l) => JSON.parse(l)),
    [{ jid: "4479001@s.whatsapp.net", content: { text: `Got 2 files for order ${job.job_id.slice(0, 8)}` } }]);

  const log = fs.readFileSync(path.join(inst.dir, "logs", "app.log"), "utf8");
  assert.match(log, /\[WA-BRIDGE\] Saved document \S+_Menu_2024\.pdf \(\d+ bytes\) from \+4479001/);
  assert.match(log, /\[WA-BRIDGE\] Notified photo\.png: order \S+ \(added\)/);
});

// The owner's switch on the panel: the customer hears once, in the chat the files came from, that the order
// is ready; the tracking page says so too.
test("with the panel's switch on, a WhatsApp customer is told once that the order is ready", async (t) => {
  const { inst, base, inbox } = await linkedShop(t);
  inst.sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('currency', 'INR')");
  const page = await openPage(t);
  await page.context().addCookies([{ name: "tintora_session", value: inst.adminCookie(), url: base }]);
  await page.goto(base + "/admin/dashboard");
  const notify = page.locator("#wa-notify");
  assert.equal(await notify.isChecked(), false, "off by default");
  await page.click("#wa-notify-form .switch");  // the switch's track covers the box itself
  await page.locator("#wa-message", { hasText: "WhatsApp customers are told" }).waitFor({ timeout: 15000 });
  await page.reload();
  assert.equal(await page.locator("#wa-notify").isChecked(), true, "stored");

  fs.writeFileSync(path.join(inbox, "1.json"), JSON.stringify({ message: { key: { remoteJid: "4479001@s.whatsapp.net", fromMe: false, id: "3EB0BBB1" },
    message: { documentMessage: { fileName: "Menu.pdf", mimetype: "application/pdf" } } }, content_base64: pdfBytes().toString("base64") }));
  let jobs = [];
  for (let i = 0; i < 200 && jobs.length === 0; i++) {
    await new Promise((r) => setTimeout(r, 100));
    jobs = inst.rows("SELECT job_id FROM jobs");
  }
  const id = jobs[0].job_id;
  inst.sql(`UPDATE jobs SET cost = 12.5 WHERE job_id = '${id}'`);
  const cookie = `tintora_session=${inst.adminCookie()}`;
  const complete = () => fetch(`${base}/admin/manual_print_complete/${id}`,
    { method: "POST", headers: { Cookie: cookie, Origin: base, "X-Requested-With": "XMLHttpRequest" } });
  assert.equal((await complete()).status, 200);
  assert.equal((await complete()).status, 200, "printed again: the customer was told already");

  const sentFile = path.join(inbox, "sent.jsonl");
  for (let i = 0; i < 150 && !fs.existsSync(sentFile); i++) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(fs.readFileSync(sentFile, "utf8").trim().split("\n").map((l) => JSON.parse(l)),
    [{ jid: "4479001@s.whatsapp.net", content: { text: `Your print order ${id} is ready to collect at shop-1. Total: INR 12.5.` } }]);
  const log = fs.readFileSync(path.join(inst.dir, "logs", "app.log"), "utf8");
  assert.match(log, new RegExp(`\\[WA-BRIDGE\\] No notice for order ${id}: its customer was told already`));
  assert.match(await (await fetch(`${base}/track/${id}`)).text(), /Ready to collect/);
});

// Any page open in the shop's browser can send no-cors POSTs to loopback ports: the bridge refuses them all.
test("a page served from another loopback port can neither reset the bridge nor change its settings", async (t) => {
  const { inst, relay, bridge } = await linkedShop(t);
  let status = await relay("/api/whatsapp/status");
  assert.deepEqual([status.sessionExists, status.replyToSender], [true, false]);

  const attack = `<!doctype html><title>attack</title><script>
    const post = (route, body) => fetch("${bridge}" + route, { method: "POST", mode: "no-cors", body });
    Promise.allSettled([post("/clear-session"), post("/logout"), post("/settings", '{"replyToSender": true}'),
                        fetch("${bridge}/qr", { mode: "no-cors" })]).then(() => { document.title = "sent"; });
  </script>`;
  const site = http.createServer((req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end(attack));
  await new Promise((r) => site.listen(0, "127.0.0.1", r));
  t.after(() => site.close());

  const page = await openPage(t);
  const answers = [];
  page.on("response", (r) => { if (r.url().startsWith(bridge)) answers.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`); });
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
  await page.waitForFunction(() => document.title === "sent", null, { timeout: 15000 });
  // The POSTs carry the page's Origin; the GET carries none, and lacks the secret.
  assert.deepEqual(answers.sort(), ["GET /qr 401", "POST /clear-session 403", "POST /logout 403", "POST /settings 403"]);

  // Nothing changed, and a local program without the secret is refused as well.
  await new Promise((r) => setTimeout(r, 300));
  status = await relay("/api/whatsapp/status");
  assert.deepEqual([status.connected, status.sessionExists, status.replyToSender], [true, true, false]);
  const log = fs.readFileSync(path.join(inst.dir, "logs", "app.log"), "utf8");
  assert.doesNotMatch(log, /\[WA-BRIDGE\] (Session reset|Logout) requested/);
  for (const route of ["/status", "/qr"]) assert.equal((await fetch(bridge + route)).status, 401, route);
  assert.equal((await fetch(bridge + "/clear-session", { method: "POST" })).status, 401);
  assert.equal((await relay("/api/whatsapp/status")).sessionExists, true);
});
