// The walk-in upload page in a real browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture, install, openPage, pdfBytes, screenshot, startServer } from "./harness.mjs";

test("two files upload and land on the preview page", async (t) => {
  const inst = install(t);
  inst.configureShop();
  const base = await startServer(t, inst);
  const page = await openPage(t);
  await page.goto(base + "/");
  await screenshot(page, "upload-empty");

  await page.setInputFiles("#file-input", [fixture(t, "first.pdf", pdfBytes()), fixture(t, "second.pdf", pdfBytes(612, 792))]);
  await page.fill("#customer-name", "Ann");
  assert.equal(await page.locator(".file-item").count(), 2);
  await screenshot(page, "upload-two-files");

  await Promise.all([page.waitForURL(/\/preview\/[0-9a-f]{8}$/), page.click("#upload-button")]);
  const jobId = page.url().split("/").pop();
  const [job] = inst.rows(`SELECT customer_name, source, status, file_count FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual(job, { customer_name: "Ann", source: "LOCAL", status: "PENDING_APPROVAL", file_count: 2 });
});

test("a word document shows the unsupported-type message and makes no job", async (t) => {
  const inst = install(t);
  inst.configureShop();
  const base = await startServer(t, inst);
  const page = await openPage(t);
  await page.goto(base + "/");
  await page.setInputFiles("#file-input", [fixture(t, "ok.pdf", pdfBytes()), fixture(t, "notes.docx", "PK\x03\x04")]);
  await page.click("#upload-button");
  const error = page.locator(".file-item.has-error .file-error");
  await error.waitFor();
  assert.match(await error.textContent(), /'notes\.docx' has an unsupported extension/);
  assert.match(await page.locator(".file-item.has-error .file-name").textContent(), /notes\.docx/);
  await screenshot(page, "upload-unsupported");
  assert.equal(inst.rows("SELECT COUNT(*) AS n FROM jobs")[0].n, 0);
  assert.equal(page.url(), base + "/");

  // Removing the marked file lets the rest through.
  await page.click('.file-item.has-error .remove');
  await Promise.all([page.waitForURL(/\/preview\//), page.click("#upload-button")]);
  assert.equal(inst.rows("SELECT COUNT(*) AS n FROM jobs")[0].n, 1);
});
