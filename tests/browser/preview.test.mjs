// The customer's way from upload to tracking: previews, settings, the cost, submission, the order's end.
import assert from "node:assert/strict";
import { test } from "node:test";
import fs from "node:fs";
import { assertAccessible, DESKTOP, fixture, install, openPage, pdfColourPages, pdfPages, pdfSlowLastPage, PHONE, screenshot, startServer } from "./harness.mjs";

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
  const end = process.env.TINTORA_CUPS_SERVER ? "Ready to collect" : /Ready to collect|Printing failed/;
  await page.locator("#status-text", { hasText: end }).waitFor({ timeout: 30000 });
  assert.match(await page.locator("#order-code").textContent(), new RegExp(jobId));
  assert.match(await page.locator("#receipt-files").textContent(), /three\.pdf\s+2 pages/);
  assert.equal(await page.locator("#receipt-copies").textContent(), "2 copies");
  assert.equal(await page.locator("#receipt-cost").textContent(), "40");
  await screenshot(page, "track-done");
});

// Every page shows as soon as it is written: with a last page that takes seconds to render, the first
// pages are on screen while the last one still waits; a file that fails takes the pages shown away again.
test("previews show page by page, first pages first", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  const base = await startServer(t, inst);
  const upload = async (...files) => {
    const form = new FormData();
    for (const [name, bytes] of files) form.append("files", new Blob([bytes], { type: "application/pdf" }), name);
    return (await (await fetch(base + "/local_upload", { method: "POST", body: form })).json()).job_id;
  };
  const page = await openPage(t);
  // Which thumbnails show an image, each time the page changes.
  await page.addInitScript(() => {
    window.shownStates = [];
    new MutationObserver(() => {
      const state = [...document.querySelectorAll(".thumb")].map((b) => (b.querySelector("img") ? 1 : 0)).join("");
      if (state && state !== window.shownStates.at(-1)) window.shownStates.push(state);
    }).observe(document, { childList: true, subtree: true });
  });

  const slow = await upload(["slow.pdf", pdfSlowLastPage(4)]);
  await page.goto(base + "/preview/" + slow);
  await page.locator(".thumb img").first().waitFor();
  assert.equal(await page.locator(".thumb").last().locator(".thumb-wait .spinner").count(), 1);
  assert.match(await page.locator("#loading").textContent(), /of 4 ready/);
  assert.equal(await page.isVisible("#checkout"), false, "nothing to send while pages are still coming");
  await assertAccessible(page, "preview-partly-ready");
  await screenshot(page, "preview-partly-ready");
  await page.locator("#loading").waitFor({ state: "hidden", timeout: 60000 });
  assert.equal(await page.locator(".thumb img").count(), 4);
  assert.equal(await page.isVisible("#checkout"), true);
  const states = await page.evaluate(() => window.shownStates);
  assert.ok(states.some((s) => s.startsWith("1") && s.endsWith("0")), "page 1 shown before page 4: " + states);
  assert.equal(states.at(-1), "1111");

  // The second file is damaged after upload: the first file's pages may show, then the page says which
  // file failed and offers nothing to send.
  const broken = await upload(["good.pdf", pdfSlowLastPage(3)], ["notes.pdf", pdfPages(1)]);
  const [row] = inst.rows(`SELECT file_paths FROM jobs WHERE job_id = '${broken}'`);
  fs.writeFileSync(JSON.parse(row.file_paths)[1], "%PDF-1.4 damaged");
  await page.goto(base + "/preview/" + broken);
  await page.locator("#preview-error").waitFor({ timeout: 60000 });
  assert.match(await page.locator("#preview-error").textContent(), /could not be opened for its preview \(notes\.pdf\)/);
  assert.equal(await page.locator(".thumb").count(), 0);
  assert.equal(await page.isVisible("#checkout"), false);
  await assertAccessible(page, "preview-failed");

  // Documents removed for privacy: the server's reason, then the advice, each a sentence.
  const removed = await upload(["old.pdf", pdfPages(1)]);
  inst.sql(`UPDATE jobs SET file_deleted = 1 WHERE job_id = '${removed}'`);
  await page.goto(base + "/preview/" + removed);
  await page.locator("#preview-error").waitFor({ timeout: 60000 });
  assert.equal(await page.locator("#preview-error").textContent(),
    "Your documents were removed for privacy after the order was finished. " +
    "Please ask at the counter or upload the files again.");
  assert.equal(await page.isVisible("#checkout"), false);
  await assertAccessible(page, "preview-documents-removed");

  // A refusal that carries only its reason (a page limit) shows that reason.
  await page.route("**/generate_preview", (route) => route.fulfill({
    status: 400, contentType: "application/json",
    body: JSON.stringify({ error: "big.pdf has 2001 pages; at most 2000 can be printed" }),
  }));
  await page.goto(base + "/preview/" + removed);
  await page.locator("#preview-error").waitFor({ timeout: 60000 });
  assert.equal(await page.locator("#preview-error").textContent(),
    "Your documents could not be previewed. big.pdf has 2001 pages; at most 2000 can be printed. " +
    "Please ask at the counter or upload the files again.");
  await page.unroute("**/generate_preview");

  // The progress answer of an order that does not exist.
  const unknown = await fetch(base + "/preview/nosuchjob/progress");
  assert.equal(unknown.status, 404);
  assert.deepEqual(await unknown.json(), { error: "Job not found" });
});

