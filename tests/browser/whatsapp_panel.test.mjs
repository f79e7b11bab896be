// The dashboard's WhatsApp panel in a real browser, against the installed server and the stand-in bridge.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { install, openPage, screenshot, startServer, OUTPUT_DIR } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const STANDIN = path.join(here, "..", "whatsapp_bridge");

// What the dashboard holds for the panel: the container and the script.
const PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Panel</title>
<link rel="stylesheet" href="/static/tintora.css"><link rel="stylesheet" href="/static/admin.css"></head>
<body class="admin"><main class="page admin-page">
<section id="whatsapp-panel" class="card" aria-label="WhatsApp"></section>
<script src="/static/whatsapp_panel.js"></script>
</main></body></html>`;

// The installed bridge gives way to the stand-in.
function useStandIn(inst) {
  const dir = path.join(inst.dir, "whatsapp_bridge");
  fs.rmSync(dir, { recursive: true, force: true });
  fs.cpSync(STANDIN, dir, { recursive: true });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function bridge(port, method, route, body) {
  const r = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
    headers: { "Content-Type": "application/json" },
  });
  return r.json();
}

test("the panel shows offline, then the QR code, then the linked account, and logs out", async (t) => {
  const inst = install(t);
  inst.configureShop();
  useStandIn(inst);
  const port = await freePort();
  inst.sql(`INSERT INTO settings (key, value) VALUES ('whatsapp_bridge_port', '${port}')`);
  const listenFlag = path.join(inst.dir, "bridge-may-listen");
  const base = await startServer(t, inst, { STANDIN_LISTEN_AFTER: listenFlag });

  const page = await openPage(t);
  await page.context().addCookies([{ name: "tintora_session", value: inst.adminCookie(), url: base }]);
  await page.route(base + "/whatsapp-panel", (route) => route.fulfill({ contentType: "text/html", body: PAGE }));
  await page.goto(base + "/whatsapp-panel");
  const status = page.locator("#wa-status-text");
  const qr = page.locator("#wa-qr-image");

  await status.filter({ hasText: "Offline: the WhatsApp bridge is not running" }).waitFor({ timeout: 15000 });
  assert.equal(await qr.isVisible(), false);
  // Offline, the account actions cannot work: disabled, with the reason beside them.
  assert.equal(await page.locator("#wa-logout").isDisabled(), true);
  assert.equal(await page.locator("#wa-reset").isDisabled(), true);
  assert.match(await page.locator("#wa-offline-reason").textContent(), /need the WhatsApp bridge/);
  await screenshot(page, "whatsapp-offline");

  fs.writeFileSync(listenFlag, "");
  await status.filter({ hasText: "Starting the WhatsApp link" }).waitFor({ timeout: 15000 });
  assert.match(await page.locator("#wa-elapsed").textContent(), /^\(for \d+ s\)$/);
  assert.equal(await page.locator("#wa-logout").isDisabled(), false);
  assert.equal(await page.locator("#wa-offline-reason").isVisible(), false);

  // WhatsApp out of reach while the bridge runs: the panel says so, with the bridge's reason.
  await bridge(port, "POST", "/_test/state", { initState: "reconnecting", error: "connection lost; trying again in 8 s" });
  await status.filter({ hasText: "WhatsApp cannot be reached: connection lost; trying again in 8 s" }).waitFor({ timeout: 15000 });
  await bridge(port, "POST", "/_test/state", { initState: "initializing", error: null });

  const code = "2@" + "Tintora-link-".repeat(16) + ",c2hvcA==,dGVzdA==";
  await bridge(port, "POST", "/_test/state", { initState: "qr", qr: code });
  await status.filter({ hasText: "Waiting for scan" }).waitFor({ timeout: 15000 });
  await qr.waitFor({ state: "visible" });
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const shot = path.join(OUTPUT_DIR, "whatsapp-qr-image.png");
  await qr.screenshot({ path: shot });
  assert.equal(execFileSync("zbarimg", ["-q", "--raw", shot], { encoding: "utf8" }).trim(), code);
  await screenshot(page, "whatsapp-qr");

  // A QR code that the bridge draws itself arrives as a data URL and is shown as it is.
  const dataUrl = "data:image/png;base64," + fs.readFileSync(shot).toString("base64");
  await bridge(port, "POST", "/_test/state", { qr: dataUrl });
  await page.waitForFunction((url) => document.querySelector("#wa-qr-image").src === url, dataUrl, { timeout: 15000 });

  await bridge(port, "POST", "/_test/state", { initState: "ready", qr: null, phone: "4479001", sessionExists: true });
  await status.filter({ hasText: "Connected as +4479001" }).waitFor({ timeout: 15000 });
  assert.equal(await qr.isVisible(), false);
  await screenshot(page, "whatsapp-connected");

  // Declining the question sends nothing; accepting it shows the bridge's answer.
  page.once("dialog", (d) => d.dismiss());
  await page.click("#wa-reset");
  assert.equal(await page.locator("#wa-message").isVisible(), false);
  assert.ok(!(await bridge(port, "GET", "/_test/calls")).includes("POST /clear-session"));

  page.once("dialog", (d) => d.accept());
  await page.click("#wa-logout");
  await page.locator("#wa-message", { hasText: "Logged out" }).waitFor({ timeout: 15000 });
  await status.filter({ hasText: "Starting the WhatsApp link" }).waitFor({ timeout: 15000 });

  page.once("dialog", (d) => d.accept());
  await page.click("#wa-reset");
  await page.locator("#wa-message", { hasText: "Session cleared" }).waitFor({ timeout: 15000 });
  await status.filter({ hasText: "Waiting for scan" }).waitFor({ timeout: 15000 });
  await screenshot(page, "whatsapp-reset");
});

test("without the admin session the panel says so and asks the bridge nothing", async (t) => {
  const inst = install(t);
  inst.configureShop();
  useStandIn(inst);
  const port = await freePort();
  inst.sql(`INSERT INTO settings (key, value) VALUES ('whatsapp_bridge_port', '${port}')`);
  const base = await startServer(t, inst);
  const page = await openPage(t);
  await page.route(base + "/whatsapp-panel", (route) => route.fulfill({ contentType: "text/html", body: PAGE }));
  await page.goto(base + "/whatsapp-panel");
  await page.locator("#wa-status-text", { hasText: "sign in again" }).waitFor({ timeout: 15000 });
  // The bridge may still be starting; once it answers, it has had no relay call.
  for (let i = 0; i < 100; i++) {
    try {
      assert.deepEqual(await bridge(port, "GET", "/_test/calls"), []);
      return;
    } catch (e) {
      if (e instanceof assert.AssertionError) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  assert.fail("the stand-in bridge never answered");
});
