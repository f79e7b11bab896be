"""Hostile PDFs and images, made here from a seed: page trees that lie, absurd page sizes and resolutions,
streams that claim gigabytes, and random damage to valid files. Nothing is copied from elsewhere."""
import random
import struct
import zlib


def pdf_of_objects(objects, trailer_extra=""):
    """A PDF of {number: body} with a correct cross-reference table; object 1 is the catalog."""
    out = b"%PDF-1.7\n"
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        body = objects[number]
        out += b"%d 0 obj\n" % number + (body if isinstance(body, bytes) else body.encode("latin-1")) + b"\nendobj\n"
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n" % size
    for n in range(size):
        out += (b"%010d 00000 n \n" % offsets[n]) if n in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n" % (size, trailer_extra.encode(), xref)
    return out


def stream(entries, data):
    data = data if isinstance(data, bytes) else data.encode("latin-1")
    return b"<< " + entries.encode() + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


CATALOG = "<< /Type /Catalog /Pages 2 0 R >>"
FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def page(width=300, height=400, contents=4, extra=""):
    return ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s] /Contents %d 0 R "
            "/Resources << /Font << /F1 3 0 R >> >> %s>>" % (width, height, contents, extra))


def text(words="Page"):
    return stream("", "BT /F1 24 Tf 20 100 Td (%s) Tj ET" % words)


def tree(kids, count):
    return "<< /Type /Pages /Kids [%s] /Count %s >>" % (kids, count)


def refs(number, times):
    return " ".join(["%d 0 R" % number] * times)


def one_page_pdf(count="1", width=300, height=400, kids="5 0 R"):
    return pdf_of_objects({1: CATALOG, 2: tree(kids, count), 3: FONT, 4: text(), 5: page(width, height)})


def image_xobject_page_pdf(image_entries, data):
    """A 300-point page covered by one image XObject."""
    return pdf_of_objects({
        1: CATALOG, 2: tree("5 0 R", 1), 3: FONT, 4: stream("", "q 300 0 0 300 0 0 cm /Im Do Q"),
        5: "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
           "/Resources << /XObject << /Im 6 0 R >> >> >>",
        6: stream("/Type /XObject /Subtype /Image /BitsPerComponent 8 " + image_entries, data)})


def image_page_pdf(declared):
    """A page covered by an image that declares declared x declared pixels but holds 64."""
    return image_xobject_page_pdf("/Width %d /Height %d /ColorSpace /DeviceRGB /Filter /FlateDecode" %
                                  (declared, declared), zlib.compress(b"\x80" * 3 * 64, 9))


def jpeg_page_pdf(jpeg, width, height):
    """A page showing a JPEG image (DCT) that says it has width x height grey pixels."""
    return image_xobject_page_pdf("/Width %d /Height %d /ColorSpace /DeviceGray /Filter /DCTDecode" %
                                  (width, height), jpeg)


def valid_pdf(pages, rng):
    objects = {1: CATALOG, 3: FONT}
    kids = []
    for i in range(pages):
        number = 10 + 2 * i
        objects[number] = page(rng.choice([200, 595, 612]), rng.choice([300, 792, 842]), number + 1)
        objects[number + 1] = text("Page %d" % (i + 1))
        kids.append("%d 0 R" % number)
    objects[2] = tree(" ".join(kids), pages)
    return pdf_of_objects(objects)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def png(width, height, pixels_per_metre=None, declared=None):
    """An RGB PNG of one colour; `declared` (w, h) puts other dimensions in the header than the data has."""
    raw = b"".join(b"\0" + b"\x20\x90\xe0" * width for _ in range(height))
    w, h = declared or (width, height)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    if pixels_per_metre is not None:
        out += png_chunk(b"pHYs", struct.pack(">IIB", pixels_per_metre, pixels_per_metre, 1))
    return out + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b"")