// On a phone the grid shows small images, each in its page's place and shape from the start, and a page's
// full-size image is fetched only when the customer opens that page.
test("thumbnails keep each page's shape, stay light, and the full-size page comes only when opened", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  const base = await startServer(t, inst);
  const page = await openPage(t, PHONE);
  await page.goto(base + "/no-such-page");
  // A phone photo: 2400 x 1800 pixels of colour, drawn by the browser.
  const photo = Buffer.from(await page.evaluate(() => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 2400, height: 1800 });
    const g = canvas.getContext("2d");
    const fill = g.createLinearGradient(0, 0, 2400, 1800);
    fill.addColorStop(0, "#c33"); fill.addColorStop(0.5, "#3c6"); fill.addColorStop(1, "#36c");
    g.fillStyle = fill;
    g.fillRect(0, 0, 2400, 1800);
    for (let i = 0; i < 3000; i++) {
      g.fillStyle = `hsl(${i % 360} 70% 50%)`;
      g.fillRect((i * 7919) % 2400, (i * 104729) % 1800, 24, 24);
    }
    return canvas.toDataURL("image/jpeg", 0.92).split(",")[1];
  }), "base64");
  const form = new FormData();
  form.append("files", new Blob([pdfPages(3)], { type: "application/pdf" }), "report.pdf");
  form.append("files", new Blob([photo], { type: "image/jpeg" }), "photo.jpg");
  const jobId = (await (await fetch(base + "/local_upload", { method: "POST", body: form })).json()).job_id;

  const asked = [];
  page.on("request", (request) => asked.push(new URL(request.url()).pathname));
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/thumb/0/2", async (route) => { await held; await route.continue(); });
  await page.goto(base + "/preview/" + jobId, { waitUntil: "domcontentloaded" });
  await page.locator(".thumb img").nth(2).waitFor();
  const waiting = await page.locator(".thumb").nth(2).boundingBox();
  assert.equal(await page.locator(".thumb").nth(2).locator(".thumb-wait").count(), 1);
  release();
  await page.locator("#loading").waitFor({ state: "hidden" });
  const shown = await page.locator(".thumb").nth(2).boundingBox();
  assert.ok(Math.abs(waiting.height - shown.height) < 1, `the page's place kept its size: ${waiting.height} then ${shown.height}`);

  const images = await page.locator(".thumb img").evaluateAll((imgs) => imgs.map((i) => ({ path: new URL(i.src).pathname, width: i.naturalWidth })));
  assert.equal(images.length, 4);
  for (const image of images) {
    assert.match(image.path, new RegExp(`^/preview/${jobId}/thumb/\\d/\\d$`));
    assert.ok(image.width >= 399 && image.width <= 400, JSON.stringify(image));
  }
  const photoThumb = await fetch(base + `/preview/${jobId}/thumb/1/0`);
  assert.equal(photoThumb.headers.get("content-type"), "image/jpeg");
  assert.ok((await photoThumb.arrayBuffer()).byteLength <= 120 * 1024);
  assert.deepEqual(asked.filter((p) => p.startsWith("/data/previews/")), [], "no full-size image before a page is opened");
  await assertAccessible(page, "preview-thumbnails");

  await page.getByRole("button", { name: "View page 1 of photo.jpg full size" }).click();
  const opened = page.locator("#page-view img");
  await page.waitForFunction(() => {
    const img = document.querySelector("#page-view img");
    return img && img.complete && img.naturalWidth > 0;
  });
  assert.equal(new URL(await opened.evaluate((i) => i.src)).pathname, `/data/previews/${jobId}_f1_p0.png`);
  assert.ok(await opened.evaluate((i) => i.naturalWidth) > 400, "the opened page is the full-size image");
  assert.equal(asked.filter((p) => p.startsWith("/data/previews/")).length, 1);
  await assertAccessible(page, "preview-page-opened");
  await screenshot(page, "preview-page-opened");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#page-view").isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "View page 1 of photo.jpg full size");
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

