/*
 * Checks merge_pdf_pages from the outside: small generated PDFs go in, and the written file is
 * read back with mutool and the poppler tools. Builder functions assemble most inputs as text,
 * object by object, so a test can put a false page count, a cycle or a stray list member exactly
 * where it is wanted. Helpers then turn a result into something comparable: rendered pixels, page
 * texts, printed objects or a count of matches. Inputs, outputs and rendered images share the
 * folder of the TempDir fixture. Page numbers given to merge_pdf_pages count from 0, while those
 * given to the tools and to the rendering helpers count from 1.
 */
#include "core/pdf_merge.h"

#include <climits>
#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/image_test_fixtures.h"
#include "core/pdf_test_fixtures.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

using test_support::pdf_of_objects;

// /Length is the size of data alone; the line break before endstream is not part of it. The
// entries may be empty, which leaves a dictionary with nothing but the length, as plain page
// contents need.
std::string stream(const std::string& entries, const std::string& data) {
  return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// The box starts at the origin, so width and height should equal those of the annotation's /Rect
// for the drawing to appear unscaled: the stamp's [150 250 280 300] goes with 130 x 50. The
// resources name object 3 as /Helv, so a document that uses this must keep its Helvetica font
// under that number.
std::string form_xobject(int width, int height, const std::string& data) {
  return stream("/Type /XObject /Subtype /Form /BBox [0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "] /Resources << /Font << /Helv 3 0 R >> >>",
                data);
}

// Selects which way a viewer has to take to draw the text field: from a ready appearance stream,
// or from the field's value and its /DA.
struct AnnotatedOptions {
  bool field_appearance = true;  // the text field's widget has its own /AP
  // Sets /NeedAppearances in the source's /AcroForm; when false the key is absent, not written as
  // false.
  bool need_appearances = false;
};

