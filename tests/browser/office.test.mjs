// An office document uploaded from a phone reaches the preview with its pages (LibreOffice converts it).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { fixture, install, openPage, screenshot, startServer } from "./harness.mjs";

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

/** A zip of stored (uncompressed) entries {name: text}. */
function zip(entries) {
  const parts = [], directory = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const data = Buffer.from(text), nameBytes = Buffer.from(name);
    const common = Buffer.alloc(26);
    common.writeUInt16LE(20, 0);
    common.writeUInt32LE(crc32(data), 10);
    common.writeUInt32LE(data.length, 14);
    common.writeUInt32LE(data.length, 18);
    common.writeUInt16LE(nameBytes.length, 22);
    const local = Buffer.concat([Buffer.from([0x50, 0x4b, 3, 4]), common, nameBytes, data]);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    common.copy(central, 6);
    central.writeUInt32LE(offset, 42);
    directory.push(Buffer.concat([central, nameBytes]));
    parts.push(local);
    offset += local.length;
  }
  const dir = Buffer.concat(directory);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(directory.length, 8);
  end.writeUInt16LE(directory.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, dir, end]);
}

function docx(pages) {
  const w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const body = pages.map((p) => `<w:p><w:r><w:t>${p}</w:t></w:r></w:p>`).join('<w:p><w:r><w:br w:type="page"/></w:r></w:p>');
  return zip({
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ' +
      'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" ' +
      'Target="word/document.xml"/></Relationships>',
    "word/document.xml": `<?xml version="1.0"?><w:document xmlns:w="${w}"><w:body>${body}</w:body></w:document>`,
  });
}

function hasSoffice() {
  try {
    execFileSync("sh", ["-c", "command -v soffice"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

test("a Word document uploaded on a phone reaches the preview with its pages", { skip: !hasSoffice() }, async (t) => {
  const inst = install(t);
  inst.configureShop();
  const base = await startServer(t, inst, { TINTORA_OFFICE_PROGRAM: "auto" });
  const page = await openPage(t);  // a phone's viewport
  await page.goto(base + "/");
  assert.match(await page.locator("#accepted-formats").textContent(), /DOCX/);

  await page.setInputFiles("#file-input", [fixture(t, "Essay.docx", docx(["Title page", "Chapter one"]))]);
  assert.equal(await page.locator(".file-item.has-error").count(), 0);
  await Promise.all([page.waitForURL(/\/preview\/[0-9a-f]{8}$/, { timeout: 90000 }), page.click("#upload-button")]);
  await page.locator(".thumb img").nth(1).waitFor();
  assert.equal(await page.locator(".thumb").count(), 2, "one thumbnail per page of the document");
  await page.locator("#loading").waitFor({ state: "hidden" });
  await screenshot(page, "preview-office-document");
});
