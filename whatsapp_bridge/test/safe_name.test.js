// The safe-name reduction, with the cases the server's own reduction is held to.
import assert from "node:assert/strict";
import { test } from "node:test";

import { MAX_SAFE_NAME_LENGTH, safeFileName } from "../lib/safe_name.js";

test("a sender's file name is reduced to a plain, safe one", () => {
  const cases = [
    ["report-2.pdf", "report-2.pdf"],  // allowed characters only: unchanged
    ["Scan_01.v2.JPG", "Scan_01.v2.JPG"],
    ["../../etc/passwd", "passwd"],
    ["/var/uploads/photo.png", "photo.png"],
    ["C:\\x\\y.pdf", "y.pdf"],
    ["C:y.pdf", "Cy.pdf"],  // no drive letter
    ["..\\..\\boot.ini", "boot.ini"],
    ["folder/", ""],
    ["..", ""],
    [".", ""],
    ["", ""],
    ["my photo  1.jpg", "my_photo_1.jpg"],
    ["  padded .pdf ", "padded_.pdf"],
    ["tab\tnew\nline.png", "tab_new_line.png"],
    ["résumé.pdf", "rsum.pdf"],
    ["文件.pdf", "file.pdf"],  // a stem in another script is replaced, so the file keeps its extension
    ["फोटो.jpg", "file.jpg"],
    [".png", "png"],  // a hidden file has no stem to replace
    ['a<b>c:d|e?f*g"h.pdf', "abcdefgh.pdf"],
    ["nul\0byte.pdf", "nulbyte.pdf"],
    ["...hidden", "hidden"],
    ["__init__.py", "init__.py"],
    ["_.-_.", "-"],
    ["name._", "name"],
    ["con.txt", "con_file.txt"],  // Windows devices, whatever the case and extension
    ["CON", "CON_file"],
    ["Nul.tar.gz", "Nul_file.tar.gz"],
    ["lpt9.pdf", "lpt9_file.pdf"],
    ["COM0", "COM0_file"],
    ["aux ", "aux_file"],  // trailing white space would be ignored by Windows
    ["_prn.pdf", "prn_file.pdf"],
    ["_prn_.pdf", "prn_.pdf"],  // "prn_" is no device
    ["../con.pdf", "con_file.pdf"],
    ["COM10.pdf", "COM10.pdf"],  // not devices
    ["console.pdf", "console.pdf"],
    ["con_file.txt", "con_file.txt"],
    ["\u{1F4C4} menu \u{1F355}.pdf", "menu_.pdf"],  // characters outside the BMP go whole
    // Long names are cut to 195 characters, so that a device suffix still fits in 200.
    ["a".repeat(300) + ".pdf", "a".repeat(191) + ".pdf"],
    ["a".repeat(300), "a".repeat(195)],
    ["a".repeat(250) + "." + "b".repeat(20), "a".repeat(195)],  // no long extension kept
    ["a".repeat(190) + "._.__" + "c".repeat(10) + ".pdf", "a".repeat(190) + ".pdf"],
    ["a".repeat(200), "a".repeat(200)],
    ["prn." + "a".repeat(196), "prn_file." + "a".repeat(186)],
    ["prn" + "_".repeat(250) + "._d", "prn_file._d"],
  ];
  for (const [name, want] of cases) {
    const safe = safeFileName(name);
    assert.equal(safe, want, JSON.stringify(name));
    assert.equal(safeFileName(safe), safe, "already safe: unchanged");
    assert.ok(safe.length <= MAX_SAFE_NAME_LENGTH);
  }
});