def jpeg(width, height, density=(1, 72, 72), header_only=False):
    """A grey baseline JPEG: one-code Huffman tables, every block DC 0 and end-of-block (2 bits a block)."""
    def segment(marker, data):
        return b"\xff" + marker + struct.pack(">H", len(data) + 2) + data
    unit, x, y = density
    blocks = 0 if header_only else ((width + 7) // 8) * ((height + 7) // 8)
    bits = blocks * 2
    scan = bytearray((bits + 7) // 8)
    if bits % 8:
        scan[-1] = (1 << (8 - bits % 8)) - 1  # padding with ones
    one_code = bytes([1] + [0] * 15)
    return (b"\xff\xd8" + segment(b"\xe0", b"JFIF\0\x01\x01" + struct.pack(">BHHBB", unit, x, y, 0, 0)) +
            segment(b"\xdb", b"\0" + b"\x01" * 64) +
            segment(b"\xc0", struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00") +
            segment(b"\xc4", b"\x00" + one_code + b"\x00") + segment(b"\xc4", b"\x10" + one_code + b"\x00") +
            segment(b"\xda", b"\x01\x01\x00\x00\x3f\x00") + bytes(scan) + b"\xff\xd9")


def progressive_jpeg(width, height, components=1, scans=1, data=True):
    """A progressive JPEG of 1x1-sampled components: `scans` copies of one scan of DC coefficients, each
    coding every block as "no change" (one bit a block). With data=False each scan holds one byte, as in a
    file cut short: the header alone makes a decoder set aside every coefficient of the image."""
    def segment(marker, body):
        return b"\xff" + marker + struct.pack(">H", len(body) + 2) + body
    frame = struct.pack(">BHHB", 8, height, width, components)
    scan = bytes([components])
    for c in range(1, components + 1):
        frame += bytes([c, 0x11, 0])
        scan += bytes([c, 0])
    scan += b"\0\0\0"  # spectral selection 0-0, first pass: the DC coefficients
    bits = ((width + 7) // 8) * ((height + 7) // 8) * components if data else 1
    entropy = bytearray((bits + 7) // 8)
    if bits % 8:
        entropy[-1] = (1 << (8 - bits % 8)) - 1  # padding with ones
    dc_table = b"\x00" + bytes([1] + [0] * 15) + b"\x00"  # one code, for "no change"
    return (b"\xff\xd8" + segment(b"\xdb", b"\0" + b"\x01" * 64) + segment(b"\xc2", frame) +
            segment(b"\xc4", dc_table) + (segment(b"\xda", scan) + bytes(entropy)) * scans + b"\xff\xd9")


def flat_png(width, height, pixel=b"\x20\x90\xe0"):
    """A valid RGB PNG of one colour, deflated row by row: a few hundred KB for 192 megapixels."""
    row = b"\0" + pixel * width
    packer = zlib.compressobj(6)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", data) + png_chunk(b"IEND", b""))


# Named cases: (file name, bytes, what the system must do with it): "pages" the page count the preview
# reports, "max_side" a bound on its images' sides, "refused" the upload's error code (None: any),
# "fails" a job that must end "FAILED". Whatever is not said, the server must survive it.
def named_cases():
    cyclic = pdf_of_objects({1: CATALOG, 2: tree("5 0 R", 1), 3: FONT, 5: tree("2 0 R", 1)})
    deep = {1: CATALOG, 3: FONT, 4: text(), 5: page()}
    for level in range(100):
        deep[10 + level] = tree("%d 0 R" % (11 + level if level < 99 else 5), 1)
    deep[2] = tree("10 0 R", 1)
    nested = {1: CATALOG, 3: FONT, 4: text(), 5: page()}
    below = 5
    for level in range(5):  # 100,000 pages in a few hundred bytes
        nested[10 + level] = tree(refs(below, 10), 1)
        below = 10 + level
    nested[2] = tree("%d 0 R" % below, 1)
    return [
        ("count_max.pdf", one_page_pdf("2147483647"), {"pages": 1}),
        ("count_minus_one.pdf", one_page_pdf("-1"), {"pages": 1}),
        ("count_three_million.pdf", one_page_pdf("3000000"), {"pages": 1}),
        ("kids_not_dicts.pdf", one_page_pdf("9", kids="null 5 0 R 7 (x) 99 0 R 5 0 R"), {"pages": 2}),
        ("mediabox_40000.pdf", one_page_pdf(width=40000, height=40000), {"pages": 1, "max_side": 1600}),
        ("mediabox_sliver.pdf", one_page_pdf(width=14400000, height=1), {"pages": 1, "max_side": 1600}),
        ("kids_100000.pdf", one_page_pdf("1", kids=refs(5, 100000)), {"refused": "TOO_MANY_PAGES"}),
        ("nested_100000.pdf", pdf_of_objects(nested), {"refused": "TOO_MANY_PAGES"}),
        ("no_page_tree.pdf", pdf_of_objects({1: "<< /Type /Catalog >>", 3: FONT}), {"pages": 0, "fails": True}),
        ("pages_without_kids.pdf", pdf_of_objects({1: CATALOG, 2: "<< /Type /Pages /Count 4 >>"}),
         {"pages": 0, "fails": True}),
        ("cyclic.pdf", cyclic, {"fails": True}),
        ("deep.pdf", pdf_of_objects(deep), {"fails": True}),
        ("image_30000.pdf", image_page_pdf(30000), {}),
        ("stream_length_huge.pdf", pdf_of_objects({
            1: CATALOG, 2: tree("5 0 R", 1), 3: FONT,
            4: b"<< /Length 999999999999 >>\nstream\nBT /F1 24 Tf 20 100 Td (x) Tj ET\nendstream",
            5: page()}), {}),
        ("truncated.pdf", one_page_pdf()[:200], {}),
        ("png_0.35_dpi.png", png(100, 100, pixels_per_metre=14), {"pages": 1, "max_side": 1600}),
        ("png_claims_huge.png", png(4, 4, declared=(100000, 100000)), {"refused": "IMAGE_VALIDATION_FAILED"}),
        ("png_cut.png", png(50, 50)[:60], {"refused": None}),
        ("jpeg_0.01_dpi.jpg", jpeg(64, 64, (1, 1, 1)), {"pages": 1, "max_side": 1600}),
        ("jpeg_claims_huge.jpg", jpeg(65000, 65000, header_only=True), {"refused": "IMAGE_VALIDATION_FAILED"}),
    ]


def damaged(data, rng):
    """data with a few bytes changed, cut, repeated or removed."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        where = rng.randrange(len(out))
        action = rng.random()
        if action < 0.45:
            out[where] = rng.randrange(256)
        elif action < 0.6:
            out = out[:where]
        elif action < 0.8:
            end = min(len(out), where + rng.randint(1, 64))
            out[where:where] = out[where:end] * rng.randint(1, 50)
        else:
            del out[where:where + rng.randint(1, 32)]
        if not out:
            out = bytearray(b"%PDF-1.7\n")
    return bytes(out)


def random_cases(rng, n):
    """n damaged files: PDFs with lying numbers put in, and damaged PNGs and JPEGs."""
    cases = []
    for i in range(n):
        kind = rng.random()
        if kind < 0.6:
            data = valid_pdf(rng.randint(1, 4), rng)
            for word in (b"/Count", b"/Length", b"/MediaBox [0 0"):
                if rng.random() < 0.3:
                    data = data.replace(word + b" ", word + b" %d " % rng.choice([-1, 0, 2 ** 31 - 1, 10 ** 9]), 1)
            cases.append(("random_%d.pdf" % i, damaged(data, rng)))
        elif kind < 0.8:
            cases.append(("random_%d.png" % i, damaged(png(rng.randint(1, 40), rng.randint(1, 40),
                                                           rng.choice([None, 1, 14, 2835])), rng)))
        else:
            cases.append(("random_%d.jpg" % i, damaged(jpeg(rng.randint(1, 64), rng.randint(1, 64)), rng)))
    return cases


def seeded(seed):
    return random.Random(seed)