// Two 300 x 400 pages. Page 1 carries a stamp, a comment with its pop-up, a reply to the comment, a link
// to page 2, a push button whose action goes to page 2, a signed signature field, and the widget of the
// filled text field "address.customer", whose value sits in the field and whose second widget is on
// page 2.
std::string annotated_pdf(const AnnotatedOptions& o) {
  // Removes the appearance of the widget on page 1 only. The widget on page 2 keeps its own
  // (object 25), whose text "second widget" lets a test notice that page 2 was dragged in.
  const std::string customer_ap = o.field_appearance ? " /AP << /N 24 0 R >>" : "";
  // The keys are the object numbers that the strings refer to, so renumbering an object means
  // changing every "N 0 R" that names it. The text field is three levels deep: widget 21 has
  // parent 23 (/T customer, /FT, /V, /DA), which has parent 20 (/T address). The widget itself
  // holds no name, type or value, so a copy can only get these by walking up. Of the eight entries
  // in page 1's /Annots, the pop-up 12 and the link 13 are to be dropped, which leaves six.
  std::map<int, std::string> objects = {
      {1,
       "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [20 0 R 31 0 R 41 0 R] /DA (/Helv 0 Tf 0 g)"
       " /DR << /Font << /Helv 3 0 R >> >>" +
           std::string(o.need_appearances ? " /NeedAppearances true" : "") + " >> >>"},
      {2, "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>"},
      {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"},
      {4,
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Resources << /Font << /Helv 3 0 R >> >>"
       " /Contents 5 0 R /Annots [10 0 R 11 0 R 12 0 R 13 0 R 14 0 R 21 0 R 31 0 R 41 0 R] >>"},
      {5, stream("", "BT /Helv 24 Tf 20 360 Td (Page 1) Tj ET")},
      {6,
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Resources << /Font << /Helv 3 0 R >> >>"
       " /Contents 7 0 R /Annots [22 0 R] >>"},
      {7,
       stream("",
              "BT /Helv 24 Tf 20 360 Td (Page 2) Tj ET BT /Helv 10 Tf 20 330 Td (only on page two) Tj ET")},
      {10,
       "<< /Type /Annot /Subtype /Stamp /Rect [150 250 280 300] /F 4 /P 4 0 R /Contents (Approved)"
       " /AP << /N 15 0 R >> >>"},
      {11,
       "<< /Type /Annot /Subtype /Text /Rect [20 300 40 320] /F 4 /P 4 0 R /Contents (A note)"
       " /C [1 1 0] /Name /Comment /Popup 12 0 R >>"},
      {12, "<< /Type /Annot /Subtype /Popup /Rect [40 200 200 300] /Parent 11 0 R /P 4 0 R /Open true >>"},
      {13, "<< /Type /Annot /Subtype /Link /Rect [20 20 100 40] /Border [0 0 0] /Dest [6 0 R /Fit] >>"},
      {14,
       "<< /Type /Annot /Subtype /Square /Rect [200 20 280 80] /F 4 /P 4 0 R /C [0 0.6 0]"
       " /BS << /W 3 >> /IRT 11 0 R >>"},
      {15,
       form_xobject(130, 50, "1 0 0 rg 0 0 130 50 re f 1 1 1 rg BT /Helv 18 Tf 10 18 Td (APPROVED) Tj ET")},
      {20, "<< /T (address) /Kids [23 0 R] >>"},
      {21,
       "<< /Type /Annot /Subtype /Widget /Parent 23 0 R /P 4 0 R /Rect [20 100 220 130] /F 4"
       " /MK << /BG [0.9 0.9 0.9] >>" +
           customer_ap + " >>"},
      {22,
       "<< /Type /Annot /Subtype /Widget /Parent 23 0 R /P 6 0 R /Rect [20 100 220 130] /F 4"
       " /AP << /N 25 0 R >> >>"},
      {23,
       "<< /FT /Tx /T (customer) /V (Alice Example) /DA (/Helv 12 Tf 0 0 1 rg) /Parent 20 0 R"
       " /Kids [21 0 R 22 0 R] >>"},
      {24, form_xobject(200, 30,
                        "0.9 0.9 0.9 rg 0 0 200 30 re f /Tx BMC q BT /Helv 12 Tf 0 0 1 rg 2 10 Td"
                        " (Alice Example) Tj ET Q EMC")},
      {25, form_xobject(200, 30, "/Tx BMC q BT /Helv 12 Tf 2 10 Td (second widget) Tj ET Q EMC")},
      {31,
       "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (next) /P 4 0 R /Rect [20 150 100 180]"
       " /F 4 /A << /S /GoTo /D [6 0 R /Fit] >> /AP << /N 32 0 R >> >>"},
      {32, form_xobject(80, 30, "0 0.5 0 rg 0 0 80 30 re f 1 1 1 rg BT /Helv 12 Tf 10 10 Td (NEXT) Tj ET")},
      {41,
       "<< /Type /Annot /Subtype /Widget /FT /Sig /T (signature) /V 42 0 R /P 4 0 R"
       " /Rect [150 150 280 190] /F 4 /AP << /N 43 0 R >> >>"},
      {42,
       "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /Contents <5ea15ea1>"
       " /Reference [<< /Type /SigRef /TransformMethod /DocMDP /Data 1 0 R >>] >>"},
      {43, form_xobject(130, 40,
                        "0 0 1 RG 2 w 1 1 128 38 re S BT /Helv 10 Tf 6 16 Td (Signed: A. Example) Tj ET")},
  };
  return pdf_of_objects(objects);
}

// A page that is mostly one image of 256 x 256 noisy RGB pixels, stored raw.
std::string photo_pdf() {
  // Three bytes per pixel make 256 * 256 * 3 = 196608 bytes, the size that a second copy of the
  // image would add to an output.
  std::string pixels(256 * 256 * 3, '\0');
  // A fixed seed gives the same picture on every run. The generator relies on unsigned arithmetic
  // wrapping around, which is well defined; a signed state would not be.
  unsigned state = 12345;
  // Each byte takes bits 16 to 23 of the state, because the low bits of such a generator repeat
  // after short periods. Noise hardly compresses, so an image stored twice would show in the file
  // size even if streams were packed.
  for (char& c : pixels) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  return pdf_of_objects({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3,
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 256 256] /Resources << /XObject << /Im 5 0 R >> >>"
       " /Contents 4 0 R >>"},
      {4, stream("", "q 256 0 0 256 0 0 cm /Im Do Q")},
      {5, stream("/Type /XObject /Subtype /Image /Width 256 /Height 256 /ColorSpace /DeviceRGB"
                 " /BitsPerComponent 8",
                 pixels)},
  });
}

// Adds to the temporary folder a check for files that should not be there.
class PdfMerge : public test_support::TempDir {
 protected:
  // The folder's files other than those named: temporary files left behind show here.
  std::vector<std::string> others(const std::set<std::string>& known) const {
    // Looks at the folder itself, not into subfolders, and lists directories like files, so a
    // directory that a test creates must be among the known names. The iteration order is
    // unspecified; callers compare with an empty list, where it does not matter.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (!known.contains(entry.path().filename().string()))
        names.push_back(entry.path().filename().string());
    return names;
  }
};

// The page rendered at 72 dpi, as image bytes of a fixed format: equal bytes are equal pixels.
std::string mupdf_pixels(const std::string& pdf, int page) {
  // The page number is part of the name, so renderings of two pages of one document do not
  // overwrite each other. The image lands beside the PDF, so a test that also calls others() would
  // find it there.
  const std::string out = pdf + ".mupdf" + std::to_string(page) + ".pnm";
  test_support::run_tool({"mutool", "draw", "-r", "72", "-o", out, pdf, std::to_string(page)});
  return test_support::read_file(out);
}

