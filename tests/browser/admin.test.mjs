// The shop console in a real browser: first-run setup, sign-in, the dashboard following uploads and job
// actions in place, the job's page with edit-and-approve, and printing by hand.
//
// The printer list comes from CUPS. TINTORA_CUPS_SERVER names the private test server that scripts/test
// starts (scripts/cups-test-server); without it these tests start one of their own when cupsd is
// installed. Whether an approved job really comes out of the printer is checked only against
// TINTORA_CUPS_SERVER; otherwise the status change and the dashboard's refresh are checked.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { assertAccessible, install, openPage, pdfBytes, pdfPages, screenshot, startServer } from "./harness.mjs";

const REPO = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const CUPS_SCRIPT = path.join(REPO, "scripts", "cups-test-server");
const SHARED_CUPS = process.env.TINTORA_CUPS_SERVER || "";
const MARKUP_NAME = `<img src=x onerror="window.__xss=1">Ann & "Bo"`;
const PASSWORD = "owner-1234";

function hasProgram(name) {
  return (process.env.PATH || "").split(path.delimiter).some((d) => fs.existsSync(path.join(d, name)));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let privateCups = null;  // one private server for the whole file, started on first use

/** The CUPS server to list printers from: { server, jobsDir, real } or null when none can be had. */
async function cupsServer() {
  if (SHARED_CUPS) return { server: SHARED_CUPS, jobsDir: path.join(path.dirname(SHARED_CUPS), "jobs"), real: true };
  if (!fs.existsSync(CUPS_SCRIPT) || !hasProgram("cupsd")) return null;
  if (!privateCups) {
    // Short: the socket path must fit a unix socket's name.
    const state = fs.mkdtempSync(path.join(os.tmpdir(), "tc-"));
    const socket = execFileSync(CUPS_SCRIPT, ["start", state, String(await freePort())], { encoding: "utf8" }).trim();
    privateCups = { state, server: socket, jobsDir: path.join(state, "jobs"), real: false };
  }
  return privateCups;
}

after(() => {
  if (!privateCups) return;
  execFileSync(CUPS_SCRIPT, ["stop", privateCups.state], { stdio: "ignore" });
  fs.rmSync(privateCups.state, { recursive: true, force: true });
});

/** An installation with a server whose CUPS lists Main_Printer and Color_Printer; skips without CUPS. */
async function shop(t, { configured = true } = {}) {
  const cups = await cupsServer();
  if (!cups) {
    t.skip("no CUPS server: set TINTORA_CUPS_SERVER or install cupsd");
    return null;
  }
  const inst = install(t);
  if (configured) {
    inst.configureShop("shop-1", "Main_Printer");
    // The older unsalted form: the first sign-in replaces it with a salted record.
    const legacy = createHash("sha256").update(PASSWORD).digest("hex");
    inst.sql(`UPDATE settings SET value = '${legacy}' WHERE key = 'admin_password';
              UPDATE settings SET value = 'false' WHERE key = 'auto_approve';`);
  }
  const base = await startServer(t, inst, { CUPS_SERVER: cups.server });
  return { inst, base, cups };
}

/** A walk-in upload as the customer's page makes it; resolves to the new job's identifier. */
async function upload(base, name, files) {
  const form = new FormData();
  form.append("customer_name", name);
  for (const [fileName, bytes] of files) form.append("files", new Blob([bytes], { type: "application/pdf" }), fileName);
  const response = await fetch(base + "/local_upload", { method: "POST", body: form });
  const answer = await response.json();
  assert.equal(response.status, 200, JSON.stringify(answer));
  return answer.job_id;
}

async function signIn(page, base) {
  await page.goto(base + "/admin/dashboard");
  assert.equal(new URL(page.url()).pathname, "/admin/login");
  await page.fill("#password", PASSWORD);
  await Promise.all([page.waitForURL(/\/admin\/dashboard$/), page.click("#login-submit")]);
}

async function desk(t) {
  const page = await openPage(t);
  await page.setViewportSize({ width: 1280, height: 800 });
  return page;
}

function row(page, jobId) {
  return page.locator(`#job-rows tr[data-job-id="${jobId}"]`);
}

async function until(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test("first run: the shop is set up, then the owner signs in", async (t) => {
  const s = await shop(t, { configured: false });
  if (!s) return;
  const { inst, base } = s;
  const page = await desk(t);
  await page.goto(base + "/");
  assert.equal(new URL(page.url()).pathname, "/admin/setup");
  const printers = await page.locator("#printer option:not([disabled])").allTextContents();
  // Every queue the server knows, in its order (the test server also has queues that misbehave).
  const queues = execFileSync("lpstat", ["-h", s.cups.server, "-e"], { encoding: "utf8" }).split("\n").filter(Boolean);
  assert.ok(queues.includes("Main_Printer") && queues.includes("Color_Printer"), queues.join(", "));
  assert.deepEqual(printers, [...queues].sort());
  await screenshot(page, "admin-setup");

  // A refusal shows beside the form, which keeps what was typed.
  await page.fill("#shop-id", "shop-42");
  await page.selectOption("#printer", "Main_Printer");
  await page.fill("#admin-password", "abc");
  await page.fill("#confirm-password", "abd");
  await page.click("#setup-submit");
  await page.locator("#setup-error").waitFor();
  assert.equal(await page.locator("#setup-error").textContent(), "Passwords do not match");
  assert.equal(await page.inputValue("#shop-id"), "shop-42");
  await screenshot(page, "admin-setup-refused");

  await page.fill("#admin-password", `  ${PASSWORD}  `);
  await page.fill("#confirm-password", PASSWORD);
  await Promise.all([page.waitForURL(/\/admin\/dashboard$/), page.click("#setup-submit")]);
  assert.equal(await page.locator("#shop-id").textContent(), "shop-42");
  assert.equal(await page.locator("#no-jobs").isVisible(), true);
  await screenshot(page, "admin-dashboard-empty");
  const [stored] = inst.rows("SELECT value FROM settings WHERE key = 'admin_password'");
  assert.match(stored.value, /^pbkdf2_sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64}$/);
  assert.deepEqual(inst.rows("SELECT shop_id, bw_price, color_price FROM shop_profile"),
    [{ shop_id: "shop-42", bw_price: 2, color_price: 10 }]);

  // The customers' page is open now; another browser has to sign in, with the trimmed password.
  await page.goto(base + "/");
  assert.equal(new URL(page.url()).pathname, "/");
  const other = await desk(t);
  await other.goto(base + "/admin/dashboard");
  assert.equal(new URL(other.url()).pathname, "/admin/login");
  await screenshot(other, "admin-login");
  await other.fill("#password", `  ${PASSWORD}  `);
  await Promise.all([
    other.waitForResponse((r) => r.url().endsWith("/admin/login") && r.request().method() === "POST"),
    other.click("#login-submit"),
  ]);
  await other.waitForLoadState();
  assert.equal(new URL(other.url()).pathname, "/admin/login");  // the typed text is compared exactly
  await other.fill("#password", PASSWORD);
  await Promise.all([other.waitForURL(/\/admin\/dashboard$/), other.click("#login-submit")]);
});

test("the dashboard follows uploads and job actions without a reload", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base, cups } = s;
  // Enough older jobs that the page scrolls.
  for (let i = 0; i < 25; i++)
    inst.rows(`INSERT INTO jobs (job_id, customer_name, source, status, cost, copies, duplex, pages_per_sheet,
              color_mode, file_paths, selected_pages, created_at) VALUES ('old${i}', 'Walk-in ${i}', 'LOCAL',
              'COMPLETED', 2, 1, 'SINGLE', 1, 'BW', '[]', '{}', '2024-01-01 08:${String(i).padStart(2, "0")}:00')`);
  const page = await desk(t);
  await signIn(page, base);
  const [upgraded] = inst.rows("SELECT value FROM settings WHERE key = 'admin_password'");
  assert.match(upgraded.value, /^pbkdf2_sha256\$/);
  const topOf = (id) => row(page, id).evaluate((tr) => Math.round(tr.getBoundingClientRect().top));
  // The first refresh replaces the page's own rows; wait for it before taking measures.
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/admin/api/dashboard_data");

  // A customer's upload appears by itself; the place on the page and an open dialog stay.
  await row(page, "old3").locator(".delete").click();  // scrolls down to that row
  assert.ok((await page.evaluate(() => window.scrollY)) > 0);
  assert.equal(await page.locator("#delete-dialog").evaluate((d) => d.open), true);
  const watched = await topOf("old3");
  const jobId = await upload(base, MARKUP_NAME, [["menu.pdf", pdfBytes()]]);
  await row(page, jobId).waitFor({ state: "attached", timeout: 15000 });
  assert.equal(await page.locator("#delete-dialog").evaluate((d) => d.open), true);
  assert.equal(await topOf("old3"), watched, "the row in view stays where it was on the screen");
  await page.click("#delete-cancel");
  assert.equal(await row(page, "old3").count(), 1);
  assert.equal(await row(page, jobId).locator(".customer-name").textContent(), MARKUP_NAME);
  assert.equal(await row(page, jobId).locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  // Its customer has not sent it to print yet: shown apart from the orders that wait for the owner.
  assert.equal(await row(page, jobId).locator(".badge").textContent(), "Not sent by the customer yet");
  assert.equal(await page.locator("#pending-count").textContent(), "0");
  assert.equal(await row(page, jobId).locator(".file").textContent(), "menu.pdf");
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, "admin-dashboard-jobs");

  // Approve: the job is queued and, through the private CUPS, printed; the totals follow.
  inst.rows(`UPDATE jobs SET cost = 4 WHERE job_id = '${jobId}'`);
  const prints = Number(await page.locator("#total-prints").textContent());
  await row(page, jobId).locator(".approve").click();
  await page.locator("#action-message").getByText(`Job ${jobId} approved`).waitFor();
  await until(async () => ["Queued", "Printing", "Completed"].includes(await row(page, jobId).locator(".badge").textContent()),
    "the approved job's new status");
  if (cups.real) {
    await until(async () => (await row(page, jobId).locator(".badge").textContent()) === "Completed", "the print", 40000);
    // The revenue is booked just after the status: a later refresh shows it.
    await until(async () => Number(await page.locator("#total-prints").textContent()) === prints + 1, "the booked print");
    assert.equal(await page.locator("#total-revenue").textContent(), "4");
    // The hand-off is not waited for: the backend writes its copy in its own time.
    const queueDir = path.join(cups.jobsDir, "Main_Printer");
    await until(() => fs.existsSync(queueDir) && fs.readdirSync(queueDir).some((f) => f.endsWith(".pdf")),
      "the private CUPS to receive the document");
    // Approving the printed job again asks first, naming it and what it costs; keeping it prints nothing.
    await row(page, jobId).locator(".approve").click();
    await page.locator("#confirm-dialog-title", { hasText: `Print job ${jobId} again?` }).waitFor();
    assert.match(await page.locator("#confirm-dialog-text").textContent(), /adds its cost \(4\) to the revenue again/);
    await page.click("#confirm-dialog-cancel");
    assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${jobId}'`)[0].status, "COMPLETED");
  }

  // Reject another job.
  const second = await upload(base, "Cleo", [["flyer.pdf", pdfBytes()]]);
  await row(page, second).waitFor({ timeout: 15000 });
  await row(page, second).locator(".reject").click();
  await page.locator("#confirm-dialog-title", { hasText: `Reject job ${second}?` }).waitFor();
  await page.click("#confirm-dialog-ok");
  await until(async () => (await row(page, second).locator(".badge").textContent()) === "Rejected", "the rejection");
  assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${second}'`)[0].status, "REJECTED");

  // Delete asks first.
  await row(page, second).locator(".delete").click();
  assert.equal(await page.locator("#delete-job-id").textContent(), second);
  await screenshot(page, "admin-delete-dialog");
  await page.click("#delete-confirm");
  await until(async () => (await row(page, second).count()) === 0, "the deleted row to go");
  assert.equal(inst.rows(`SELECT COUNT(*) AS n FROM jobs WHERE job_id = '${second}'`)[0].n, 0);

  // The switch and the printers are stored as the owner changes them.
  await page.click(".switch");
  await until(() => inst.rows("SELECT value FROM settings WHERE key = 'auto_approve'")[0].value === "true", "auto-approve on");
  await page.selectOption("#color-printer", "Color_Printer");
  await until(() => inst.rows("SELECT value FROM settings WHERE key = 'color_printer'")[0].value === "Color_Printer", "the colour printer");
  await page.selectOption("#main-printer", "Color_Printer");
  await until(() => inst.rows("SELECT value FROM settings WHERE key = 'selected_printer'")[0].value === "Color_Printer", "the main printer");
  await page.locator("#action-message").getByText("Main printer: Color_Printer.").waitFor();
  // A refresh later the controls still show what was chosen.
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/admin/api/dashboard_data");
  assert.equal(await page.isChecked("#auto-approve"), true);
  assert.equal(await page.inputValue("#main-printer"), "Color_Printer");
  assert.equal(await page.inputValue("#color-printer"), "Color_Printer");
  await screenshot(page, "admin-dashboard-changed");
});

