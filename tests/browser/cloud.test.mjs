// The dashboard's "Fetch online jobs" button against a stand-in cloud service on loopback.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import http from "node:http";
import { test } from "node:test";
import { cleanup, install, openPage, pdfBytes, screenshot, startServer } from "./harness.mjs";

const PASSWORD = "front-desk-1";

/** A cloud service that lists `jobs` for any shop and serves one PDF; null port until listening. */
function fakeCloud(t, jobs) {
  const server = http.createServer((req, res) => {
    if (req.method === "POST" && req.url === "/api/get_jobs_for_shop") {
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ jobs: jobs() }));
    } else if (req.method === "POST" && req.url === "/api/update_job_status") {
      req.resume();
      res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
    } else if (req.url === "/files/menu.pdf") {
      res.writeHead(200, { "Content-Type": "application/pdf" }).end(pdfBytes());
    } else {
      res.writeHead(404).end();
    }
  });
  cleanup(t, () => new Promise((resolve) => server.close(resolve)));
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

test("fetching online jobs shows the count and the new job appears in the table", async (t) => {
  let listed = [];
  const cloudUrl = await fakeCloud(t, () => listed);
  const inst = install(t);
  inst.configureShop("shop-9", "Main_Printer");
  const legacy = createHash("sha256").update(PASSWORD).digest("hex");
  inst.sql(`UPDATE settings SET value = '${legacy}' WHERE key = 'admin_password';
            UPDATE settings SET value = 'false' WHERE key = 'auto_approve';`);
  const base = await startServer(t, inst, { TINTORA_CLOUD_URL: cloudUrl });
  const page = await openPage(t);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(base + "/admin/login");
  await page.fill("#password", PASSWORD);
  await Promise.all([page.waitForURL(/\/admin\/dashboard$/), page.click("#login-submit")]);
  await screenshot(page, "dashboard-before-fetch");

  await page.click("#cloud-fetch");
  await page.locator("#cloud-fetch-result.ok").waitFor();
  assert.match(await page.locator("#cloud-fetch-result").textContent(), /No jobs are waiting online/);

  listed = [{ job_id: "web-77", file_urls: [cloudUrl + "/files/menu.pdf"], customer_name: "Online Customer",
              copies: 1, duplex: "SINGLE", pages_per_sheet: 1, color_mode: "BW", cost: 2 }];
  await page.click("#cloud-fetch");
  await page.locator("#cloud-fetch-result.ok").filter({ hasText: "1 online job checked" }).waitFor();
  const row = page.locator('#job-rows tr[data-job-id="web-77"]');
  await row.waitFor({ timeout: 15000 });
  assert.match(await row.textContent(), /Online Customer/);
  await screenshot(page, "dashboard-cloud-fetch");
  assert.equal(inst.rows("SELECT source FROM jobs WHERE job_id = 'web-77'")[0].source, "CLOUD");
});