// The same as mupdf_pixels but with poppler, a second, independent renderer. The two draw text and
// edges differently, so compare images of one renderer only with each other.
std::string poppler_pixels(const std::string& pdf, int page) {
  const std::string prefix = pdf + ".poppler" + std::to_string(page);
  const std::string p = std::to_string(page);
  // With -singlefile pdftoppm adds no page number to the prefix, so the name read below is known
  // without knowing how many digits it would have used.
  test_support::run_tool({"pdftoppm", "-r", "72", "-f", p, "-l", p, "-singlefile", pdf, prefix});
  return test_support::read_file(prefix + ".ppm");
}

// Each page's text as pdftotext reads it, blank pages as "".
std::vector<std::string> page_texts(const std::string& pdf) {
  // pdftotext ends every page with a form feed. Splitting there gives one entry for each page, and
  // the last form feed adds no empty entry, since getline then finds nothing more to read.
  std::istringstream all(test_support::run_tool({"pdftotext", pdf, "-"}));
  std::vector<std::string> pages;
  for (std::string page; std::getline(all, page, '\f');) {
    // On a blank page find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole string
    // is erased and the entry becomes "".
    page.erase(page.find_last_not_of(" \n") + 1);
    pages.push_back(page);
  }
  return pages;
}

// Asks poppler, so the number is independent of the one merge_pdf_pages returns. Without a
// "Pages:" line the result is -1, which equals no expected count and so fails the test.
int pdfinfo_pages(const std::string& pdf) {
  std::istringstream lines(test_support::run_tool({"pdfinfo", pdf}));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  return -1;
}

// Every object of the file on one line, as `mutool show -g` prints them.
std::string object_lines(const std::string& pdf) {
  return test_support::run_tool({"mutool", "show", "-g", pdf, "grep"});
}

// Prints the object at a path such as trailer/Root/AcroForm/Fields. The final line break is cut
// off so that a test can compare with the bare value. A key that does not exist prints as "null",
// which is how the tests check that something is absent.
std::string show(const std::string& pdf, const std::string& object_path) {
  std::string text = test_support::run_tool({"mutool", "show", pdf, object_path});
  text.erase(text.find_last_not_of('\n') + 1);
  return text;
}

// Images compared without printing them.
::testing::AssertionResult same_image(const std::string& want, const std::string& got) {
  // A plain EXPECT_EQ would dump both images into the log on a difference. The count covers only
  // the length both have in common; a difference in length shows in the two sizes of the message.
  if (want == got) return ::testing::AssertionSuccess();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) differing += want[i] != got[i];
  return ::testing::AssertionFailure()
         << want.size() << " and " << got.size() << " bytes, " << differing << " differ";
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  // The search goes on one character after the last match, so overlapping matches count too. It
  // compares text, not PDF names: "/Type/Page" would also be found in "/Type/Pages". Counting " R"
  // counts the indirect references in a printed array.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The shares cover each case of padding. Pages {2, 0, 2} are three, so a blank follows; all pages
// of two.pdf are two, so none; an empty list is zero and therefore even, so none; {1} is odd but
// does not ask for padding. That makes 3 + 1 + 2 + 0 + 1 = 7 pages.
TEST_F(PdfMerge, CopiesChosenPagesInOrderWithBlankPagesForOddShares) {
  const std::string three = file("three.pdf", test_support::text_pdf(3, 300, 400));
  const std::string two = file("two.pdf", test_support::text_pdf(2, 400, 300));
  const std::string out = path("out.pdf");
  const int written = merge_pdf_pages({{three, std::vector<int>{2, 0, 2}, true},
                                       {two, std::nullopt, true},
                                       {three, std::vector<int>{}, true},
                                       {two, std::vector<int>{1}, false}},
                                      out);
  EXPECT_EQ(7, written);
  EXPECT_EQ((std::vector<std::string>{"Page 3", "Page 1", "Page 3", "", "Page 1", "Page 2", "Page 2"}),
            page_texts(out));
  // Given a page range, pdfinfo prints a size line for each page instead of one for the document.
  // Page 4 is the blank after the first share: its size is the A4 default, not the 300 x 400 of
  // the page before it.
  const std::string sizes = test_support::run_tool({"pdfinfo", "-f", "1", "-l", "7", out});
  EXPECT_NE(std::string::npos, sizes.find("Page    1 size:  300 x 400 pts"));
  EXPECT_NE(std::string::npos, sizes.find("Page    4 size:  595 x 842 pts (A4)"));
  EXPECT_NE(std::string::npos, sizes.find("Page    5 size:  400 x 300 pts"));
}

