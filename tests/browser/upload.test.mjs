// The walk-in upload page in a real browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible, fixture, install, openPage, pdfBytes, pdfPages, screenshot, startServer } from "./harness.mjs";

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

test("a file the shop cannot take is marked, and Upload waits until it is removed", async (t) => {
  const inst = install(t);
  inst.configureShop();
  const base = await startServer(t, inst);
  const page = await openPage(t);
  await page.goto(base + "/");

  // A type the page knows it cannot take: marked at once, nothing is sent.
  await page.setInputFiles("#file-input", [fixture(t, "ok.pdf", pdfBytes()), fixture(t, "archive.zip", "PK\x03\x04")]);
  assert.match(await page.locator(".file-item.has-error .file-error").textContent(), /cannot be printed here/);
  assert.equal(await page.isDisabled("#upload-button"), true);
  await page.click(".file-item.has-error .remove");
  assert.equal(await page.isDisabled("#upload-button"), false);

  // A damaged image only the server can judge: its plain answer beside the file, no path, no job.
  await page.setInputFiles("#file-input", [fixture(t, "holiday.png", "not an image at all")]);
  await page.click("#upload-button");
  const error = page.locator(".file-item.has-error .file-error");
  await error.waitFor();
  assert.equal(await error.textContent(), "Invalid image file: This image could not be read. It may be damaged or not really a PNG.");
  assert.match(await page.locator(".file-item.has-error .file-name").textContent(), /holiday\.png/);
  assert.equal(await page.isDisabled("#upload-button"), true);
  await screenshot(page, "upload-refused");
  assert.equal(inst.rows("SELECT COUNT(*) AS n FROM jobs")[0].n, 0);
  assert.equal(page.url(), base + "/");

  // Removing the marked file lets the rest through.
  await page.click(".file-item.has-error .remove");
  await Promise.all([page.waitForURL(/\/preview\//), page.click("#upload-button")]);
  assert.equal(inst.rows("SELECT COUNT(*) AS n FROM jobs")[0].n, 1);
});

test("the size limit is checked before sending, and an upload can be cancelled", async (t) => {
  const inst = install(t);
  inst.configureShop();
  const base = await startServer(t, inst, { TINTORA_MAX_UPLOAD_MB: "1" });
  const page = await openPage(t);
  let posts = 0;
  let release = null;
  // Holds the upload in flight until the test lets it go.
  // The browser gives the held request up when the page cancels it; only then is the hold let go, or the
  // hold could go on to the server before the cancel reaches the browser's network side.
  const givenUp = new Promise((resolve) => page.on("requestfailed", (r) => {
    if (r.url().endsWith("/local_upload")) resolve();
  }));
  await page.route("**/local_upload", async (route) => {
    posts += 1;
    await new Promise((resolve) => { release = resolve; });
    await route.continue().catch(() => {});
  });
  await page.goto(base + "/");
  assert.match(await page.locator(".upload-limit").textContent(), /Up to 1 MB together/);
  assert.match(await page.locator("#retention").textContent(),
    /^Your documents are deleted 72 hours after your job is finished, or after 7 days if you never send it to print\.$/);

  await page.setInputFiles("#file-input", [fixture(t, "big.pdf", Buffer.concat([pdfBytes(), Buffer.alloc(1200 * 1024, 32)]))]);
  await page.click("#upload-button");
  assert.match(await page.locator("#form-error").textContent(), /at most 1 MB together/);
  assert.equal(posts, 0);

  await page.click(".file-item .remove");
  await page.setInputFiles("#file-input", [fixture(t, "small.pdf", pdfBytes())]);
  await page.click("#upload-button");
  await page.locator("#progress progress").waitFor();
  assert.equal(await page.isDisabled("#upload-button"), true);
  while (posts === 0) await new Promise((r) => setTimeout(r, 50));
  await page.click("#cancel-button");
  assert.match(await page.locator("#form-error").textContent(), /Upload cancelled/);
  assert.equal(await page.isVisible("#progress"), false);
  assert.equal(await page.isDisabled("#upload-button"), false);
  await givenUp;
  release();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(inst.rows("SELECT COUNT(*) AS n FROM jobs")[0].n, 0);
  assert.equal(page.url(), base + "/");
});

// Without JavaScript the upload page is a plain form post: it lands on the new order's tracking page, a
// refusal is a page that says why, and the pages that need the script say so instead of spinning.
test("without JavaScript the form uploads, refusals are pages, and the pages say what they need", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  const base = await startServer(t, inst);
  const scripted = await openPage(t);
  const context = await scripted.context().browser().newContext({ javaScriptEnabled: false, viewport: { width: 390, height: 844 } });
  const page = await context.newPage();

  await page.goto(base + "/");
  await page.setInputFiles("#file-input", [fixture(t, "two.pdf", pdfPages(2))]);
  await page.fill("#customer-name", "Asha");
  await Promise.all([page.waitForURL(/\/track\/[0-9a-f]{8}$/), page.click("#upload-button")]);
  const jobId = page.url().split("/").pop();
  const [job] = inst.rows(`SELECT customer_name, status FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual(job, { customer_name: "Asha", status: "PENDING_APPROVAL" });
  assert.match(await page.locator("#receipt-files").textContent(), /two\.pdf/);
  assert.match(await page.locator("main").textContent(), /needs JavaScript/);

  await page.goto(base + "/");
  await page.setInputFiles("#file-input", [fixture(t, "notes.xyz", "plain words")]);
  const [refused] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("/local_upload")), page.click("#upload-button")]);
  assert.equal(refused.status(), 400);
  await page.waitForLoadState();
  assert.equal(await page.title(), "Unsupported file type");
  assert.match(await page.locator("main").textContent(), /notes\.xyz/);
  assert.equal(await page.getByRole("link", { name: "Choose your files again" }).getAttribute("href"), "/");
  assert.equal(inst.rows("SELECT COUNT(*) AS n FROM jobs")[0].n, 1, "a refused upload makes no job");
  // axe needs a page that runs scripts: the same refusal page, served at the same address.
  const html = await page.content();
  await scripted.route(base + "/local_upload", (route) => route.fulfill({ status: 400, contentType: "text/html", body: html }));
  await scripted.goto(base + "/local_upload");
  await assertAccessible(scripted, "upload-refused-without-script");

  await page.goto(base + "/preview/" + jobId);
  assert.equal(await page.isVisible("#loading"), false, "no spinner that never ends");
  assert.match(await page.locator("main").textContent(), /needs JavaScript/);
  await context.close();
});
