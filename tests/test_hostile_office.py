"""Office documents that link to what they should not reach: images and pictures linked (not embedded) to a
loopback listener and to files on this machine. Each is taken, converted without its links and previewed;
the listener hears nothing and no secret shows in the PDF. The server runs under a memory cap, as the other
hostile tests do. The fixtures are written here as zip files.
"""
import http.server
import io
import json
import os
import secrets
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest
import zipfile
import zlib

from harness import Installation, Server, multipart, sanitized_build

SOFFICE = shutil.which("soffice")
BWRAP = shutil.which("bwrap")
ADDRESS_SPACE_CAP = 6 << 30  # as in test_hostile_files


def png(width, height, rgb):
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def zipped(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, content in entries.items():
            z.writestr(name, content, zipfile.ZIP_STORED if name == "mimetype" else zipfile.ZIP_DEFLATED)
    return out.getvalue()


def docx(targets):
    """A Word document of one paragraph and one picture linked (TargetMode External) to each target."""
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    rels = "".join('<Relationship Id="rL%d" Type="%s/image" Target="%s" TargetMode="External"/>' % (i, rel, t)
                   for i, t in enumerate(targets))
    pictures = "".join(
        '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id="%d" name="P%d"/>'
        '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>'
        '<pic:nvPicPr><pic:cNvPr id="%d" name="linked"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>'
        '<a:blip r:link="rL%d"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm>'
        '<a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>'
        '</a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>'
        % (i + 1, i, i + 1, i) for i in range(len(targets)))
    document = ('<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/'
                'main" xmlns:r="%s" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
                ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.'
                'openxmlformats.org/drawingml/2006/picture"><w:body><w:p><w:r><w:t>Visible text</w:t></w:r></w:p>'
                '%s</w:body></w:document>' % (rel, pictures))
    package = "http://schemas.openxmlformats.org/package/2006"
    return zipped({
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="%s/content-types"><Default Extension="rels" '
                               'ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default '
                               'Extension="xml" ContentType="application/xml"/><Override PartName="/word/'
                               'document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                               'wordprocessingml.document.main+xml"/></Types>' % package,
        "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="%s/relationships"><Relationship Id="rId1" '
                       'Type="%s/officeDocument" Target="word/document.xml"/></Relationships>' % (package, rel),
        "word/_rels/document.xml.rels": '<?xml version="1.0"?><Relationships xmlns="%s/relationships">%s'
                                        '</Relationships>' % (package, rels),
        "word/document.xml": document,
    })


def odt(targets, sections=()):
    """An OpenDocument text of one paragraph, one image linked to each target and one section linked to each
    of sections."""
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink"')
    frames = "".join('<text:p><draw:frame draw:name="f%d" svg:width="3cm" svg:height="3cm" text:anchor-type="as-char">'
                     '<draw:image xlink:href="%s" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/>'
                     '</draw:frame></text:p>' % (i, t) for i, t in enumerate(targets))
    linked = "".join('<text:section text:name="s%d"><text:section-source xlink:href="%s" xlink:type="simple"/>'
                     '<text:p>stored</text:p></text:section>' % (i, s) for i, s in enumerate(sections))
    return zipped({
        "mimetype": "application/vnd.oasis.opendocument.text",
        "content.xml": '<?xml version="1.0"?><office:document-content %s office:version="1.2"><office:body>'
                       '<office:text><text:p>Visible text</text:p>%s%s</office:text></office:body>'
                       '</office:document-content>' % (ns, frames, linked),
        "META-INF/manifest.xml": '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:'
                                 'opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry '
                                 'manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.'
                                 'text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type='
                                 '"text/xml"/></manifest:manifest>',
    })


def rtf(targets):
    """A rich text document with an INCLUDEPICTURE field (a linked picture) per target."""
    fields = "".join(r'{\field{\*\fldinst INCLUDEPICTURE "%s" \\d}{\fldrslt linked}}\par ' % t for t in targets)
    return (r"{\rtf1\ansi Visible text\par %s}" % fields).encode()


class Listener:
    """A loopback HTTP server that answers every GET with a PNG and records its path."""

    def __init__(self, test_case):
        self.paths = []
        recorded = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                recorded.append(self.path)
                body = png(16, 16, (0, 160, 0))
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test_case.addCleanup(self.server.server_close)
        test_case.addCleanup(self.server.shutdown)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.server.server_address[1], path)


@unittest.skipUnless(SOFFICE and BWRAP, "needs LibreOffice and bubblewrap (scripts/install-deps)")
class LinkedOfficeDocuments(unittest.TestCase):
    def setUp(self):
        self.listener = Listener(self)
        self.secrets = tempfile.mkdtemp(prefix="tintora-secrets-")
        self.addCleanup(shutil.rmtree, self.secrets, True)
        self.word = "SECRET" + secrets.token_hex(4).upper()
        self.secret_png = os.path.join(self.secrets, "secret.png")
        with open(self.secret_png, "wb") as f:
            f.write(png(40, 40, (255, 0, 0)))
        # A picture of text: embedded, its words would be the PDF's.
        self.secret_svg = os.path.join(self.secrets, "secret.svg")
        with open(self.secret_svg, "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="300" height="40"><text x="5" y="30" '
                    'font-size="20">%s</text></svg>' % self.word)
        self.secret_odt = os.path.join(self.secrets, "secret.odt")
        with open(self.secret_odt, "wb") as f:
            f.write(odt([]).replace(b"Visible text", self.word.encode()))
        self.inst = Installation(self)
        self.inst.run("--init-db").check_returncode()
        self.inst.configure_shop()
        self.srv = Server(self, self.inst, extra_env={"TINTORA_OFFICE_PROGRAM": "auto"})
        if not sanitized_build():
            subprocess.run(["prlimit", "--pid", str(self.srv.proc.pid), "--as=%d" % ADDRESS_SPACE_CAP], check=True)

    def cases(self):
        files = ["file://" + self.secret_png, "file://" + self.secret_svg]
        return [
            ("linked.docx", docx([self.listener.url("docx.png")] + files)),
            ("linked.odt", odt([self.listener.url("odt.png")] + files,
                               ["file://" + self.secret_odt, self.listener.url("section.odt")])),
            # LibreOffice's own switches do not stop these: only the sandbox does.
            ("linked.rtf", rtf([self.listener.url("rtf.png")] + files)),
        ]

    def test_linked_content_is_left_out_and_never_fetched(self):
        for name, content in self.cases():
            with self.subTest(name):
                body, content_type = multipart({}, [("files", name, content)])
                status, _, answer = self.srv.request("POST", "/local_upload", body, {"Content-Type": content_type})
                self.assertEqual(200, status, answer)
                job_id = json.loads(answer)["job_id"]
                [pdf] = json.loads(self.inst.job(job_id)["file_paths"])
                text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
                self.assertIn("Visible text", text)
                self.assertNotIn(self.word, text)
                images = subprocess.run(["pdfimages", "-list", pdf], capture_output=True, text=True,
                                        check=True).stdout.splitlines()[2:]
                self.assertEqual([], images)
                status, preview = self.srv.post_json("/generate_preview", {"job_id": job_id})
                self.assertEqual(200, status, preview)
                self.assertEqual(1, preview["files"][0]["total_pages"])
        self.assertEqual([], self.listener.paths)
        self.assertIsNone(self.srv.proc.poll())


if __name__ == "__main__":
    unittest.main()
