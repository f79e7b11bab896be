// Every page and its states on a phone and at a desk: no accessibility violations (axe-core), the back
// links readable, and nothing fetched from outside the shop's server.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import {
  DESKTOP, PHONE, assertAccessible, contrastOf, fixture, install, openPage, pdfBytes, pdfPages, startServer,
} from "./harness.mjs";

const PASSWORD = "owner-1234";

/** A shop ready for customers whose owner signs in with PASSWORD (an older plain hash: the login upgrades it). */
function readyShop(t) {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  const hash = createHash("sha256").update(PASSWORD).digest("hex");
  inst.sql(`UPDATE settings SET value = '${hash}' WHERE key = 'admin_password';
            INSERT OR REPLACE INTO settings (key, value) VALUES ('currency', 'KES');`);
  return inst;
}

async function upload(base, name, bytes) {
  const form = new FormData();
  form.append("files", new Blob([bytes], { type: "application/pdf" }), name);
  form.append("customer_name", "Ann");
  return (await (await fetch(base + "/local_upload", { method: "POST", body: form })).json()).job_id;
}

/** Every request the page's tabs make must stay on the shop's server. */
function recordForeignRequests(page, base) {
  const foreign = [];
  page.context().on("request", (r) => {
    const url = r.url();
    // The browser's own PDF viewer loads its parts from chrome:// and chrome-extension:// addresses.
    if (/^(https?|wss?):/.test(url) && !url.startsWith(base)) foreign.push(url);
  });
  return foreign;
}