test("the open dashboard asks only for what changed, and follows changes made elsewhere", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  // More than a page, so "Load more" has something to bring.
  const values = [];
  for (let i = 0; i < 60; i++)
    values.push(`('j${String(i).padStart(2, "0")}', 'Walk-in ${i}', 'LOCAL', 'COMPLETED', 2, 1, 'SINGLE', 1, 'BW',
      '[]', '{}', '2024-01-01 08:${String(59 - i).padStart(2, "0")}:00')`);
  inst.rows(`INSERT INTO jobs (job_id, customer_name, source, status, cost, copies, duplex, pages_per_sheet, color_mode,
    file_paths, selected_pages, created_at) VALUES ${values.join(",")}`);
  const page = await desk(t);
  const polls = [];  // each refresh's answer: its body and the bytes it took
  page.on("response", async (response) => {
    const url = new URL(response.url());
    if (url.pathname !== "/admin/api/dashboard_data" || !url.searchParams.has("since")) return;
    try {
      const sizes = await response.request().sizes();
      polls.push({ body: await response.json(), bytes: sizes.responseHeadersSize + sizes.responseBodySize });
    } catch {}  // the page went away meanwhile
  });
  await signIn(page, base);
  const nextPoll = async (what) => {
    const seen = polls.length;
    await until(() => polls.length > seen, what, 15000);
    return polls[polls.length - 1];
  };
  const idle = await nextPoll("a refresh");
  assert.equal(idle.body.full, false, "the page's own cursor is answered with changes only");
  assert.deepEqual([idle.body.changed, idle.body.removed], [[], []]);
  assert.ok(idle.bytes < 1024, `a refresh with nothing changed took ${idle.bytes} bytes`);
  assert.equal(await page.locator("#job-rows tr").count(), 50);

  // Changes made by another program reach the open page: a changed row, a deleted one, a new one on top.
  inst.rows("UPDATE jobs SET customer_name = 'Changed elsewhere', status = 'FAILED' WHERE job_id = 'j05'");
  inst.rows("DELETE FROM jobs WHERE job_id = 'j07'");
  const jobId = await upload(base, "Newest", [["menu.pdf", pdfBytes()]]);
  await until(async () => (await row(page, "j05").locator(".customer-name").textContent()) === "Changed elsewhere",
    "the changed row");
  await until(async () => (await row(page, "j07").count()) === 0, "the deleted row to go");
  await row(page, jobId).waitFor({ state: "attached", timeout: 15000 });
  assert.equal(await page.locator("#job-rows tr").first().getAttribute("data-job-id"), jobId);
  assert.equal(await row(page, "j05").locator(".badge").textContent(), "Failed");
  assert.equal(await page.locator("#failed-count").textContent(), "1");
  const changedPolls = polls.filter((p) => p.body.changed.length || p.body.removed.length);
  assert.ok(changedPolls.every((p) => p.body.changed.length <= 2), "only the changed rows come");
  assert.ok(changedPolls.every((p) => p.bytes < 6000), `a refresh with changes took ${Math.max(...changedPolls.map((p) => p.bytes))} bytes`);

  // After "Load more" the older rows follow as well, and the list keeps its order and its next page.
  await page.click("#load-more");
  await until(async () => (await page.locator("#job-rows tr").count()) === 60, "the second page");
  assert.equal(await page.locator("#load-more").isHidden(), true);
  inst.rows("UPDATE jobs SET customer_name = 'Older, changed' WHERE job_id = 'j55'");
  inst.rows("DELETE FROM jobs WHERE job_id = 'j58'");
  await until(async () => (await row(page, "j55").locator(".customer-name").textContent()) === "Older, changed",
    "the changed older row");
  await until(async () => (await row(page, "j58").count()) === 0, "the deleted older row to go");
  const order = await page.locator("#job-rows tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.jobId));
  const want = [jobId, ...values.map((_, i) => `j${String(i).padStart(2, "0")}`).filter((id) => id !== "j07" && id !== "j58")];
  assert.deepEqual(order, want);
  const quiet = await nextPoll("a refresh with nothing changed");
  assert.ok(quiet.bytes < 1024, `a refresh with nothing changed took ${quiet.bytes} bytes`);
  await assertAccessible(page, "dashboard after refreshes");

  // A filtered list: a job that comes to match it appears in its place, one that no longer does goes.
  await page.goto(base + "/admin/dashboard?status=FAILED");
  assert.deepEqual(await page.locator("#job-rows tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.jobId)), ["j05"]);
  inst.rows("UPDATE jobs SET status = 'FAILED' WHERE job_id IN ('j02', 'j40')");
  inst.rows("UPDATE jobs SET status = 'COMPLETED' WHERE job_id = 'j05'");
  await until(async () => (await page.locator("#job-rows tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.jobId)))
    .join() === "j02,j40", "the filtered list to follow");
  inst.rows("UPDATE jobs SET status = 'COMPLETED' WHERE job_id IN ('j02', 'j40')");
  await page.locator("#no-jobs").waitFor({ state: "visible", timeout: 15000 });
});

test("the job's page shows its pages and edit-and-approve stores the new settings", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  const jobId = await upload(base, MARKUP_NAME, [["report.pdf", pdfPages(3)]]);
  const page = await desk(t);
  await signIn(page, base);
  await page.goto(base + "/admin/view_job/" + jobId);
  assert.equal(await page.locator("#customer-name").textContent(), MARKUP_NAME);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await page.locator(".thumb").nth(2).waitFor();
  assert.equal(await page.locator(".thumb").count(), 3);
  await until(() => page.locator(".thumb img").evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)),
    "the page images");
  assert.equal(await page.locator("#cost").textContent(), "6");  // 3 pages x 1 copy x 2
  assert.deepEqual(await page.locator("#pages-per-sheet option").evaluateAll((os) => os.map((o) => o.value)),
                   ["1", "2", "4", "6", "9", "16"]);

  await page.locator(".thumb").nth(1).click();
  await page.fill("#copies", "2");
  await page.check('input[name="color_mode"][value="COLOR"]');
  await page.selectOption("#pages-per-sheet", "2");
  // 2 pages on 2 per sheet = 1 sheet, x 2 copies x 10.
  assert.equal(await page.locator("#cost").textContent(), "20");
  assert.match(await page.locator("#formula").textContent(), /2 pages ÷ 2 per sheet = 1 sheet × 2 copies × 10 \(colour\) = 20/);
  await screenshot(page, "admin-view-job");
  await page.click("#save");
  await page.locator("#save-note").getByText("Saved and approved").waitFor();
  await screenshot(page, "admin-view-job-saved");
  const [{ status, ...settings }] = inst.rows(`SELECT copies, color_mode, pages_per_sheet, cost, selected_pages,
                                               status FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual(settings, { copies: 2, color_mode: "COLOR", pages_per_sheet: 2, cost: 20, selected_pages: '{"0":[0,2]}' });
  assert.ok(["QUEUED", "PRINTING", "COMPLETED"].includes(status), status);  // the print engine may have it already

  // A job whose documents were removed for privacy says so, not that a file is damaged.
  inst.sql(`UPDATE jobs SET file_deleted = 1 WHERE job_id = '${jobId}'`);
  await page.goto(base + "/admin/view_job/" + jobId);
  await page.locator("#preview-error").waitFor();
  assert.equal(await page.locator("#preview-error").textContent(),
    "The documents of this job were removed for privacy after it finished; ask the customer to send them again " +
    "to print it. Without the pages the cost cannot be worked out.");
  assert.equal(await page.locator(".thumb").count(), 0);
  await assertAccessible(page, "the job's page without its documents");
});

// A file the customer left out shows as left out on the owner's page, and the owner can put it back or
// leave out another: what is saved is priced without the files left out.
test("the job's page shows a file left out, and the owner can change which", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  const jobId = await upload(base, "Ann", [["report.pdf", pdfPages(3)], ["photo2.pdf", pdfPages(1)]]);
  inst.sql(`UPDATE jobs SET selected_pages = '{"1": false}' WHERE job_id = '${jobId}'`);
  const page = await desk(t);
  await signIn(page, base);
  await page.goto(base + "/admin/view_job/" + jobId);
  await page.locator(".thumb").nth(2).waitFor();
  const photo = page.locator(".file-block", { hasText: "photo2.pdf" });
  const report = page.locator(".file-block", { hasText: "report.pdf" });
  assert.match(await photo.textContent(), /Left out: not printed/);
  await page.locator("#cost", { hasText: /^6$/ }).waitFor();  // report.pdf's 3 pages x 2
  await assertAccessible(page, "the job's page with a file left out");
  await photo.getByRole("button", { name: "Print this file" }).click();
  await page.locator("#cost", { hasText: /^8$/ }).waitFor();
  await report.getByRole("button", { name: "Leave out this file" }).click();
  await page.locator("#cost", { hasText: /^2$/ }).waitFor();
  await page.click("#save");
  await page.locator("#save-note").getByText("Saved and approved").waitFor();
  const [job] = inst.rows(`SELECT cost, shop_cost, selected_pages FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual(job, { cost: 2, shop_cost: 2, selected_pages: '{"0":false,"1":[0]}' });
});

// The price field shows the shop's total and follows the settings until the owner types a price; that
// price is what is stored; one that is no price is refused on the page; the shop's total can come back.
test("the owner may set the price of a job by hand, the shop's total by default", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  const jobId = await upload(base, "Ann", [["report.pdf", pdfPages(3)]]);
  const page = await desk(t);
  await signIn(page, base);
  await page.goto(base + "/admin/view_job/" + jobId);
  await page.locator(".thumb").nth(2).waitFor();
  await until(async () => (await page.inputValue("#price")) === "6", "the shop's total in the price field");
  await page.fill("#copies", "2");
  await until(async () => (await page.inputValue("#price")) === "12", "the price following the copies");

  await page.fill("#price", "abc");
  await page.click("#save");
  assert.match(await page.locator("#save-error").textContent(), /the price must be a number of at least 0/);
  assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${jobId}'`)[0].status, "PENDING_APPROVAL");

  await page.fill("#price", "5.50");
  await page.fill("#copies", "3");
  await page.locator("#cost", { hasText: /^18$/ }).waitFor();
  assert.equal(await page.inputValue("#price"), "5.50");  // typed by hand: kept
  await page.click("#price-reset");
  assert.equal(await page.inputValue("#price"), "18");
  assert.equal(await page.isVisible("#price-reset"), false);
  await page.fill("#price", "5.50");
  await page.click("#save");
  await page.locator("#save-note").getByText("Saved and approved").waitFor();
  assert.match(await page.locator("#save-note").textContent(), /at 5\.50\./);
  const [job] = inst.rows(`SELECT copies, cost, shop_cost FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual(job, { copies: 3, cost: 5.5, shop_cost: 18 });
});

test("a finished job is marked paid with one click, and its customer is no longer asked to pay", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  inst.sql(`INSERT INTO settings (key, value) VALUES ('upi_id', 'shop@okaxis'), ('currency', 'INR')
              ON CONFLICT (key) DO UPDATE SET value = excluded.value;
            INSERT INTO jobs (job_id, customer_name, source, status, cost, copies, duplex, pages_per_sheet, color_mode,
              payment_mode, file_paths, selected_pages, created_at, updated_at) VALUES ('done0001', 'Ravi', 'LOCAL',
              'COMPLETED', 8, 1, 'SINGLE', 1, 'BW', 'CASH', '[]', '{}', '2027-01-02 08:00:00', '2027-01-02 08:01:00');`);
  const customer = await openPage(t);
  await customer.goto(base + "/track/done0001");
  assert.equal(await customer.locator("#upi-pay").count(), 1);
  assert.equal(await customer.locator("#total-pay").isVisible(), true);

  const page = await desk(t);
  await signIn(page, base);
  assert.equal(await row(page, "done0001").locator(".pay-state").textContent(), "Unpaid");
  await row(page, "done0001").getByRole("button", { name: "Paid: UPI" }).click();
  await page.locator("#action-message").getByText("Job done0001 marked paid (UPI).").waitFor();
  await until(async () => (await row(page, "done0001").locator(".pay-state").textContent()) === "Paid · UPI", "the paid row");
  assert.equal(await row(page, "done0001").getByRole("button", { name: "Paid: cash" }).count(), 0);
  const [{ payment_mode, paid_at }] = inst.rows("SELECT payment_mode, paid_at FROM jobs WHERE job_id = 'done0001'");
  assert.equal(payment_mode, "UPI");
  assert.match(paid_at, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/);
  // The "Unpaid" filter leaves it out.
  await page.goto(base + "/admin/dashboard?payment=unpaid");
  assert.equal(await row(page, "done0001").count(), 0);

  // The open tracking page hides the UPI code and the amount to pay at its next refresh.
  await until(async () => !(await customer.locator("#upi-pay").isVisible()), "the UPI block to go");
  assert.equal(await customer.locator("#total-pay").isVisible(), false);
  assert.match(await customer.locator("#total-paid").textContent(), /Paid/);
});

test("printing by hand shows the documents, opens the print dialog and completes the job", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  const jobId = await upload(base, "Dee", [["one.pdf", pdfPages(2)], ["two.pdf", pdfBytes()]]);
  inst.rows(`UPDATE jobs SET cost = 7.5 WHERE job_id = '${jobId}'`);
  const page = await desk(t);
  // Headless Chromium has no print dialog: count the calls instead, in the page and in its frames.
  await page.addInitScript(() => {
    window.print = () => { (window.top.__printCalls = (window.top.__printCalls || 0) + 1); };
  });
  await signIn(page, base);
  await page.goto(base + "/admin/manual_print/" + jobId);
  const frames = page.locator("iframe.pdf-frame");
  assert.equal(await frames.count(), 2);
  const sources = await frames.evaluateAll((fs) => fs.map((f) => new URL(f.src).pathname));
  assert.deepEqual(sources, [`/data/output/${jobId}_f0_final.pdf`, `/data/output/${jobId}_f1_final.pdf`]);
  for (const src of sources) {
    const response = await page.request.get(base + src);  // with the owner's session
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-type"], "application/pdf");
    assert.equal((await fetch(base + src)).status, 404, "final documents are the owner's alone");
  }
  await until(() => page.evaluate(() => window.__printCalls > 0), "the print dialog");
  assert.match(await page.locator("#print-state").textContent(), /Print dialog opened for .*one\.pdf/);
  await screenshot(page, "admin-manual-print");

  await page.click("#confirm");
  await page.locator("#confirm-note").getByText("Job completed").waitFor();
  await screenshot(page, "admin-manual-print-done");
  assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${jobId}'`)[0].status, "COMPLETED");
  assert.deepEqual(inst.rows(`SELECT amount, payment_mode FROM transactions WHERE job_id = '${jobId}'`),
    [{ amount: 7.5, payment_mode: "CASH" }]);
});