TEST_F(PdfMerge, APageListedTwiceSharesItsContents) {
  const std::string photo = file("photo.pdf", photo_pdf());
  merge_pdf_pages({{photo, std::vector<int>{0}, false}}, path("once.pdf"));
  merge_pdf_pages({{photo, std::vector<int>{0, 0, 0}, false}}, path("thrice.pdf"));
  EXPECT_EQ(3, pdfinfo_pages(path("thrice.pdf")));
  // The size with one copy is measured rather than written as a constant, so the limits below hold
  // whatever the writer adds around the image.
  const auto once = fs::file_size(path("once.pdf"));
  // Three pages, one image: a few hundred bytes more, not two more images of 196 kB.
  EXPECT_LT(fs::file_size(path("thrice.pdf")), once + 2000);
  EXPECT_EQ(1, count_of(object_lines(path("thrice.pdf")), "/Subtype/Image"));
  // N-up: the page is one form drawn three times on one sheet.
  MergeSource nup{photo, std::vector<int>{0, 0, 0}, false};
  // Three pages fit into the four places of one sheet, so the call returns 1, the number of sheets
  // and not of pages.
  nup.per_sheet = 4;
  EXPECT_EQ(1, merge_pdf_pages({nup}, path("sheet.pdf")));
  EXPECT_LT(fs::file_size(path("sheet.pdf")), once + 2000);
  EXPECT_EQ(1, count_of(object_lines(path("sheet.pdf")), "/Subtype/Image"));
  EXPECT_EQ(1, count_of(object_lines(path("sheet.pdf")), "/Subtype/Form"));
}