for (const [label, viewport] of [["phone", PHONE], ["desk", DESKTOP]]) {
  test(`customer pages on a ${label} have no accessibility violations`, async (t) => {
    const inst = readyShop(t);
    const base = await startServer(t, inst);
    const page = await openPage(t, viewport);
    const foreign = recordForeignRequests(page, base);

    await page.goto(base + "/");
    await assertAccessible(page, "upload, empty");
    await page.setInputFiles("#file-input", [fixture(t, "notes.pdf", pdfBytes()), fixture(t, "photo.png", "not a png")]);
    await page.click("#upload-button");
    await page.locator(".file-item.has-error .file-error").waitFor();
    await assertAccessible(page, "upload, a file refused");

    const jobId = await upload(base, "three.pdf", pdfPages(3));
    await page.goto(base + "/preview/" + jobId);
    await page.locator("#checkout").waitFor();
    assert.match(await page.locator("#cost").textContent(), /^KES 6$/);  // three pages at 2, in the shop's currency
    await assertAccessible(page, "preview, ready");
    // The total and the button stay on the screen with the pages above them.
    const bar = await page.locator("#submit").boundingBox();
    assert.ok(bar && bar.y + bar.height <= viewport.height, `Send to print at ${bar && bar.y} is off the screen`);

    // A page left out stays readable: its number keeps full opacity and contrast; the pictures carry no
    // alt text that repeats the button's name.
    await page.locator("#files .thumb").first().click();
    const off = page.locator("#files .thumb.off .page-no").first();
    assert.equal(await off.evaluate((el) => {
      let opacity = 1;
      for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      return opacity;
    }), 1);
    assert.ok(await contrastOf(page, "#files .thumb.off .page-no") >= 4.5);
    assert.deepEqual([...new Set(await page.locator("#files .thumb img").evaluateAll((imgs) => imgs.map((i) => i.alt)))], [""]);
    await assertAccessible(page, "preview, a page left out");

    await page.goto(base + "/preview/nosuchjob");
    assert.equal(await page.title(), "Job not found");
    await assertAccessible(page, "preview of an unknown order");

    await page.goto(base + "/track/" + jobId);
    await page.locator("#status-text", { hasText: "Not sent to print yet" }).waitFor();
    assert.equal(await page.locator("#status-region").getAttribute("role"), "status");
    // Nothing chosen yet: no price, rather than an amount of 0 to pay.
    assert.equal(await page.locator("#total-pay").isVisible(), false);
    assert.match(await page.locator("#total-unpriced").textContent(), /^Not priced yet/);
    await assertAccessible(page, "tracking, never sent");
    await page.goto(base + "/track/nosuchjob");
    await page.locator("#status-text", { hasText: "could not find" }).waitFor();
    await assertAccessible(page, "tracking, unknown order");

    // Any other address: a page of its own, in the shop's language, with a way back.
    const missing = await page.goto(base + "/no/such/page");
    assert.equal(missing.status(), 404);
    assert.equal(await page.title(), "Page not found");
    assert.equal(await page.locator("html").getAttribute("lang"), "en");
    assert.equal(await page.locator(".back-link").getAttribute("href"), "/");
    await assertAccessible(page, "an unknown address");

    assert.deepEqual(foreign, []);
  });

  // The receipt in every state says only what holds: the printer's problem instead of "Printing now",
  // nothing to pay for an order turned away or failed, "Ready to collect" once printed.
  test(`the tracking page on a ${label} is a true receipt in every state`, async (t) => {
    const inst = readyShop(t);
    const base = await startServer(t, inst);
    const page = await openPage(t, viewport);
    const jobId = await upload(base, "Quarterly-report.pdf", pdfPages(2));
    const set = (columns) => inst.sql(`UPDATE jobs SET ${columns} WHERE job_id = '${jobId}'`);
    set("status = 'QUEUED', cost = 12, copies = 2, updated_at = datetime('now', '+1 minute')");

    await page.goto(base + "/track/" + jobId);
    await page.locator("#status-badge", { hasText: "In queue" }).waitFor();
    assert.equal(await page.locator("#shop-name").textContent(), "shop-1");
    assert.match(await page.locator("#ordered-at").textContent(), /^Ordered \d{1,2} [A-Z][a-z]{2} \d{4}, \d{2}:\d{2}$/);
    assert.equal(await page.locator("#receipt-files .file-name").textContent(), "Quarterly-report.pdf");
    assert.equal(await page.locator("#receipt-cost").textContent(), "KES 12");
    assert.equal(await page.locator('#progress-steps [aria-current="step"]').textContent(), "Approved");
    await assertAccessible(page, "tracking, queued");

    // A printer that reports a problem (the test CUPS queue is stopped "Out for service") holds the job.
    if (process.env.TINTORA_CUPS_SERVER) {
      inst.sql("UPDATE settings SET value = 'Stopped_Printer' WHERE key = 'selected_printer'");
      set("status = 'PRINTING', spooler_printer = 'Stopped_Printer'");
      await page.locator("#status-text", { hasText: "Waiting for the printer" }).waitFor({ timeout: 20000 });
      assert.match(await page.locator("#status-detail").textContent(),
        /^The printer needs attention: stopped: Out for service\./);
      assert.equal(await page.locator('#progress-steps [aria-current="step"]').textContent(), "Printing");
      await assertAccessible(page, "tracking, the printer stopped");
    }

    const states = [
      ["COMPLETED", "Ready to collect", "#total-pay"],
      ["REJECTED", "Rejected", "#total-nothing"],
      ["FAILED", "Printing failed", "#total-nothing"],
    ];
    for (const [status, words, total] of states) {
      set(`status = '${status}'`);
      await page.reload();
      await page.locator("#status-text", { hasText: words }).waitFor();
      assert.equal(await page.locator(total).isVisible(), true, total);
      assert.doesNotMatch(await page.locator("main").innerText(), status === "COMPLETED" ? /Nothing to pay/ : /Pay at the counter/);
      assert.equal(await page.locator("#progress-steps").isVisible(), status === "COMPLETED");
      await assertAccessible(page, "tracking, " + status.toLowerCase());
    }

    // On paper: the receipt without the page's screen notes.
    set("status = 'COMPLETED'");
    await page.reload();
    await page.locator("#status-text", { hasText: "Ready to collect" }).waitFor();
    await page.emulateMedia({ media: "print" });
    assert.equal(await page.locator(".screen-only").isVisible(), false);
    assert.equal(await page.locator("#receipt-cost").isVisible(), true);
    assert.equal(await page.locator("#status-badge").evaluate((e) => getComputedStyle(e).backgroundColor), "rgba(0, 0, 0, 0)");
  });

  // A busy shop: what needs the owner sits above the jobs, and the list is one line per job at a desk
  // (ten or more on the first screen) and a small card with its main action on a phone.
  test(`the dashboard on a ${label} puts what needs the owner first and lists jobs compactly`, async (t) => {
    const inst = readyShop(t);
    const statuses = ["PENDING_APPROVAL", "COMPLETED", "FAILED", "REJECTED"];
    // A failed job's reason holds the print system's words: outside text, shown as text.
    const reason = (i) => `The printer Front_Desk refused the job (lp: <b>job ${i}</b> not accepted): check the printer, ` +
      "or choose another on the dashboard, then approve the job again";
    let rows = "";
    for (let i = 0; i < 30; i++) {
      rows += `INSERT INTO jobs (job_id, customer_name, source, status, created_at, updated_at, file_paths, copies,
                 cost, color_mode, duplex, pages_per_sheet, failure_reason) VALUES ('job${String(i).padStart(5, "0")}',
                 'Customer number ${i}', 'LOCAL', '${statuses[i % 4]}', datetime('now', '-${i} minutes'),
                 datetime('now', '-${i} minutes', '+1 second'), '["/nowhere/report-${i}.pdf", "/nowhere/b.pdf"]',
                 2, 12.5, 'COLOR', 'DOUBLE', 2, ${statuses[i % 4] === "FAILED" ? `'${reason(i)}'` : "NULL"});`;
    }
    inst.sql(rows + `INSERT INTO transactions (job_id, amount, payment_mode) VALUES ('job00001', 12.5, 'CASH');
      INSERT INTO transactions (job_id, amount, payment_mode, created_at) VALUES ('old', 40, 'CASH', '2020-01-01 10:00:00');`);
    const cups = !!process.env.TINTORA_CUPS_SERVER;
    if (cups) inst.sql("UPDATE settings SET value = 'Stopped_Printer' WHERE key = 'selected_printer'");
    const base = await startServer(t, inst);
    const page = await openPage(t, viewport);
    await page.context().addCookies([{ name: "tintora_session", value: inst.adminCookie(), url: base }]);
    await page.goto(base + "/admin/dashboard");
    await page.locator("#refresh-state", { hasText: "Updated" }).waitFor();

    assert.equal(await page.locator("h1").count(), 1);
    // Today's takings, not the history's; the failed and waiting jobs lead to their lists.
    assert.equal(await page.locator("#today-revenue").textContent(), "KES 12.5");
    assert.equal(await page.locator("#today-prints").textContent(), "1");
    assert.equal(await page.locator("#failed-count").textContent(), "7");
    assert.equal(await page.locator("#failed-chip").getAttribute("href"), "/admin/dashboard?status=FAILED");
    assert.equal(await page.locator("#pending-chip").getAttribute("href"), "/admin/dashboard?status=PENDING_APPROVAL");
    if (cups) {
      const alert = page.locator("#printer-alerts .alert", { hasText: "Stopped_Printer" });
      await alert.waitFor({ timeout: 20000 });
      assert.match(await alert.textContent(), /Stopped: Out for service\. Resume the printer/);
      const jobs = await page.locator("#jobs-title").boundingBox();
      assert.ok((await alert.boundingBox()).y < jobs.y, "the printer's problem comes before the jobs");
    }
    // The latest failed jobs with their reasons come before the jobs, and each failed row says why.
    const failures = page.locator("#failure-alerts .alert");
    assert.equal(await failures.count(), 2);
    assert.equal(await failures.first().textContent(), "Job job00002 of Customer number 2 failed: " + reason(2));
    assert.equal(await failures.first().locator("a").getAttribute("href"), "/admin/view_job/job00002");
    const failure = await failures.first().boundingBox();
    assert.ok(failure.y < (await page.locator("#jobs-title").boundingBox()).y);
    // Readable: at a desk a line with the reason's first words, on a phone up to three lines.
    if (label === "desk") {
      assert.ok(failure.height >= 18, `a failed job's line is ${failure.height} px high`);
      assert.ok(await failures.first().locator(".failure-reason").evaluate((e) => e.getBoundingClientRect().width >= 250),
        "the reason is cut to nothing");
    } else {
      assert.ok(failure.height >= 50, `a failed job's lines are ${failure.height} px high`);
    }
    assert.equal(await page.locator('#job-rows tr[data-job-id="job00006"] .failure-reason').textContent(), reason(6));
    assert.equal(await page.locator('#job-rows tr[data-job-id="job00005"] .failure-reason').count(), 0);
    assert.equal(await page.locator("main b").count(), 0, "the reason's markup is shown as text");
    await assertAccessible(page, "dashboard, a busy shop with problems");
    // The printing badge reads at 4.5:1; a fresh printer list leaves no empty note under the printer choice.
    inst.sql("UPDATE jobs SET status = 'PRINTING' WHERE job_id = 'job00029'");
    const printing = page.locator('#job-rows tr[data-job-id="job00029"] .badge.printing');
    await printing.waitFor();
    assert.ok(await contrastOf(page, "#job-rows .badge.printing") >= 4.5);
    assert.ok(await page.locator(".controls .note").evaluateAll((notes) => notes.every((n) => n.textContent.trim())),
      "an empty note under the printer choice");

    const heights = await page.locator("#job-rows tr").evaluateAll((trs) => trs.map((tr) => tr.getBoundingClientRect()));
    if (label === "desk") {
      const inView = heights.filter((r) => r.bottom <= viewport.height).length;
      assert.ok(inView >= 10, `${inView} jobs on the first screen`);
    } else {
      const tallest = Math.max(...heights.map((r) => r.height));
      assert.ok(tallest <= 160, `a job's card is ${tallest} px high`);
    }
    assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), "the page scrolls sideways");
    // The main action is on each row, in view; a finished job's reads "Reprint".
    const done = page.locator('#job-rows tr[data-job-id="job00001"]');
    assert.equal(await done.locator(".approve").textContent(), "Reprint");
    const open = page.locator('#job-rows tr[data-job-id="job00000"] .approve');
    assert.equal(await open.textContent(), "Approve");
    const box = await open.boundingBox();
    assert.ok(box.x + box.width <= viewport.width, "Approve is cut off");
  });

  test(`owner pages on a ${label} have no accessibility violations`, async (t) => {
    const inst = readyShop(t);
    const base = await startServer(t, inst);
    const jobId = await upload(base, "report.pdf", pdfPages(2));
    const page = await openPage(t, viewport);
    const foreign = recordForeignRequests(page, base);

    await page.goto(base + "/admin/login");
    await assertAccessible(page, "login");
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(/\/admin\/dashboard$/), page.press('input[name="password"]', "Enter")]);
    await page.locator("#whatsapp-panel h2").waitFor();
    const row = page.locator(`#job-rows tr[data-job-id="${jobId}"]`);
    // Never sent by its customer: shown apart and not waiting for the owner.
    await row.locator(".badge.unsent", { hasText: "Not sent by the customer yet" }).waitFor();
    assert.equal(await page.locator("#pending-count").textContent(), "0");
    assert.match(await row.locator(".job-meta").textContent(), /^Walk-in · (Today )?.*\d{1,2}:\d{2}/);
    assert.match(await page.locator("#total-revenue").textContent(), /^KES 0$/);
    // The jobs fit: no sideways scrolling on either screen, the last action in view at a desk.
    assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), "the page scrolls sideways");
    const del = await row.locator(".delete").boundingBox();
    assert.ok(del.x + del.width <= viewport.width, "Delete is cut off");
    // The chart is drawn by the page itself: 30 days of bars from its own JSON answer.
    await page.locator("#chart-days svg").waitFor();
    assert.equal(await page.locator("#chart-days svg rect.chart-bar").count(), 30);
    assert.match(await page.locator("#chart-summary").textContent(), /KES 0 from 0 prints in the last 30 days/);
    await assertAccessible(page, "dashboard");
    // Rejecting asks first, naming the job; keeping it changes nothing.
    await row.locator(".reject").click();
    const question = page.locator("#confirm-dialog");
    await question.waitFor();
    assert.match(await question.locator("#confirm-dialog-title").textContent(), new RegExp(`Reject job ${jobId}\\?`));
    await assertAccessible(page, "dashboard, asking before a rejection");
    await page.click("#confirm-dialog-cancel");
    assert.equal(inst.rows(`SELECT status FROM jobs WHERE job_id = '${jobId}'`)[0].status, "PENDING_APPROVAL");

    await page.goto(base + "/admin/view_job/" + jobId);
    await page.locator("#loading").waitFor({ state: "hidden" });
    await assertAccessible(page, "job view");
    await page.goto(base + "/admin/view_job/nosuchjob");
    await assertAccessible(page, "job view of an unknown job");

    // Headless Chromium has no print dialog; the page's own call would only unsettle the PDF viewer.
    await page.addInitScript(() => { window.print = () => {}; });
    await page.goto(base + "/admin/manual_print/" + jobId);
    await assertAccessible(page, "manual print");
    // The confirmation comes after the documents.
    const frame = await page.locator(".pdf-frame").last().boundingBox();
    const confirm = await page.locator("#confirm").boundingBox();
    assert.ok(confirm.y > frame.y, "the completion button follows the documents");
    inst.sql(`UPDATE jobs SET file_paths = '["/nowhere/gone.pdf"]' WHERE job_id = '${jobId}'`);
    const broken = await page.goto(base + "/admin/manual_print/" + jobId);
    assert.equal(broken.status(), 500);
    assert.match(await page.locator("h1").textContent(), /cannot be printed here/);
    await assertAccessible(page, "manual print of a broken job");
    assert.ok(await contrastOf(page, ".back-link") >= 4.5);

    await page.goto(base + "/admin/generate_qr_form");
    await assertAccessible(page, "poster form");
    assert.ok(await contrastOf(page, ".back") >= 4.5, "Back to the dashboard is readable");
    await page.goto(base + "/admin/setup");
    assert.equal(await page.inputValue("#shop-id"), "shop-1");
    assert.equal(await page.inputValue("#currency"), "KES");
    await assertAccessible(page, "setup, opened again");

    await page.goto(base + "/admin/view_job/" + jobId);
    assert.ok(await contrastOf(page, ".back") >= 4.5, "Back to the dashboard is readable");

    assert.deepEqual(foreign, []);
  });
}

