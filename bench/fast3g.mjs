// The customer's preview page on a phone over Chromium's "Fast 3G" (562.5 ms latency, 1.44 Mbit/s down,
// 675 kbit/s up), measured for bench_fast3g.py: for one uploaded job, the seconds from opening the page to
// its first and to its last page on screen and the image bytes it took; then the same job's full-size
// images (what the page showed before thumbnails) fetched the same way, for comparison.
// Usage: node bench/fast3g.mjs BASE_URL JOB_ID   (prints one JSON object)
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "tests", "browser", "package.json"));
const { chromium } = require("playwright-core");

const FAST_3G = { offline: false, latency: 562.5, downloadThroughput: (1.6 * 1024 * 1024 / 8) * 0.9,
  uploadThroughput: (750 * 1024 / 8) * 0.9 };

function which(program) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, program);
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error(program + " is not installed");
}

// A fresh phone page (cold cache) on the throttled network.
async function throttledPage(browser) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", FAST_3G);
  return { context, page };
}

// Image bytes the page received, as the browser counts them.
function imageBytes(page) {
  return page.evaluate(() => performance.getEntriesByType("resource")
    .filter((e) => /\/thumb\/|\/data\/previews\//.test(e.name))
    .reduce((n, e) => n + e.transferSize, 0));
}

// The preview page as the customer opens it: when each page's image is on screen.
async function ours(browser, base, job, total) {
  const { context, page } = await throttledPage(browser);
  await page.addInitScript(() => {
    window.shownAt = [];
    new MutationObserver(() => {
      const n = document.querySelectorAll(".thumb img").length;
      while (window.shownAt.length < n) window.shownAt.push(performance.now());
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(base + "/preview/" + job, { waitUntil: "commit" });
  await page.waitForFunction((n) => window.shownAt && window.shownAt.length >= n, total, { timeout: 120000, polling: 50 });
  const shownAt = await page.evaluate(() => window.shownAt);
  const bytes = await imageBytes(page);
  const fullSize = await page.evaluate(() => performance.getEntriesByType("resource").filter((e) => /\/data\/previews\//.test(e.name)).length);
  await context.close();
  return { first: shownAt[0] / 1000, all: shownAt[total - 1] / 1000, bytes, full_size_fetched: fullSize };
}

// The full-size images the page showed before, fetched as its grid did, on a blank page of the same network.
async function fullSize(browser, urls) {
  const { context, page } = await throttledPage(browser);
  await page.goto(urls[0].replace(/\/data\/.*/, "/no-such-page"));  // a small page of the same server
  const times = await page.evaluate((urls) => new Promise((resolve) => {
    const start = performance.now();
    const at = [];
    let left = urls.length;
    urls.forEach((url, i) => {
      const img = new Image();
      img.onload = img.onerror = () => {
        at[i] = (performance.now() - start) / 1000;
        if (--left === 0) resolve(at);
      };
      img.src = url;
      document.body.append(img);
    });
  }), urls);
  const bytes = await imageBytes(page);
  await context.close();
  return { first: times[0], all: Math.max(...times), bytes };
}

const [base, job] = process.argv.slice(2);
const answer = await (await fetch(base + "/generate_preview", {
  method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ job_id: job }),
})).json();
const urls = answer.files.flatMap((f) => f.pages.map((p) => base + p));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || which("chromium"), headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
  env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent" },
});
try {
  const result = { pages: urls.length, ours: await ours(browser, base, job, urls.length), before: await fullSize(browser, urls) };
  process.stdout.write(JSON.stringify(result) + "\n");
} finally {
  await browser.close();
}