TEST_F(PdfMerge, AnnotationsRenderAsInTheSource) {
  using Pixels = std::string (*)(const std::string&, int);
  // Each case names its renderer through a function pointer, since the same document can take
  // different drawing paths in MuPDF and in poppler.
  struct Case {
    const char* name;
    AnnotatedOptions options;
    Pixels pixels;
  };
  const Case cases[] = {
      {"appearances drawn by MuPDF", {}, mupdf_pixels},
      {"appearances drawn by poppler", {}, poppler_pixels},
      // MuPDF draws a widget without /AP from the field's value and /DA, which the widget inherits.
      {"field value drawn by MuPDF", {.field_appearance = false}, mupdf_pixels},
      // NeedAppearances: poppler draws every field from its value, /DA and the form's /DR.
      {"NeedAppearances drawn by poppler", {.need_appearances = true}, poppler_pixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round overwrites the same names. That is sound because each image is rendered and read
    // back into a string before the next round begins.
    const std::string source = file("source.pdf", annotated_pdf(c.options));
    const std::string out = path("out.pdf");
    // Page 0 is taken twice, so output pages 1 and 2 must both look like source page 1.
    merge_pdf_pages({{source, std::vector<int>{0, 0}, false}}, out);
    const std::string want = c.pixels(source, 1);
    // The fixture's annotations do show: without them (mutool merge drops them) the page differs.
    test_support::run_tool({"mutool", "merge", "-o", path("bare.pdf"), source, "1"});
    // Guards against a comparison that proves nothing: if the renderer drew no annotations at all,
    // source and output would match even with every annotation lost.
    EXPECT_FALSE(same_image(want, c.pixels(path("bare.pdf"), 1)));
    EXPECT_TRUE(same_image(want, c.pixels(out, 1)));
    EXPECT_TRUE(same_image(want, c.pixels(out, 2)));  // the second copy has annotations of its own
  }
}

TEST_F(PdfMerge, AFilledFieldBecomesAFieldOfItsOwn) {
  // /NeedAppearances is switched on here only to see that it is carried over; the widget has its
  // appearance stream as well, and AP/N is checked further down.
  const std::string source = file("source.pdf", annotated_pdf({.need_appearances = true}));
  const std::string out = path("out.pdf");
  merge_pdf_pages({{source, std::vector<int>{0}, false}}, out);
  const std::string form = "trailer/Root/AcroForm/";
  EXPECT_EQ("true", show(out, form + "NeedAppearances"));
  EXPECT_NE("null", show(out, form + "DR/Font/Helv"));
  // Three fields for three widgets: address.customer, next and signature. The source's grouping
  // node "address" must not turn up as a field of its own.
  EXPECT_EQ(3, count_of(show(out, form + "Fields"), " R"));
  // mutool counts array elements from 1.
  const std::string customer = form + "Fields/1/";
  // The full name joins the /T values from the top of the field tree down with dots, here
  // "address" from object 20 and "customer" from object 23.
  EXPECT_EQ("(address.customer)", show(out, customer + "T"));
  EXPECT_EQ("/Tx", show(out, customer + "FT"));
  EXPECT_EQ("(Alice Example)", show(out, customer + "V"));
  // This is the /DA of the field's parent, object 23. The form-wide default in the source is
  // (/Helv 0 Tf 0 g), so a copy that took the form's value instead would fail here.
  EXPECT_EQ("(/Helv 12 Tf 0 0 1 rg)", show(out, customer + "DA"));
  // With the inherited values copied onto it, the widget needs no parent. A /Parent that was kept
  // would lead to /Kids and through them to the widget on page 2.
  EXPECT_EQ("null", show(out, customer + "Parent"));
  EXPECT_NE("null", show(out, customer + "AP/N"));
  EXPECT_EQ("(next)", show(out, form + "Fields/2/T"));
  EXPECT_EQ("(signature)", show(out, form + "Fields/3/T"));
  // Signed still, so that MuPDF draws its appearance, but without the /Reference to the source's catalog.
  EXPECT_EQ("/Sig", show(out, form + "Fields/3/V/Type"));
  EXPECT_EQ("null", show(out, form + "Fields/3/V/Reference"));
  EXPECT_NE("null", show(out, form + "Fields/3/AP/N"));
}

TEST_F(PdfMerge, NothingOfAnotherPageComesAlong) {
  const std::string source = file("source.pdf", annotated_pdf({}));
  const std::string out = path("out.pdf");
  merge_pdf_pages({{source, std::vector<int>{0}, false}}, out);
  EXPECT_EQ(1, pdfinfo_pages(out));
  // Page 2 would come along through the link's /Dest, the button's GoTo action, the reply's /IRT (the
  // comment's /P and its page tree), the field's /Kids (its widget on page 2) and the signature's
  // /Reference (the catalog, which holds the whole page tree).
  const std::string bytes = test_support::read_file(out);
  for (const char* part : {"(Page 2)", "(only on page two)", "(second widget)"})
    EXPECT_EQ(std::string::npos, bytes.find(part)) << part;
  const std::string objects = object_lines(out);
  // The type must be followed by another key or by the end of the dictionary; "/Type/Page" alone
  // would count the /Type/Pages node as well.
  EXPECT_EQ(1, count_of(objects, "/Type/Page/") + count_of(objects, "/Type/Page>>"));
  EXPECT_EQ(0, count_of(objects, "/Link"));
  EXPECT_EQ(0, count_of(objects, "/Popup"));
  EXPECT_EQ(0, count_of(objects, "/IRT"));
  EXPECT_EQ(0, count_of(objects, "/GoTo"));
  EXPECT_EQ(0, count_of(objects, "/SigRef"));
  // Stamp, comment, reply, text field, button and signature.
  EXPECT_EQ(6, count_of(show(out, "trailer/Root/Pages/Kids/1/Annots"), " R"));
}

// N-up draws what the annotations show in print onto the sheet: the stamp, the filled field, the button
// and the signature by their appearances; nothing of page 2 comes along, and nothing stays interactive.
TEST_F(PdfMerge, PagesPerSheetDrawThePrintedAnnotations) {
  const std::string annotated = annotated_pdf({});
  // Must match the text of object 10 in annotated_pdf and end with the flag digit, as the
  // replacement below relies on that position.
  const std::string stamp = "/Subtype /Stamp /Rect [150 250 280 300] /F 4";
  // Ends the test here if the fixture's text has changed, because the position computed below from
  // a failed search would be meaningless.
  ASSERT_NE(std::string::npos, annotated.find(stamp));
  struct Case {
    const char* name;
    const char* stamp_flags;  // the same length as "4", so the file's offsets hold
    bool stamp_shown;
  };
  // /F is a set of bits in which 2 means hidden and 4 means print. So 4 prints, 6 = 4 + 2 is
  // hidden in spite of its print bit, and 0 has no print bit. In the last two cases the stamp must
  // not reach the sheet.
  const Case cases[] = {{"printed", "4", true}, {"hidden", "6", false}, {"not for print", "0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = annotated;
    // The start of the match plus its length minus 1 is its last character, the digit after "/F ".
    // Only that one byte changes.
    bytes.replace(bytes.find(stamp) + stamp.size() - 1, 1, c.stamp_flags);
    const std::string source = file("source.pdf", bytes);
    const std::string out = path("out.pdf");
    MergeSource nup{source, std::vector<int>{0}, false};
    nup.per_sheet = 4;
    EXPECT_EQ(1, merge_pdf_pages({nup}, out));
    // The texts come from the page contents and from the appearance streams alike, so a missing
    // word means that its annotation was not drawn.
    const std::string text = test_support::run_tool({"pdftotext", out, "-"});
    for (const char* shown : {"Page 1", "Alice Example", "NEXT", "Signed: A. Example"})
      EXPECT_NE(std::string::npos, text.find(shown)) << shown << " in\n" << text;
    EXPECT_EQ(c.stamp_shown, text.find("APPROVED") != std::string::npos) << text;
    const std::string written = test_support::read_file(out);
    for (const char* part : {"(Page 2)", "(only on page two)", "(second widget)"})
      EXPECT_EQ(std::string::npos, written.find(part)) << part;
    const std::string objects = object_lines(out);
    for (const char* part : {"/Annots", "/AcroForm", "/Link", "/GoTo", "/SigRef"})
      EXPECT_EQ(0, count_of(objects, part)) << part;
  }
}

// Pages that no careful writer makes are still placed N-up: content split over streams with stray
// members, no content, no media box, a crop box outside the media box, an odd rotation, an annotation
// list with stray members and an appearance chosen by its state.
TEST_F(PdfMerge, OddPagesArePlacedAsFarAsTheyGo) {
  const std::string font = "/Resources << /Font << /Helv 3 0 R >> >>";
  // Page 4 splits one drawing instruction: stream 10 ends after the string and stream 11 begins
  // with Tj. "First part" therefore shows only if the streams are joined in order and the members
  // 5 and null are passed over. Page 6 has no media box, here or in its parent, and its text must
  // still be readable. The button 14 has two appearances under /N, of which /AS picks /On.
  const std::string odd = pdf_of_objects({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R 7 0 R] /Count 4 >>"},
      {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
      {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] " + font +
              " /Contents [10 0 R 5 null 11 0 R] >>"},
      {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>"},
      {6, "<< /Type /Page /Parent 2 0 R /CropBox [1000 1000 2000 2000] /Rotate 45 " + font +
              " /Contents 12 0 R >>"},
      {7, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] " + font +
              " /Contents 13 0 R /Annots [1 null 14 0 R] >>"},
      {10, stream("", "BT /Helv 20 Tf 20 300 Td (First part)")},
      {11, stream("", "Tj ET")},
      {12, stream("", "BT /Helv 20 Tf 20 300 Td (Cropped) Tj ET")},
      {13, stream("", "BT /Helv 20 Tf 20 300 Td (Annotated) Tj ET")},
      {14,
       "<< /Type /Annot /Subtype /Widget /FT /Btn /Rect [20 20 120 60] /F 4 /AS /On"
       " /AP << /N << /On 15 0 R /Off 16 0 R >> >> >>"},
      {15, form_xobject(100, 40, "BT /Helv 12 Tf 5 15 Td (State on) Tj ET")},
      {16, form_xobject(100, 40, "BT /Helv 12 Tf 5 15 Td (State off) Tj ET")},
  });
  const std::string source = file("odd.pdf", odd);
  MergeSource nup{source, std::nullopt, false};
  nup.per_sheet = 4;
  // All four pages, the empty one included, go onto one sheet of four.
  EXPECT_EQ(1, merge_pdf_pages({nup}, path("out.pdf")));
  const std::string text = test_support::run_tool({"pdftotext", path("out.pdf"), "-"});
  for (const char* shown : {"First part", "Cropped", "Annotated", "State on"})
    EXPECT_NE(std::string::npos, text.find(shown)) << shown << " in\n" << text;
  // Finding "State on" is not enough: drawing both appearances on top of each other would satisfy
  // that check too.
  EXPECT_EQ(std::string::npos, text.find("State off")) << text;
}

TEST_F(PdfMerge, FailuresNameTheirCauseAndLeaveTheOldOutput) {
  const std::string three = file("three.pdf", test_support::text_pdf(3));
  const std::string text = file("notes.pdf", "not a PDF at all");
  const std::string missing = path("missing.pdf");
  // An output that already exists, with known contents, so that each failure can be shown to have
  // left it alone.
  const std::string out = file("out.pdf", "older output");
  const std::string in_missing_folder = path("no/out.pdf");
  // A directory under the name of the output makes the final rename fail, when the document has
  // already been saved under its temporary name. This is the case that tests the removal of that
  // file.
  fs::create_directory(dir_ / "folder.pdf");
  const std::string folder = path("folder.pdf");
  const std::string outside = ", which has 3 pages (counted from 0)";
  struct Case {
    std::vector<MergeSource> sources;
    std::string out;
    std::string want;  // the message, or its beginning when it ends in ": "
  };
  // In the first case a good source comes before the missing one, so the failure comes when work
  // on the first is already possible. The page numbers try both sides of the range 0 to 2: the
  // first number past the end, a negative one, and INT_MAX, where adding 1 would overflow.
  const Case cases[] = {
      {{{three, std::nullopt, false}, {missing, std::nullopt, false}},
       out,
       "cannot open " + missing + " as a PDF document: "},
      {{{text, std::nullopt, false}}, out, "cannot open " + text + " as a PDF document: "},
      {{{three, std::vector<int>{0, 3}, false}}, out, "page 3 is outside " + three + outside},
      {{{three, std::vector<int>{-1}, false}}, out, "page -1 is outside " + three + outside},
      {{{three, std::vector<int>{INT_MAX}, false}}, out, "page 2147483647 is outside " + three + outside},
      {{{three, std::vector<int>{0}, false}}, in_missing_folder, "cannot write " + in_missing_folder + ": "},
      {{{three, std::vector<int>{0}, false}}, folder, "cannot write " + folder + ": "},  // rename fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      merge_pdf_pages(c.sources, c.out);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // The cause after the colon is worded by MuPDF or the system and may differ between
      // versions, so only the beginning is compared, and the length shows that some cause follows.
      // Messages without such a tail must match entirely.
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.want)) << message;
        EXPECT_GT(message.size(), c.want.size()) << "the cause is missing";
      } else {
        EXPECT_EQ(c.want, message);
      }
    }
    // Checked after every case, including those that write elsewhere. missing.pdf is not among the
    // known names, so creating it would be noticed too.
    EXPECT_EQ("older output", test_support::read_file(out));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(std::vector<std::string>{}, others({"three.pdf", "notes.pdf", "out.pdf", "folder.pdf"}));
  }
}

