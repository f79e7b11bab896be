// The bridge as built, with the real library: it loads, starts with WhatsApp out of reach (its address
// pointed at a closed port on loopback), answers its HTTP API to the holder of its secret only, and ends on
// SIGTERM.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const STAGE = process.env.WA_BRIDGE_STAGE_DIR || path.join(here, "..", "..", "build", "whatsapp_bridge");

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

test("the built bridge starts offline, reports why in words, and stops on SIGTERM", async (t) => {
  assert.ok(fs.existsSync(path.join(STAGE, "node_modules", "@whiskeysockets", "baileys")), "the bridge is built in " + STAGE);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "wa-bridge-real-"));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  const [bridgePort, serverPort, closedPort] = [await freePort(), await freePort(), await freePort()];
  const secret = crypto.randomBytes(32).toString("hex");
  const headers = { Authorization: `Bearer ${secret}` };
  const child = spawn(process.execPath, [path.join(STAGE, "index.js")], {
    cwd: STAGE,
    env: { ...process.env, FLASK_PORT: String(serverPort), BRIDGE_PORT: String(bridgePort), BRIDGE_SECRET: secret, DATA_DIR: dataDir, WA_BRIDGE_WS_URL: `ws://127.0.0.1:${closedPort}/ws/chat` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  t.after(() => child.kill("SIGKILL"));

  let status = null;
  for (let i = 0; i < 150 && !(status && status.error); i++) {
    await new Promise((r) => setTimeout(r, 100));
    status = await fetch(`http://127.0.0.1:${bridgePort}/status`, { headers }).then((r) => r.json(), () => null);
  }
  assert.ok(status, "the bridge answers /status:\n" + output);
  assert.equal(status.connected, false);
  assert.equal(status.phone, null);
  assert.match(status.error, /^cannot reach WhatsApp \(ECONNREFUSED\); trying again in \d+ s$/, output);
  const qr = await fetch(`http://127.0.0.1:${bridgePort}/qr`, { headers }).then((r) => r.json());
  assert.deepEqual([qr.qr, qr.connected, qr.sessionExists], [null, false, false]);
  assert.equal((await fetch(`http://127.0.0.1:${bridgePort}/qr`)).status, 401);
  assert.ok(!output.includes(secret), "the secret is never logged");
  assert.equal(fs.statSync(path.join(dataDir, "whatsapp_session")).mode & 0o777, 0o700);

  child.kill("SIGTERM");
  const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 4000))]);
  assert.deepEqual(end, { code: 0, signal: null }, output);
  assert.match(output, /^SIGTERM: stopping$/m);
});

test("the built bridge does not start without a secret, and says so without echoing it", async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "wa-bridge-real-"));
  try {
    for (const secret of [undefined, "short-secret"]) {
      const env = { ...process.env, FLASK_PORT: "5001", BRIDGE_PORT: String(await freePort()), DATA_DIR: dataDir };
      if (secret !== undefined) env.BRIDGE_SECRET = secret;
      const child = spawn(process.execPath, [path.join(STAGE, "index.js")], { cwd: STAGE, env, stdio: ["ignore", "pipe", "pipe"] });
      let output = "";
      child.stdout.on("data", (d) => (output += d));
      const code = await new Promise((resolve) => child.once("exit", resolve));
      assert.equal(code, 2, output);
      assert.match(output, /^BRIDGE_SECRET must hold at least 32 characters$/m);
      assert.ok(!output.includes("short-secret"));
    }
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
