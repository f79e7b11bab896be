// Starts an installed copy of Tintora and a headless Chromium for page tests.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BUILD_DIR = process.env.TINTORA_BUILD_DIR || path.join(here, "..", "..", "build");
export const SESSION_SECRET = "browser-test-secret-0123456789abcdef";  // the one startServer gives the server
export const OUTPUT_DIR = path.join(BUILD_DIR, "browser-output");

function which(program) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

const cleanups = new WeakMap();

/**
 * Runs fn after the test, in reverse order of registration, each step even when an earlier one failed.
 * (node:test runs t.after hooks first-registered first and stops at the first that throws: a folder
 * would be removed under a server still writing to it, and the server would be left running.)
 */
export function cleanup(t, fn) {
  let stack = cleanups.get(t);
  if (!stack) {
    stack = [];
    cleanups.set(t, stack);
    t.after(async () => {
      let first = null;
      while (stack.length) {
        try {
          await stack.pop()();
        } catch (error) {
          first ??= error;
        }
      }
      if (first) throw first;
    });
  }
  stack.push(fn);
}

const running = new Set();

// Whatever a failed test left running must not keep the test file alive until ctest's time-out.
after(() => {
  for (const child of running) child.kill("SIGKILL");
});

// What the sanitizers print when they find a fault; the program may still exit 0 (leaks, UBSan warnings).
const SANITIZER_MARKERS = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "LeakSanitizer:", "runtime error:",
  "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"];

/** The part of a program's standard error from its first sanitizer report on, or null. */
export function sanitizerReport(text) {
  const found = SANITIZER_MARKERS.map((m) => text.indexOf(m)).filter((i) => i >= 0);
  return found.length ? text.slice(Math.max(0, Math.min(...found) - 200)).slice(0, 6000) : null;
}

/** ASan options for a server: an allocation the allocator refuses fails like any other instead of aborting. */
function sanitizerOptions(env) {
  const options = env.ASAN_OPTIONS || "";
  return options.includes("allocator_may_return_null")
    ? options : (options ? options + ":" : "") + "allocator_may_return_null=1";
}

/** Sends SIGTERM and waits for the exit; kills the process when it does not end within 10 s. */
function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

/** A fresh installation in a temporary folder, with its database prepared. */
export function install(t) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tintora-browser-"));
  cleanup(t, () => fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 3 }));
  const dir = path.join(tmp, "tintora");
  execFileSync("cmake", ["--install", BUILD_DIR, "--prefix", dir], { stdio: "ignore" });
  execFileSync(path.join(dir, "tintora"), ["--init-db"], { stdio: "ignore" });
  return {
    dir,
    db: path.join(dir, "data", "tintora.db"),
    sql(statement) {
      // Waits for the server's write lock instead of failing on it.
      return execFileSync("sqlite3", ["-cmd", ".timeout 5000", "-json", this.db, statement], { encoding: "utf8" });
    },
    rows(statement) {
      const out = this.sql(statement).trim();
      return out ? JSON.parse(out) : [];
    },
    /** A fresh owner's session, stored as a sign-in stores it; the value of its tintora_session cookie. */
    adminCookie() {
      const token = crypto.randomBytes(32).toString("hex");
      const digest = crypto.createHash("sha256").update(token).digest("hex");
      const now = Math.floor(Date.now() / 1000);
      this.sql(`INSERT INTO admin_sessions (token_hash, created_at, last_seen) VALUES ('${digest}', ${now}, ${now})`);
      const payload = Buffer.from(JSON.stringify({ sid: token })).toString("base64url");
      return `${payload}.${crypto.createHmac("sha256", SESSION_SECRET).update(payload).digest("base64url")}`;
    },
    /** What setup stores: the gate then lets customers through. */
    configureShop(shopId = "shop-1", printer = "Front_Desk") {
      this.sql(`DELETE FROM shop_profile; INSERT INTO shop_profile (shop_id) VALUES ('${shopId}');
                UPDATE settings SET value = '${printer}' WHERE key = 'selected_printer';`);
    },
  };
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