// Pages in a two-level tree whose root holds the size, the rotation and the font of its pages; the
// last page has a size of its own and a transparency group.
std::string inheriting_tree_pdf(const std::string& root_count = "3") {
  // The root_count is inserted as text into the root's /Count and nothing else depends on it, so a
  // test can state a false number while the tree still holds three pages. Pages 4 and 5 get size,
  // rotation and font from the root through node 3, two levels up; page 6 hangs directly below the
  // root and replaces only the size.
  auto content = [](int n) {
    return stream("", "BT /F1 24 Tf 20 100 Td (Page " + std::to_string(n) + ") Tj ET");
  };
  return pdf_of_objects({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count " + root_count +
              " /MediaBox [0 0 300 500] /Rotate 90 /Resources << /Font << /F1 9 0 R >> >> >>"},
      {3, "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 >>"},
      {4, "<< /Type /Page /Parent 3 0 R /Contents 10 0 R >>"},
      {5, "<< /Type /Page /Parent 3 0 R /Contents 11 0 R >>"},
      {6,
       "<< /Type /Page /Parent 2 0 R /Contents 12 0 R /MediaBox [0 0 200 200]"
       " /Group << /S /Transparency /CS /DeviceRGB >> >>"},
      {9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
      {10, content(1)},
      {11, content(2)},
      {12, content(3)},
  });
}