test("a page served from another port of this host cannot act for the signed-in owner", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  const page = await desk(t);
  await signIn(page, base);
  const kept = await upload(base, "Dora", [["a.pdf", pdfBytes()]]);
  const pending = await upload(base, "Eli", [["b.pdf", pdfBytes()]]);

  // The cookie is SameSite=Strict, yet a browser sends it to every port of 127.0.0.1: only the server's
  // own check stops these. A form post to delete, an image that approves, a script post to the switch.
  const attack = `<!doctype html><html><body>
    <iframe name="sink"></iframe>
    <form id="f" method="post" action="${base}/admin/delete/${kept}" target="sink"></form>
    <img src="${base}/admin/approve/${pending}">
    <script>
      document.getElementById("f").submit();
      fetch("${base}/admin/toggle_auto", { method: "POST", mode: "no-cors", credentials: "include",
        body: new URLSearchParams("auto=on") });
    </script></body></html>`;
  const attacker = http.createServer((req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end(attack));
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  t.after(() => attacker.close());
  const seen = (suffix) => page.waitForResponse((r) => r.url() === base + suffix);
  const answers = Promise.all([seen(`/admin/delete/${kept}`), seen(`/admin/approve/${pending}`), seen("/admin/toggle_auto")]);
  await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
  for (const answer of await answers) assert.equal(answer.status(), 403, answer.url());
  assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${kept}'`)[0]?.status, "PENDING_APPROVAL");
  assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${pending}'`)[0].status, "PENDING_APPROVAL");
  assert.equal(inst.rows("SELECT value FROM settings WHERE key = 'auto_approve'")[0].value, "false");

  // The owner's own dashboard still acts with the same session.
  await page.goto(base + "/admin/dashboard");
  await row(page, pending).locator(".approve").click();
  await until(() => inst.rows(`SELECT status FROM jobs WHERE job_id = '${pending}'`)[0].status !== "PENDING_APPROVAL",
    "the owner's approval");
});