/** Starts tintora in the installation; resolves to its base URL once it serves. Stopped after the test. */
export async function startServer(t, inst, env = {}) {
  const child = spawn(path.join(inst.dir, "tintora"), [], {
    cwd: inst.dir,
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      ...process.env,
      TINTORA_SESSION_SECRET: SESSION_SECRET,
      // As without LibreOffice, unless a test asks for conversion ("auto").
      TINTORA_OFFICE_PROGRAM: "off",
      // The private CUPS server that scripts/test starts, unless the test brings its own.
      ...(process.env.TINTORA_CUPS_SERVER ? { CUPS_SERVER: process.env.TINTORA_CUPS_SERVER } : {}),
      ASAN_OPTIONS: sanitizerOptions({ ...process.env, ...env }),
      ...env,
    },
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  running.add(child);
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.once("exit", () => running.delete(child));
  // The server must still be running at the end of the test, end with status 0 on SIGTERM, and have
  // reported no sanitizer fault on its standard error.
  cleanup(t, async () => {
    const diedEarly = child.exitCode !== null || child.signalCode !== null;
    await stop(child);
    await exited;
    const report = sanitizerReport(stderr);
    if (report) throw new Error("tintora reported a fault:\n" + report);
    if (diedEarly || child.exitCode !== 0)
      throw new Error(`tintora ended ${diedEarly ? "during the test" : "on SIGTERM"} with status ` +
                      `${child.exitCode ?? child.signalCode}:\n${stderr.slice(-3000)}`);
  });
  const log = path.join(inst.dir, "logs", "app.log");
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`tintora exited with ${child.exitCode}:\n${stderr}`);
    const text = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
    const match = text.match(/HTTP server listening on port (\d+)/);
    if (match && (await portAnswers(Number(match[1])))) return `http://127.0.0.1:${match[1]}`;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("tintora did not start serving:\n" + stderr);
}

/** The phone and desk screens the pages are made for. */
export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1366, height: 768 };

/** A page in a fresh headless Chromium found on PATH (or CHROMIUM). Closed after the test. */
export async function openPage(t, viewport = { width: 412, height: 915 }) {
  const executablePath = process.env.CHROMIUM || which("chromium") || which("chromium-browser");
  if (!executablePath) throw new Error("chromium is not installed (scripts/install-deps installs it)");
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    // Chromium does not need the system bus; without it nothing is started on its behalf.
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent" },
  });
  cleanup(t, () => browser.close());
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  return context.newPage();
}

/** Saves a screenshot of the page's state under the test output folder. */
export async function screenshot(page, name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT_DIR, name + ".png"), fullPage: true });
}

/** Writes a small file for the file picker; returns its path. */
export function fixture(t, name, content) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tintora-fixture-"));
  cleanup(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

/** A PDF file of the given objects, numbered from 1; object 1 is the catalogue. */
function pdfOf(objects) {
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += String(off).padStart(10, "0") + " 00000 n \n";
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

/** A valid one-page PDF of the given size in points. */
export function pdfBytes(width = 595, height = 842) {
  return pdfOf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] >>`,
  ]);
}

/** A valid PDF of n A4 pages, each showing its number. */
export function pdfPages(n) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (let i = 0; i < n; i++) {
    const page = objects.length + 1;
    const text = `BT /F1 96 Tf 200 400 Td (${i + 1}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${page + 1} 0 R >>`);
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${page} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${n} >>`;
  return pdfOf(objects);
}

/** A PDF of A4 pages, one per colour given as "r g b" (0 to 1), each a band of that colour and its number. */
export function pdfColourPages(colours) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  colours.forEach((rgb, i) => {
    const page = objects.length + 1;
    const text = `${rgb} rg 50 600 495 100 re f BT /F1 96 Tf 200 400 Td (${i + 1}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${page + 1} 0 R >>`);
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${page} 0 R`);
  });
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${colours.length} >>`;
  return pdfOf(objects);
}

/**
 * A PDF of n A4 pages like pdfPages, but its last page draws `strokes` crossed lines (about 1.5 ms each to
 * render), so its preview comes seconds after the others.
 */
export function pdfSlowLastPage(n, strokes = 1500) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (let i = 0; i < n; i++) {
    const page = objects.length + 1;
    const text = i < n - 1 ? `BT /F1 96 Tf 200 400 Td (${i + 1}) Tj ET`
      : "0.5 w\n" + "10 10 m 585 832 l 585 10 l 10 832 l h S\n".repeat(strokes);
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${page + 1} 0 R >>`);
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${page} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${n} >>`;
  return pdfOf(objects);
}

const AXE_SOURCE = fs.readFileSync(path.join(here, "node_modules", "axe-core", "axe.min.js"), "utf8");

/**
 * Runs axe-core (WCAG 2.x A and AA rules) on the page as it is now; fails naming each violation and the
 * elements it found. state names the page and its state in the message.
 */
export async function assertAccessible(page, state) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    return result.violations.map((v) => `${v.id}: ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  assert.deepEqual(violations, [], `${state}: accessibility violations`);
}

/** The contrast ratio of an element's text colour on the background behind it (WCAG's formula). */
export async function contrastOf(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 4).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    let node = el;
    let bg = null;
    while (node && !bg) {
      const c = rgb(getComputedStyle(node).backgroundColor);
      if (c.length < 4 || c[3] > 0) bg = c;
      node = node.parentElement;
    }
    const fg = luminance(rgb(getComputedStyle(el).color));
    const back = luminance(bg || [255, 255, 255]);
    return (Math.max(fg, back) + 0.05) / (Math.min(fg, back) + 0.05);
  });
}
