// The WhatsApp panel's own QR encoder, read back by a real decoder (zbarimg).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const { qrModules } = require("../../resources/static/whatsapp_panel.js");

// A greyscale PGM of the modules, 4 pixels a module, with the 4-module quiet zone.
function pgm(modules) {
  const quiet = 4, scale = 4, side = (modules.length + 2 * quiet) * scale;
  const pixels = Buffer.alloc(side * side, 255);
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (!dark) return;
    for (let dy = 0; dy < scale; dy++)
      pixels.fill(0, ((y + quiet) * scale + dy) * side + (x + quiet) * scale, ((y + quiet) * scale + dy) * side + (x + quiet + 1) * scale);
  }));
  return Buffer.concat([Buffer.from(`P5\n${side} ${side}\n255\n`), pixels]);
}

function decode(t, modules) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tintora-qr-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, "code.pgm");
  fs.writeFileSync(file, pgm(modules));
  return execFileSync("zbarimg", ["-q", "--raw", file], { encoding: "utf8" }).replace(/\n$/, "");
}

test("texts of every length class decode to themselves", (t) => {
  const texts = [
    ["one byte", "a", 1],
    ["a WhatsApp linking code", "2@" + "Xk9/".repeat(60) + ",Ab3+dE==,QW5vdGhlcg==,ZmluYWw=", 12],
    ["UTF-8 beyond ASCII", "Tintora ✓ héllo 📱", 2],
    ["the last version with an 8-bit length", "m".repeat(180), 9],  // 182 data codewords at version 9
    ["the first with a 16-bit length", "m".repeat(181), 10],
    ["version information from version 7 on", "v".repeat(120), 7],
    ["the largest version", "z".repeat(2331), 40],
  ];
  for (const [name, text, version] of texts) {
    const modules = qrModules(text);
    assert.equal((modules.length - 17) / 4, version, name);
    assert.equal(decode(t, modules), text, name);
  }
  for (let length = 1; length < 400; length += 13) {
    const text = Array.from({ length }, (_, i) => String.fromCharCode(33 + ((i * 7 + length) % 90))).join("");
    assert.equal(decode(t, qrModules(text)), text, `length ${length}`);
  }
});

test("a text beyond version 40 is refused", () => {
  assert.throws(() => qrModules("z".repeat(2332)), /too long/);
});