test("the owner adds a staff account; staff run the counter without the owner's controls", async (t) => {
  const s = await shop(t);
  if (!s) return;
  const { inst, base } = s;
  const owner = await desk(t);
  await signIn(owner, base);
  const jobId = await upload(base, "Fay", [["a.pdf", pdfBytes()]]);
  await owner.click("a[href='/admin/accounts']");
  await owner.fill("#add-username", "asha");
  await owner.fill("#add-password", "asha-pass");
  await Promise.all([owner.waitForURL(/\/admin\/accounts$/), owner.click("#add-submit")]);
  await owner.locator("tr[data-username='asha']").waitFor();
  await screenshot(owner, "admin-accounts");

  const staff = await desk(t);
  await staff.goto(base + "/admin/login");
  await staff.fill("#username", "asha");
  await staff.fill("#password", "asha-pass");
  await Promise.all([staff.waitForURL(/\/admin\/dashboard$/), staff.click("#login-submit")]);
  assert.equal(await staff.locator("#signed-in-as").textContent(), "asha");
  await row(staff, jobId).waitFor();
  // What staff may not do is not offered: no delete, no settings, prices or payment, no setup or poster.
  assert.equal(await row(staff, jobId).locator(".delete").count(), 0);
  await owner.goto(base + "/admin/dashboard");
  await row(owner, jobId).locator(".delete").waitFor();
  for (const id of ["#prices-form", "#upi-id", "#auto-form"])
    assert.equal(await staff.locator(id).isVisible(), false, id);
  assert.equal(await staff.locator("a[href='/admin/setup'], a[href='/admin/accounts']").count(), 0);
  await screenshot(staff, "admin-dashboard-staff");
  // What they may do works: the approval is theirs.
  await row(staff, jobId).locator(".approve").click();
  await until(() => inst.rows(`SELECT status FROM jobs WHERE job_id = '${jobId}'`)[0].status !== "PENDING_APPROVAL",
    "the staff approval");
  // An owner-only page opened by hand says why it is refused.
  const refused = await staff.goto(base + "/admin/accounts");
  assert.equal(refused.status(), 403);
  assert.match(await staff.locator("body").textContent(), /Only the shop owner may do this/);

  // The owner removes the account: its open dashboard is signed out at once.
  await owner.goto(base + "/admin/accounts");
  await Promise.all([owner.waitForURL(/\/admin\/accounts$/),
    owner.locator("tr[data-username='asha'] .remove").click()]);
  assert.equal(await owner.locator("tr[data-username='asha']").count(), 0);
  await staff.goto(base + "/admin/dashboard");
  assert.equal(new URL(staff.url()).pathname, "/admin/login");
});