// The receipt is one link away on the customer's tracking page and on the owner's view of the job, and the
// owner's "Print receipt" comes back to the view saying it went to the main printer.
test("the tracking page and the job view link the receipt, and Print receipt sends it", async (t) => {
  const inst = readyShop(t);
  const base = await startServer(t, inst);
  const jobId = await upload(base, "report.pdf", pdfPages(2));
  const page = await openPage(t, PHONE);
  await page.goto(base + "/track/" + jobId);
  assert.equal(await page.locator("#receipt-pdf").getAttribute("href"), `/receipt/${jobId}.pdf`);
  assert.equal(await page.locator("#receipt-roll").getAttribute("href"), `/receipt/${jobId}.pdf?width=80mm`);
  for (const id of ["#receipt-pdf", "#receipt-roll"]) {
    const answer = await page.request.get(base + (await page.locator(id).getAttribute("href")));
    assert.equal(answer.status(), 200, id);
    assert.equal(answer.headers()["content-type"], "application/pdf", id);
    assert.equal((await answer.body()).subarray(0, 5).toString(), "%PDF-", id);
  }
  await assertAccessible(page, "tracking, with the receipt's links");

  await page.context().addCookies([{ name: "tintora_session", value: inst.adminCookie(), url: base }]);
  await page.goto(base + "/admin/view_job/" + jobId);
  await page.locator("#loading").waitFor({ state: "hidden" });
  assert.equal(await page.locator("#receipt-link").getAttribute("href"), `/receipt/${jobId}.pdf`);
  await assertAccessible(page, "job view, with the receipt");
  if (process.env.TINTORA_CUPS_SERVER) {
    await Promise.all([page.waitForURL(/\?receipt=printed$/), page.click("#print-receipt")]);
    await page.locator("#receipt-note", { hasText: "The receipt was sent to the main printer." }).waitFor();
    await assertAccessible(page, "job view, the receipt printed");
    assert.equal(inst.rows("SELECT COUNT(*) AS n FROM transactions")[0].n, 0);
  }
});