// The page works the cost out at once; the server's quote, which is what is stored and charged, agrees
// for every choice, and a submission that sends another figure still books the server's.
test("the page's cost formula, the server's quote and the stored cost agree", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  inst.sql(`UPDATE shop_profile SET bw_price = 0.35, color_price = 1.15;
            UPDATE settings SET value = 'false' WHERE key = 'auto_approve';`);
  const base = await startServer(t, inst);
  const form = new FormData();
  form.append("files", new Blob([pdfPages(3)], { type: "application/pdf" }), "three.pdf");
  form.append("files", new Blob([pdfPages(1)], { type: "application/pdf" }), "one.pdf");
  const jobId = (await (await fetch(base + "/local_upload", { method: "POST", body: form })).json()).job_id;
  const page = await openPage(t);
  await page.goto(base + "/preview/" + jobId);
  await page.locator(".thumb").nth(3).waitFor();

  // [copies, pages per sheet, colour mode, pages of file 0 (all when absent), pages of file 1]
  const rows = [
    [1, 1, "BW"], [2, 1, "COLOR"], [7, 6, "COLOR"], [3, 2, "BW", [1]], [999, 4, "COLOR", [0, 2], [0]],
    [5, 9, "BW", [2]], [13, 2, "COLOR", [0, 1]], [1, 1, "COLOR", [1], [0]], [2, 16, "COLOR"],
  ];
  // The menu offers exactly the pages per sheet the server takes: each number from 1 to 17 is either offered
  // and quoted, or neither.
  const offered = await page.locator("#pages-per-sheet option").evaluateAll((os) => os.map((o) => Number(o.value)));
  assert.deepEqual(offered, [1, 2, 4, 6, 9, 16]);
  for (let perSheet = 1; perSheet <= 17; perSheet++) {
    const answer = await fetch(base + "/api/quote", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ job_id: jobId, copies: 1, duplex: "SINGLE", pages_per_sheet: perSheet, color_mode: "BW" }),
    });
    assert.equal(answer.ok, offered.includes(perSheet), `${perSheet} per sheet: ${answer.status}`);
  }

  for (const [copies, perSheet, mode, first, second] of rows) {
    const cost = await page.evaluate(async ({ jobId, copies, perSheet, mode, chosen }) => {
      const Pages = window.TintoraPages;
      const root = document.getElementById("preview-page");
      const prices = { BW: Number(root.dataset.bwPrice), COLOR: Number(root.dataset.colorPrice) };
      const answer = await (await fetch("/generate_preview", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ job_id: jobId }),
      })).json();
      const files = answer.files.map((f) => ({
        ...f, selected: new Set(chosen[f.file_index] || f.pages.map((_, i) => i)),
      }));
      const q = Pages.quote(files, perSheet, copies, mode, prices);
      const body = { job_id: jobId, copies, duplex: "SINGLE", pages_per_sheet: q.perSheet, color_mode: q.mode,
        selected_pages_map: Pages.selectionMap(files), cost: q.total };
      const server = await Pages.serverQuote(body);
      if (!server || server.cost !== q.total) throw new Error("quote " + JSON.stringify(server) + " for " + q.total);
      body.cost = 0.01;  // what a tampered page might send
      const sent = await fetch("/start_print", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      });
      if ((await sent.json()).message !== "Job submitted") throw new Error("not submitted");
      return q.total;
    }, { jobId, copies, perSheet, mode, chosen: [first, second] });
    const [job] = inst.rows(`SELECT cost, shop_cost, page_cost FROM jobs WHERE job_id = '${jobId}'`);
    assert.deepEqual(job, { cost, shop_cost: cost, page_cost: 0.01 },
                     JSON.stringify({ copies, perSheet, mode, first, second }));
  }
});

