#!/usr/bin/env python3
"""Office-document conversion on arrival against plain LibreOffice, measured in the same run.

Usage: python3 bench/bench_office.py BUILD_DIR [--runs N]

Writes a 20-page Word document by hand (kept in BUILD_DIR/bench_office_fixtures), then alternates ours
(BUILD_DIR/convert_office: the content check, a profile copied for the conversion, soffice, the MuPDF check,
the move into place) and the peer (a plain `soffice --headless --convert-to pdf` with one warm profile of its
own that it keeps between runs) N times and prints the medians and the ratio ours/peer:
  - one 20-page .docx (target <= 1.0);
  - eight such documents uploaded at once against eight plain conversions one after another.
Our time is measured inside convert_office after a warm-up conversion (a running server made its profile at
its first conversion); the peer's profile is warmed before the first run. Exits 1 when a program fails.
"""

import os
import shutil
import subprocess
import tempfile
import zipfile

import benchlib
from benchlib import WORDS, compare, run

PAGES = 20


def docx(path, pages):
    """A Word document of `pages` pages, each a heading and about 350 words of text."""
    body = []
    for p in range(pages):
        if p:
            body.append('<w:p><w:r><w:br w:type="page"/></w:r></w:p>')
        body.append("<w:p><w:r><w:t>Page %d</w:t></w:r></w:p>" % (p + 1))
        for k in range(7):
            words = " ".join(WORDS[(p * 7 + k + i) % len(WORDS)] for i in range(50))
            body.append("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % words)
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
                   '2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/'
                   '2006/main"><w:body>%s</w:body></w:document>' % "".join(body))
    os.replace(path + ".part", path)


def ours(converter, soffice, out, inputs):
    """The seconds convert_office measured inside itself (memory is not measured)."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    text = subprocess.run([converter, soffice, out, *inputs], check=True, capture_output=True, text=True).stdout
    return float(text.split()[1]), None


def plain(soffice, profile, out, inputs):
    """Plain conversions one after another; total wall seconds (memory is not measured)."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    total = 0.0
    for i in inputs:
        total += run([soffice, "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", "pdf",
                      "--outdir", out, i])[0]
    return total, None


def main():
    args = benchlib.arguments(__doc__)
    soffice = shutil.which("soffice")
    if not soffice:
        print("LibreOffice is not installed: skipped")
        return
    converter = benchlib.built(args.build_dir, "convert_office")
    fixtures = os.path.join(os.path.abspath(args.build_dir), "bench_office_fixtures")
    os.makedirs(fixtures, exist_ok=True)
    one = os.path.join(fixtures, "report-20-pages.docx")
    if not os.path.exists(one):
        docx(one, PAGES)
    eight = []
    for i in range(8):
        copy = os.path.join(fixtures, "report-%d.docx" % i)
        shutil.copy(one, copy)
        eight.append(copy)
    with tempfile.TemporaryDirectory(prefix="tintora-bench-office-") as tmp:
        profile, out = os.path.join(tmp, "peer-profile"), os.path.join(tmp, "out")
        plain(soffice, profile, out, [one])  # the peer's profile is made before it is measured
        missed = compare(f"one {PAGES}-page .docx on arrival (peer: plain soffice --convert-to pdf)",
                         lambda: ours(converter, soffice, out, [one]), lambda: plain(soffice, profile, out, [one]),
                         args.runs, {"time": 1.0}, warm_up=False)
        missed += compare(f"eight {PAGES}-page .docx at once (peer: eight plain conversions one after another, "
                          f"{os.cpu_count()} cores)",
                          lambda: ours(converter, soffice, out, eight), lambda: plain(soffice, profile, out, eight),
                          max(1, args.runs // 2), {}, warm_up=False)
    benchlib.print_verdict(missed)


if __name__ == "__main__":
    benchlib.main_of(main)