// Without the page's script the dashboard's links still ask before turning a job away or printing a
// finished one again, on a page that names the job; only its own button acts.
test("without JavaScript, Reject and Print again ask on a page of their own", async (t) => {
  const inst = readyShop(t);
  const base = await startServer(t, inst);
  const open = await upload(base, "notes.pdf", pdfPages(1));
  const done = await upload(base, "done.pdf", pdfPages(1));
  inst.sql(`UPDATE jobs SET status = 'PENDING_APPROVAL', updated_at = datetime('now', '+1 minute') WHERE job_id = '${open}';
            UPDATE jobs SET status = 'COMPLETED', cost = 2 WHERE job_id = '${done}';`);
  const browser = (await openPage(t)).context().browser();
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: DESKTOP });
  await context.addCookies([{ name: "tintora_session", value: inst.adminCookie(), url: base }]);
  const page = await context.newPage();
  const statusOf = (id) => inst.rows(`SELECT status FROM jobs WHERE job_id = '${id}'`)[0].status;

  await page.goto(base + "/admin/dashboard");
  await page.locator(`#job-rows tr[data-job-id="${done}"] .approve`).click();
  assert.equal(await page.locator("h1").textContent(), `Print job ${done} again?`);
  assert.match(await page.locator("main").textContent(), /Ann was already printed.*adds its cost \(KES 2\)/s);
  await page.click(".back-link");
  assert.equal(statusOf(done), "COMPLETED");

  await page.locator(`#job-rows tr[data-job-id="${open}"] .reject`).click();
  assert.equal(await page.locator("h1").textContent(), `Reject job ${open}?`);
  assert.equal(statusOf(open), "PENDING_APPROVAL");
  await Promise.all([page.waitForURL(/\/admin\/dashboard$/), page.click(".confirm-link")]);
  assert.equal(statusOf(open), "REJECTED");
});