TEST_F(PdfMerge, PagesTakeWhatTheyInheritFromThePageTree) {
  const std::string source = file("tree.pdf", inheriting_tree_pdf());
  const std::string out = path("out.pdf");
  // Starting with the last page puts the one with its own media box first. Output page 1 is then
  // 200 x 200 but still turned by the inherited 90 degrees, and output page 2 is 300 x 500.
  // pdfinfo gives the size of the box and the rotation separately, so 300 x 500 is not swapped.
  EXPECT_EQ(3, merge_pdf_pages({{source, std::vector<int>{2, 0, 1}, false}}, out));
  EXPECT_EQ((std::vector<std::string>{"Page 3", "Page 1", "Page 2"}), page_texts(out));
  const std::string info = test_support::run_tool({"pdfinfo", "-f", "1", "-l", "3", out});
  for (const char* line : {"Page    1 size:  200 x 200 pts", "Page    2 size:  300 x 500 pts",
                           "Page    1 rot:   90", "Page    3 rot:   90"})
    EXPECT_NE(std::string::npos, info.find(line)) << line << " in\n" << info;
  EXPECT_EQ("/Transparency", show(out, "trailer/Root/Pages/Kids/1/Group/S"));
}

// The pages there are count, not the /Count the file states: a number past them is refused, and "every
// page" does not mean a billion.
TEST_F(PdfMerge, ThePagesInTheTreeCountNotTheStatedCount) {
  // The tree has three pages but states a billion. The number 3 tried below is the first one past
  // the real end and lies well within the stated count, so only a check against the tree refuses
  // it.
  const std::string liar = file("liar.pdf", inheriting_tree_pdf("1000000000"));
  EXPECT_EQ(3, merge_pdf_pages({{liar, std::nullopt, false}}, path("out.pdf")));
  EXPECT_EQ((std::vector<std::string>{"Page 1", "Page 2", "Page 3"}), page_texts(path("out.pdf")));
  try {
    merge_pdf_pages({{liar, std::vector<int>{3}, false}}, path("out.pdf"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("page 3 is outside " + liar + ", which has 3 pages (counted from 0)", std::string(e.what()));
  }
}

TEST_F(PdfMerge, ACyclicPageTreeFailsClearly) {
  // The root 2 has node 3 as its child, and node 3 has the root as its own, so a walk down the
  // tree never reaches a page.
  const std::string cyclic =
      file("cyclic.pdf", pdf_of_objects({
                             {1, "<< /Type /Catalog /Pages 2 0 R >>"},
                             {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                             {3, "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"},
                         }));
  try {
    merge_pdf_pages({{cyclic, std::nullopt, false}}, path("out.pdf"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with("cannot read the page tree of " + cyclic + ": it is cyclic"))
        << e.what();
  }
  // Nothing existed under this name before, so a failure must not leave even an empty file.
  EXPECT_FALSE(fs::exists(path("out.pdf")));
}

// One page whose /Annots is `annots`, with the objects given besides the page's own.
std::string page_with_annots(const std::string& annots, std::map<int, std::string> objects) {
  // Objects 1 to 4 are set after the caller's and replace any given under the same numbers, so
  // annotation objects need numbers from 5 up. The annots text goes into the page unchanged and
  // may be any PDF value, not just an array.
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  objects[3] =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots " + annots + " >>";
  objects[4] = stream("", "0 0 1 rg 10 10 50 50 re f");
  return pdf_of_objects(objects);
}

TEST_F(PdfMerge, OddAnnotationListsAreCopiedAsFarAsTheyGo) {
  const std::string square = "<< /Type /Annot /Subtype /Square /Rect [20 20 80 80] /C [1 0 0] /F 4 >>";
  struct Case {
    const char* name;
    std::string pdf;
    int want_annotations;
  };
  // In the first case the parents run 10, 11, 12, 11 and so on, so the search for inherited values
  // has to stop by itself and still keep the widget. Where /Annots is no array, the reference
  // leads straight to a valid square annotation, which is not taken as a list of one. In the mixed
  // lists the good entry comes last, so a copy that gave up at the first bad one would lose it.
  const Case cases[] = {
      {"a field tree with a cycle",
       page_with_annots("[10 0 R]",
                        {{10, "<< /Type /Annot /Subtype /Widget /Parent 11 0 R /Rect [20 20 80 80] /F 4 >>"},
                         {11, "<< /FT /Tx /V (x) /Parent 12 0 R >>"},
                         {12, "<< /Parent 11 0 R >>"}}),
       1},
      {"a parent that is no dictionary",
       page_with_annots(
           "[10 0 R]",
           {{10, "<< /Type /Annot /Subtype /Widget /FT /Tx /Parent 7 /Rect [20 20 80 80] /F 4 >>"}}),
       1},
      {"/Annots no array", page_with_annots("10 0 R", {{10, square}}), 0},
      {"entries that are no annotations", page_with_annots("[5 (text) null 10 0 R]", {{10, square}}), 1},
      {"an object that is missing", page_with_annots("[99 0 R 10 0 R]", {{10, square}}), 1},
      {"only a pop-up",
       page_with_annots("[10 0 R]", {{10, "<< /Type /Annot /Subtype /Popup /Rect [20 20 80 80] >>"}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = path("out.pdf");
    // Whatever the annotations are like, the page itself is copied, so the count is 1 in every
    // case.
    EXPECT_EQ(1, merge_pdf_pages({{file("odd.pdf", c.pdf), std::nullopt, false}}, out));
    const std::string annots = show(out, "trailer/Root/Pages/Kids/1/Annots");
    // Counts references, which relies on the output listing each annotation as an object of its
    // own. A page without /Annots prints "null" and counts as 0.
    EXPECT_EQ(c.want_annotations, count_of(annots, " R")) << annots;
  }
}

// Two renderings of one name at the same moment: the file is always one of the two, whole.
TEST_F(PdfMerge, SimultaneousWritesOfOneNameNeverMix) {
  const std::vector<MergeSource> a = {{file("a.pdf", test_support::text_pdf(3)), std::nullopt, false}};
  const std::vector<MergeSource> b = {
      {file("b.pdf", test_support::text_pdf(40, 300, 300)), std::nullopt, true}};
  // Each result is first written alone, as the reference for the race. Comparing bytes works only
  // as long as equal sources give equal files, so output that varied from run to run, such as a
  // time stamp, would break this test.
  merge_pdf_pages(a, path("want-a.pdf"));
  merge_pdf_pages(b, path("want-b.pdf"));
  const std::string want_a = test_support::read_file(path("want-a.pdf"));
  const std::string want_b = test_support::read_file(path("want-b.pdf"));
  const std::string out = path("out.pdf");
  for (int round = 0; round < 20; ++round) {
    // A latch counts down once and cannot be reset, so each round needs a new one. It holds both
    // threads until the second arrives, which makes the two calls overlap as far as possible.
    std::latch start(2);
    auto write = [&](const std::vector<MergeSource>& sources) {
      start.arrive_and_wait();
      merge_pdf_pages(sources, out);
    };
    // std::thread copies its arguments; std::cref hands over a reference instead. The vectors
    // outlive both threads, which are joined in the same round.
    std::thread first(write, std::cref(a));
    std::thread second(write, std::cref(b));
    first.join();
    second.join();
    // Read only after both joins, so either call may have renamed last, and both results are
    // allowed.
    const std::string got = test_support::read_file(out);
    ASSERT_TRUE(got == want_a || got == want_b) << "round " << round << ": " << got.size() << " bytes";
  }
  // Forty calls have each used a temporary file in this folder by now, and none of them may
  // remain.
  EXPECT_EQ(std::vector<std::string>{}, others({"a.pdf", "b.pdf", "want-a.pdf", "want-b.pdf", "out.pdf"}));
}

}  // namespace
}  // namespace tintora