// With colour charged per page, the preview marks the pages that hold colour, and a colour job costs the
// colour price for their sides alone, here and as stored.
test("colour pages are marked and, charged per page, cost the colour price alone", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  inst.sql(`INSERT INTO settings (key, value) VALUES ('colour_pricing', 'per_page')
            ON CONFLICT(key) DO UPDATE SET value = excluded.value;
            UPDATE settings SET value = 'false' WHERE key = 'auto_approve';`);
  const base = await startServer(t, inst);
  const page = await openPage(t);
  await page.goto(base + "/");
  // Black, red, a neutral grey and blue.
  await page.setInputFiles("#file-input", [fixture(t, "colours.pdf", pdfColourPages(["0 0 0", "1 0 0", "0.5 0.5 0.5", "0 0 1"]))]);
  await Promise.all([page.waitForURL(/\/preview\/[0-9a-f]{8}$/), page.click("#upload-button")]);
  const jobId = page.url().split("/").pop();
  await page.locator("#loading").waitFor({ state: "hidden" });
  const marks = await page.locator(".thumb").evaluateAll((buttons) => buttons.map((b) =>
    [b.getAttribute("aria-label"), b.classList.contains("colour"), getComputedStyle(b, "::after").content]));
  assert.deepEqual(marks, [
    ["Page 1 of colours.pdf", false, "none"],
    ["Page 2 of colours.pdf, in colour", true, '"Colour"'],
    ["Page 3 of colours.pdf", false, "none"],
    ["Page 4 of colours.pdf, in colour", true, '"Colour"'],
  ]);
  assert.equal(await page.locator("#cost").textContent(), "8");  // black and white: 4 x 2
  await page.check('input[name="color_mode"][value="COLOR"]');
  assert.equal(await page.locator("#cost").textContent(), "24");  // 2 x 10 + 2 x 2
  assert.match(await page.locator("#formula").textContent(), /4 sheets: 2 with colour × 10 \+ 2 black & white × 2, × 1 copy = 24/);
  await page.selectOption("#pages-per-sheet", "2");  // black+red, grey+blue: both sides hold colour
  await page.locator("#cost", { hasText: /^20$/ }).waitFor();
  await page.selectOption("#pages-per-sheet", "1");
  await page.locator(".thumb").nth(3).click();  // blue left out: 1 colour side, 2 black
  await page.locator("#cost", { hasText: /^14$/ }).waitFor();
  await assertAccessible(page, "preview with colour pages");
  await screenshot(page, "preview-colour-pages");
  await Promise.all([page.waitForURL(new RegExp(`/track/${jobId}$`)), page.click("#submit")]);
  const [job] = inst.rows(`SELECT cost, color_mode FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual(job, { cost: 14, color_mode: "COLOR" });
});

// The order's files, uploaded as the upload page sends them; the job's identifier.
async function uploadFiles(base, files) {
  const form = new FormData();
  for (const [name, bytes] of files) form.append("files", new Blob([bytes], { type: "application/pdf" }), name);
  return (await (await fetch(base + "/local_upload", { method: "POST", body: form })).json()).job_id;
}

// What the preview shows as chosen: the settings, and per file its chosen pages or that it is left out.
async function shownChoice(page) {
  return page.evaluate(() => ({
    copies: document.getElementById("copies").value,
    color_mode: document.querySelector('input[name="color_mode"]:checked').value,
    duplex: document.querySelector('input[name="duplex"]:checked').value,
    pages_per_sheet: document.getElementById("pages-per-sheet").value,
    files: [...document.querySelectorAll(".file-block")].map((b) => (b.classList.contains("left-out") ? "left out"
      : [...b.querySelectorAll(".thumb")].map((t, i) => (t.getAttribute("aria-pressed") === "true" ? i : null)).filter((i) => i !== null).join(","))),
  }));
}

// On a phone the settings come before the pages. A file can be left out whole: the cost, the order and
// the receipt are then of the other files alone, and leaving every file out is refused in words.
test("on a phone the settings come first, and a whole file can be left out", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  inst.sql("UPDATE settings SET value = 'false' WHERE key = 'auto_approve'");
  const base = await startServer(t, inst);
  const jobId = await uploadFiles(base, [["report.pdf", pdfPages(3)], ["photo2.pdf", pdfPages(1)]]);
  const page = await openPage(t, PHONE);
  await page.goto(base + "/preview/" + jobId);
  await page.locator("#loading").waitFor({ state: "hidden" });
  const settingsBox = await page.locator("#settings").boundingBox();
  const firstFile = await page.locator(".file-block").first().boundingBox();
  assert.ok(settingsBox.y + settingsBox.height <= firstFile.y, `settings ${JSON.stringify(settingsBox)} above the pages ${JSON.stringify(firstFile)}`);
  assert.equal(await page.locator("#cost").textContent(), "8");

  const photo = page.locator(".file-block", { hasText: "photo2.pdf" });
  const report = page.locator(".file-block", { hasText: "report.pdf" });
  // [action, cost shown, the refusal ("" for none)]
  const steps = [
    [() => photo.getByRole("button", { name: "Leave out this file" }).click(), "6", ""],
    [() => report.getByRole("button", { name: "Leave out this file" }).click(), "0", "Every file is left out. Choose at least one file to print."],
    [() => report.getByRole("button", { name: "Print this file" }).click(), "6", ""],
    [() => report.locator(".select-none").click(), "0", "Choose at least one page of report.pdf, or leave that file out."],
    [() => report.locator(".thumb").nth(1).click(), "2", ""],
    [() => report.locator(".select-all").click(), "6", ""],
  ];
  for (const [act, cost, refusal] of steps) {
    await act();
    await page.locator("#cost", { hasText: new RegExp("^" + cost + "$") }).waitFor();
    assert.equal(await page.locator("#submit-error").isVisible() ? await page.locator("#submit-error").textContent() : "", refusal);
    assert.equal(await page.isDisabled("#submit"), Boolean(refusal));
  }
  assert.equal(await photo.locator(".thumb").first().isVisible(), false, "a left-out file's pages are put away");
  assert.match(await photo.textContent(), /Left out: not printed/);
  assert.match(await page.locator("#formula").textContent(), /^3 pages ÷ 1 per sheet = 3 sheets/);
  await assertAccessible(page, "preview with a file left out (phone)");
  await screenshot(page, "preview-file-left-out");

  await Promise.all([page.waitForURL(new RegExp(`/track/${jobId}$`)), page.click("#submit")]);
  const [job] = inst.rows(`SELECT cost, shop_cost, selected_pages FROM jobs WHERE job_id = '${jobId}'`);
  assert.deepEqual({ ...job, selected_pages: JSON.parse(job.selected_pages) },
                   { cost: 6, shop_cost: 6, selected_pages: { 0: [0, 1, 2], 1: false } });
  assert.match(await page.locator("#receipt-files").textContent(), /report\.pdf\s*3 pages\s*photo2\.pdf\s*left out, not printed/);
  assert.equal(await page.locator("#receipt-cost").textContent(), "6");
});

// The preview opened again shows what was chosen: kept by the browser until it is sent, then the order's
// stored settings (on any phone), and the stored ones win once someone else changed them.
test("reopening the preview keeps the settings chosen", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  inst.sql("UPDATE settings SET value = 'false' WHERE key = 'auto_approve'");
  const base = await startServer(t, inst);
  const jobId = await uploadFiles(base, [["report.pdf", pdfPages(3)], ["photo2.pdf", pdfPages(1)], ["notes.pdf", pdfPages(2)]]);
  const page = await openPage(t, PHONE);
  await page.goto(base + "/preview/" + jobId);
  await page.locator("#loading").waitFor({ state: "hidden" });
  const fresh = await shownChoice(page);
  assert.deepEqual(fresh, { copies: "1", color_mode: "BW", duplex: "SINGLE", pages_per_sheet: "1", files: ["0,1,2", "0", "0,1"] });

  await page.click("#copies-up");
  await page.click("#copies-up");
  await page.check('input[name="color_mode"][value="COLOR"]');
  await page.check('input[name="duplex"][value="DOUBLE"]');
  await page.selectOption("#pages-per-sheet", "2");
  await page.locator(".file-block").nth(0).locator(".thumb").nth(1).click();
  await page.locator(".file-block").nth(1).getByRole("button", { name: "Leave out this file" }).click();
  const chosen = { copies: "3", color_mode: "COLOR", duplex: "DOUBLE", pages_per_sheet: "2", files: ["0,2", "left out", "0,1"] };
  assert.deepEqual(await shownChoice(page), chosen);
  const cost = await page.locator("#cost").textContent();

  // Not sent yet: the same browser opens it as it was left.
  await page.reload();
  await page.locator("#loading").waitFor({ state: "hidden" });
  assert.deepEqual(await shownChoice(page), chosen);
  assert.equal(await page.locator("#cost").textContent(), cost);

  // Sent: any browser opens it with the order's settings.
  await Promise.all([page.waitForURL(new RegExp(`/track/${jobId}$`)), page.click("#submit")]);
  const other = await openPage(t, PHONE);
  await other.goto(base + "/preview/" + jobId);
  await other.locator("#loading").waitFor({ state: "hidden" });
  assert.deepEqual(await shownChoice(other), chosen);

  // A change not sent is kept until the order's settings change elsewhere (here the owner's edit).
  await page.goto(base + "/preview/" + jobId);
  await page.locator("#loading").waitFor({ state: "hidden" });
  assert.deepEqual(await shownChoice(page), chosen);
  await page.click("#copies-down");
  await page.reload();
  await page.locator("#loading").waitFor({ state: "hidden" });
  assert.equal((await shownChoice(page)).copies, "2");
  inst.sql(`UPDATE jobs SET copies = 7, selected_pages = '{"2": [1]}', updated_at = '2030-01-01 00:00:00' WHERE job_id = '${jobId}'`);
  await page.reload();
  await page.locator("#loading").waitFor({ state: "hidden" });
  assert.deepEqual(await shownChoice(page), { ...chosen, copies: "7", files: ["0,1,2", "0", "1"] });

  // Printed meanwhile: a change can no longer be sent, and the page opens again with what was.
  inst.sql(`UPDATE jobs SET status = 'COMPLETED' WHERE job_id = '${jobId}'`);
  await page.click("#copies-up");
  await Promise.all([page.waitForURL(new RegExp(`/track/${jobId}$`)), page.click("#submit")]);
  await page.goto(base + "/preview/" + jobId);
  await page.locator("#loading").waitFor({ state: "hidden" });
  assert.equal((await shownChoice(page)).copies, "7");
});

// Each element that takes the focus, Tab after Tab from the top of the page, once round: its place,
// the viewport's height and the checkout bar's top and height at that moment.
async function tabStops(page) {
  await page.locator("h1").click();  // Tab goes on from there
  const stops = [];
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const bar = document.getElementById("checkout").getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return {
        name: el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) || el.id || el.tagName,
        inBar: Boolean(el.closest("#checkout")), top: r.top, bottom: r.bottom, barTop: bar.top, barHeight: bar.height,
        height: window.innerHeight,
      };
    });
    if (!stop || (stops.length && stop.name === stops[0].name)) break;
    stops.push(stop);
  }
  return stops;
}

// The stops not in full view: past the viewport, or (outside the bar) reaching under it.
function outOfView(stops) {
  return stops.filter((s) => s.top < 0 || s.bottom > s.height || (!s.inBar && s.bottom > s.barTop + 0.5));
}

// Tabbing through the whole preview, every element that takes the focus is in full view: inside the
// checkout bar stuck to the bottom, or wholly above it. At a desk the settings stand beside the pages.
test("the checkout bar never covers the focused element", async (t) => {
  const inst = install(t);
  inst.configureShop("shop-1", "Main_Printer");
  const base = await startServer(t, inst);
  const jobId = await uploadFiles(base, [["report.pdf", pdfPages(9)], ["notes.pdf", pdfPages(4)]]);
  for (const [name, viewport] of [["phone", PHONE], ["desk", DESKTOP]]) {
    const page = await openPage(t, viewport);
    await page.goto(base + "/preview/" + jobId);
    await page.locator("#loading").waitFor({ state: "hidden" });
    await page.locator(".view-page").last().waitFor();
    if (name === "desk") {
      const settingsBox = await page.locator("#settings").boundingBox();
      const filesBox = await page.locator("#files").boundingBox();
      assert.ok(settingsBox.x + settingsBox.width <= filesBox.x && settingsBox.y < filesBox.y + 50, "settings beside the pages");
    }
    await assertAccessible(page, `preview ready (${name})`);
    const stops = await tabStops(page);
    assert.deepEqual(outOfView(stops), [], `${name}: focus stops not in full view`);
    // Every stop was seen: 13 pages and their "View", 3 tools per file, 6 settings and "Send to print".
    assert.equal(stops.length, 13 * 2 + 2 * 3 + 6 + 1, `${name}: ${stops.map((s) => s.name).join(" | ")}`);
    // The bar grows with a refusal in it; the focus still stays clear of it.
    await page.locator(".file-block").nth(1).locator(".select-none").click();
    await page.locator("#submit-error").waitFor();
    const taller = await tabStops(page);
    assert.deepEqual(outOfView(taller), [], `${name}: focus stops not in full view beside the refusal`);
    assert.equal(taller.length, stops.length - 1, "all but the disabled \"Send to print\"");
    assert.ok(taller[0].barHeight > stops[0].barHeight, `${name}: the bar grew`);
    await page.locator(".file-block").nth(1).locator(".select-all").click();
    await page.locator(".file-block").nth(1).getByRole("button", { name: "Leave out this file" }).click();
    await assertAccessible(page, `preview with a file left out (${name})`);
    await screenshot(page, "preview-left-out-" + name);
  }
});
