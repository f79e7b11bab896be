// The customer's way from upload to tracking: previews, settings, the cost, submission, the order's end.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture, install, openPage, pdfPages, screenshot, startServer } from "./harness.mjs";

test("preview, choose pages and settings, see the cost, submit and follow the queue", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  const base = await startServer(t, inst);

  // An order submitted ahead of ours, with 20 copies.
  const form = new FormData();
  form.append("files", new Blob([pdfPages(1)], { type: "application/pdf" }), "ahead.pdf");
  const ahead = (await (await fetch(base + "/local_upload", { method: "POST", body: form })).json()).job_id;

  const page = await openPage(t);
  await page.goto(base + "/");
  await page.setInputFiles("#file-input", [fixture(t, "three.pdf", pdfPages(3))]);
  await Promise.all([page.waitForURL(/\/preview\/[0-9a-f]{8}$/), page.click("#upload-button")]);
  const jobId = page.url().split("/").pop();
  await screenshot(page, "preview-loading");

  await page.locator(".thumb img").nth(2).waitFor();
  assert.equal(await page.locator(".thumb").count(), 3, "one thumbnail per page");
  await page.locator("#loading").waitFor({ state: "hidden" });
  await screenshot(page, "preview-ready");

  // A file with no page chosen cannot be sent; select all brings every page back.
  await page.click(".select-none");
  assert.equal(await page.locator("#submit-error").textContent(), "Choose at least one page of three.pdf.");
  assert.equal(await page.isDisabled("#submit"), true);
  await page.click(".select-all");
  assert.equal(await page.isVisible("#submit-error"), false);
  assert.equal(await page.isDisabled("#submit"), false);
  assert.equal(await page.locator(".thumb.off").count(), 0);

  await page.locator(".thumb").nth(1).click();  // leave page 2 out
  await page.click("#copies-up");
  await page.check('input[name="color_mode"][value="COLOR"]');
  // Two pages, one per sheet, two copies, at the colour price of 10.
  assert.equal(await page.locator("#cost").textContent(), "40");
  assert.match(await page.locator("#formula").textContent(), /2 pages .* 2 sheets .* 2 copies .* 10 \(colour\) = 40/);
  await screenshot(page, "preview-chosen");

  const start = await fetch(base + "/start_print", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ job_id: ahead, copies: 20, duplex: "SINGLE", pages_per_sheet: 1, color_mode: "BW", cost: 40 }),
  });
  assert.equal((await start.json()).message, "Job submitted");
  await Promise.all([page.waitForURL(new RegExp(`/track/${jobId}$`)), page.click("#submit")]);

  const [job] = inst.rows(`SELECT copies, color_mode, cost, selected_pages FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual({ ...job, selected_pages: JSON.parse(job.selected_pages) },
                   { copies: 2, color_mode: "COLOR", cost: 40, selected_pages: { 0: [0, 2] } });
  // The engine hands each job to the printer at once, so the page follows the order to its end.
  // Without the private CUPS server the hand-off may be refused: that end is shown as well.
  const end = process.env.TINTORA_CUPS_SERVER ? "Done" : /Done|Printing failed/;
  await page.locator("#status-text", { hasText: end }).waitFor({ timeout: 30000 });
  assert.match(await page.locator("#order-code").textContent(), new RegExp(jobId));
  assert.match(await page.locator("#receipt-files").textContent(), /three\.pdf\s+2 pages/);
  assert.equal(await page.locator("#receipt-copies").textContent(), "2 copies");
  assert.equal(await page.locator("#receipt-cost").textContent(), "40");
  await screenshot(page, "track-done");
});

test("an unknown order is shown as such", async (t) => {
  const inst = install(t);
  inst.configureShop();
  const base = await startServer(t, inst);
  const page = await openPage(t);
  await page.goto(base + "/track/nosuchjob");
  await page.locator("#status-text", { hasText: "could not find" }).waitFor();
  await screenshot(page, "track-unknown");
});
