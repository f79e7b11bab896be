"""Office documents with the installed server and the real LibreOffice: walk-in, app and WhatsApp files become
PDFs with their pages and text, and bad documents are refused with nothing left behind. The fixtures are written
here: Word packages and OpenDocument files by hand as zip files, the spreadsheet and the presentation by
LibreOffice itself from them.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from harness import Installation, Server, multipart, text_pdf

SOFFICE = shutil.which("soffice")


def docx(pages):
    """A Word document with one paragraph per page."""
    body = '<w:p><w:r><w:br w:type="page"/></w:r></w:p>'.join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % p for p in pages)
    return zip_bytes({
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                               'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-'
                               'package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
                               '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                               'officedocument.wordprocessingml.document.main+xml"/></Types>',
        "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                       'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
                       '2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
        "word/document.xml": '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
                             'wordprocessingml/2006/main"><w:body>%s</w:body></w:document>' % body,
    })


def odp(slides):
    """An OpenDocument presentation with one text box per slide."""
    pages = "".join('<draw:page draw:name="s%d"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">'
                    '<draw:text-box><text:p>%s</text:p></draw:text-box></draw:frame></draw:page>' % (i, s)
                    for i, s in enumerate(slides))
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"')
    return zip_bytes({
        "mimetype": "application/vnd.oasis.opendocument.presentation",
        "content.xml": '<?xml version="1.0"?><office:document-content %s office:version="1.2"><office:body>'
                       '<office:presentation>%s</office:presentation></office:body></office:document-content>' % (ns, pages),
        "META-INF/manifest.xml": '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:'
                                 'opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry '
                                 'manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.'
                                 'presentation"/><manifest:file-entry manifest:full-path="content.xml" '
                                 'manifest:media-type="text/xml"/></manifest:manifest>',
    })


def zip_bytes(entries):
    path = tempfile.mktemp(suffix=".zip")
    try:
        with zipfile.ZipFile(path, "w") as z:
            for name, content in entries.items():
                z.writestr(name, content, zipfile.ZIP_STORED if name == "mimetype" else zipfile.ZIP_DEFLATED)
        with open(path, "rb") as f:
            return f.read()
    finally:
        os.remove(path)


def converted_by_libreoffice(folder, name, content, target):
    """content (saved as name) converted by LibreOffice to the format target ("xlsx"), in a profile of its own."""
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)
    subprocess.run([SOFFICE, "-env:UserInstallation=file://" + os.path.join(folder, "profile"), "--headless",
                    "--convert-to", target, "--outdir", folder, os.path.join(folder, name)],
                   check=True, capture_output=True, timeout=120)
    with open(os.path.join(folder, os.path.splitext(name)[0] + "." + target), "rb") as f:
        return f.read()


def pdf_pages_text(path):
    """The text of each page of the PDF at path, as pdftotext reads it."""
    out = subprocess.run(["pdftotext", "-layout", path, "-"], check=True, capture_output=True, text=True).stdout
    return [" ".join(page.split()) for page in out.split("\f")[:-1]]


@unittest.skipUnless(SOFFICE, "LibreOffice is not installed")
class OfficeDocuments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="tintora-office-fixtures-")
        cls.xlsx = converted_by_libreoffice(cls.fixtures, "prices.csv", b"Item,Price\nPoster,12\nFlyer,3\n", "xlsx")
        cls.pptx = converted_by_libreoffice(cls.fixtures, "talk.odp", odp(["Opening slide", "Closing slide"]), "pptx")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, True)

    def setUp(self):
        self.inst = Installation(self)
        self.inst.run("--init-db").check_returncode()
        self.inst.configure_shop()
        self.srv = Server(self, self.inst, extra_env={"TINTORA_OFFICE_PROGRAM": "auto"})
        self.uploads = os.path.join(self.inst.data, "uploads")

    def post_files(self, path, field, files):
        body, content_type = multipart({}, [(field, name, data) for name, data in files])
        status, _, answer = self.srv.request("POST", path, body, {"Content-Type": content_type})
        return status, json.loads(answer)

    def job_pages(self, job_id):
        return [pdf_pages_text(p) for p in json.loads(self.inst.job(job_id)["file_paths"])]

    def test_walk_in_and_app_documents_become_pdfs_of_their_pages(self):
        job_id = self.srv.upload([("report.docx", docx(["First page", "Second page", "Third page"])),
                                  ("notes.txt", b"Bring two copies\n"),
                                  ("letter.rtf", rb"{\rtf1\ansi Dear customer\par}")])
        self.assertEqual([["First page", "Second page", "Third page"], ["Bring two copies"], ["Dear customer"]],
                         self.job_pages(job_id))
        status, answer = self.post_files("/app/upload", "file", [("prices.xlsx", self.xlsx)])
        self.assertEqual(200, status, answer)
        [[sheet]] = self.job_pages(answer["job_id"])
        self.assertIn("Item Price Poster 12 Flyer 3", sheet)  # under the sheet's name, above "Page 1"
        # The originals stay beside their PDFs; nothing else is in the folder.
        names = sorted(n.split("_", 1)[1] for n in os.listdir(self.uploads))
        self.assertEqual(["converted.pdf"] * 4 + ["letter.rtf", "notes.txt", "prices.xlsx", "report.docx"], names)

    def test_a_whatsapp_document_is_converted_and_its_original_stays(self):
        media = os.path.join(self.inst.data, "whatsapp_media")
        os.makedirs(media, exist_ok=True)
        original = os.path.join(media, "3EB0C4")  # the bridge's own name; the MIME type says what it is
        with open(original, "wb") as f:
            f.write(self.pptx)
        status, answer = self.srv.post_json("/api/whatsapp/receive", {
            "phone": "4479002", "filename": "3EB0C4", "filepath": original,
            "mimetype": "application/vnd.openxmlformats-officedocument.presentationml.presentation"})
        self.assertEqual(200, status, answer)
        [path] = json.loads(self.inst.job(answer["order_id"])["file_paths"])
        self.assertTrue(path.startswith(self.uploads) and path.endswith("_wa_converted.pdf"), path)
        self.assertEqual([["Opening slide", "Closing slide"]], self.job_pages(answer["order_id"]))
        with open(original, "rb") as f:
            self.assertEqual(self.pptx, f.read())

    def test_bad_documents_are_refused_by_name_and_leave_nothing(self):
        cut = docx(["one"])[:-30]
        cases = [
            ("report.docx", cut, "DOCUMENT_VALIDATION_FAILED", "The file is not a real Word document"),
            ("report.docx", zip_bytes({"holiday.txt": "a plain zip"}), "DOCUMENT_VALIDATION_FAILED",
             "The file is not a real Word document"),
            ("empty.docx", zip_bytes({"[Content_Types].xml": "<Types/>"}), "DOCUMENT_CONVERSION_FAILED",
             "The document could not be opened"),
            ("slides.key", b"keynote", "UNSUPPORTED_FILE_TYPE",
             "File 'slides.key' has an unsupported extension. Supported formats: PDF, PNG, JPG, JPEG, DOC, DOCX, "
             "ODT, RTF, TXT, XLS, XLSX, ODS, PPT, PPTX, ODP"),
        ]
        for name, content, code, details in cases:
            with self.subTest(name=name, code=code):
                status, answer = self.post_files("/local_upload", "files",
                                                 [("ok.pdf", text_pdf(1)), ("fine.txt", b"fine\n"), (name, content)])
                self.assertEqual((400, code, name), (status, answer["error_code"], answer["file_name"]))
                self.assertTrue(answer["details"].startswith(details), answer["details"])
                self.assertEqual([], os.listdir(self.uploads))
        with self.inst.db() as conn:
            self.assertEqual(0, conn.execute("SELECT COUNT(*) FROM jobs").fetchone()[0])

    def test_the_upload_page_names_the_office_formats(self):
        status, _, page = self.srv.request("GET", "/")
        self.assertEqual(200, status)
        self.assertIn(b'accept=".pdf,.png,.jpg,.jpeg,application/pdf,image/png,image/jpeg,.doc,.docx,.odt,.rtf,'
                      b'.txt,.xls,.xlsx,.ods,.ppt,.pptx,.odp"', page)
        self.assertIn(b"office documents: PDF, PNG, JPG, JPEG, DOC, DOCX", page)


class WithoutLibreOffice(unittest.TestCase):
    def test_office_documents_are_refused_as_before(self):
        inst = Installation(self)
        inst.run("--init-db").check_returncode()
        inst.configure_shop()
        srv = Server(self, inst)  # the harness switches conversion off
        body, content_type = multipart({}, [("files", "notes.docx", docx(["one"]))])
        status, _, answer = srv.request("POST", "/local_upload", body, {"Content-Type": content_type})
        self.assertEqual(400, status)
        self.assertEqual("File 'notes.docx' has an unsupported extension. Supported formats: PDF, PNG, JPG, JPEG",
                         json.loads(answer)["details"])
        _, _, page = srv.request("GET", "/")
        self.assertIn(b'accept=".pdf,.png,.jpg,.jpeg,application/pdf,image/png,image/jpeg"', page)
        self.assertIn(b"PDF, PNG or JPEG. Pick your files", page)


if __name__ == "__main__":
    unittest.main()
