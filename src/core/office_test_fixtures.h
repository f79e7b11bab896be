// Small office documents written by hand for the tests: zip packages of stored entries, with the parts
// each format needs and nothing more.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tintora::test_support {

// Appends the low byte first: 0x04034b50 in 4 bytes becomes 50 4B 03 04, the "PK" signature of a
// local header. It writes what le() in office_formats.cpp reads.
inline void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// A zip file holding entries (name, content), each stored uncompressed, in this order.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Both halves grow together, one record in each per entry. The directory is kept apart because
  // it must follow the last entry's data.
  std::string body, directory;
  for (const auto& [name, content] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // Taken before this entry's header is added to body, so it points at the header itself. In an
    // odt_of package, "mimetype" is at 0 and the next entry at 30 + 8 + 39 = 77: header, name and
    // content.
    const auto offset = static_cast<std::uint32_t>(body.size());
    const auto size = static_cast<std::uint32_t>(content.size());
    // These 26 bytes are the same in both headers. With the 4-byte signature they make the 30-byte
    // local header; the directory record adds 2 bytes before them and 14 after, which makes 46.
    std::string common;  // version, flags, method, time, date, crc, sizes, name length, extra length
    // Version 2.0 is needed to extract; flags, method and time are zero, and method 0 means
    // stored.
    put_le(common, 20, 2), put_le(common, 0, 2), put_le(common, 0, 2), put_le(common, 0, 2);
    // 0x21 is the DOS date 1 January 1980 (month 1 shifted by 5, plus day 1). The size is written
    // twice because a stored entry is as long packed as unpacked.
    put_le(common, 0x21, 2), put_le(common, crc, 4), put_le(common, size, 4), put_le(common, size, 4);
    put_le(common, static_cast<std::uint32_t>(name.size()), 2), put_le(common, 0, 2);
    put_le(body, 0x04034b50, 4);
    body += common + name + content;
    put_le(directory, 0x02014b50, 4);
    // The version that made the file, a field the local header does not have.
    put_le(directory, 20, 2);
    directory += common;
    // Comment length, disk number, internal attributes and the 4-byte external attributes, all
    // zero.
    put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, 0, 4);
    put_le(directory, offset, 4);
    directory += name;
  }
  std::string out = body + directory;
  // The end record: signature, then the number of this disk and of the one where the directory
  // starts.
  put_le(out, 0x06054b50, 4), put_le(out, 0, 2), put_le(out, 0, 2);
  // The entry count appears twice, for this disk and for the whole archive, which agree in a
  // one-disk file.
  put_le(out, static_cast<std::uint32_t>(entries.size()), 2),
      put_le(out, static_cast<std::uint32_t>(entries.size()), 2);
  // The directory's size and its offset. body starts the file, so its length is where the
  // directory begins.
  put_le(out, static_cast<std::uint32_t>(directory.size()), 4),
      put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  // No comment, so the record is exactly 22 bytes and ends the file.
  put_le(out, 0, 2);
  return out;
}

/// A Word package whose body is body_xml; relationships (Relationship elements of the document part) get a
/// part of their own when given.
inline std::string docx_package(const std::string& body_xml, const std::string& relationships = "") {
  // A reader finds the text by following the parts: _rels/.rels names word/document.xml, and
  // [Content_Types].xml gives its type. body_xml is pasted in unescaped, so it must be well-formed
  // and may use the prefixes declared on the root: w, r, wp, a and pic.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
      {"word/document.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
       R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
       R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
       "<w:body>" +
           body_xml + "</w:body></w:document>"},
  };
  // The part's name is fixed by the package format: a "_rels" folder beside the document part, and
  // that part's file name with ".rels" added. Its ids are what r: attributes in body_xml refer to.
  if (!relationships.empty())
    entries.emplace_back(
        "word/_rels/document.xml.rels",
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
            relationships + "</Relationships>");
  return zip_of(entries);
}

/// A Word document of one paragraph per entry of pages, each on a page of its own.
inline std::string docx_of(const std::vector<std::string>& pages) {
  std::string paragraphs;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The break goes before each page but the first, so three pages give three text paragraphs
    // with two break paragraphs between them, and no blank page at the end. Page text is inserted
    // as XML, so characters such as & must arrive escaped.
    if (i) paragraphs += R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)";
    paragraphs += "<w:p><w:r><w:t>" + pages[i] + "</w:t></w:r></w:p>";
  }
  return docx_package(paragraphs);
}

/// An OpenDocument text of one paragraph; office_scripts goes inside office:document-content (events).
inline std::string odt_of(const std::string& text, const std::string& office_scripts = "",
                          const std::vector<std::pair<std::string, std::string>>& extra = {},
                          const std::string& manifest_extra = "") {
  // "mimetype" comes first and uncompressed, as OpenDocument asks, and zip_of keeps both
  // properties. The arguments are inserted unescaped. A manifest_extra containing
  // "encryption-data" makes check_odf refuse the package as protected by a password.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"mimetype", "application/vnd.oasis.opendocument.text"},
      {"content.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
       R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:script="urn:oasis:names:tc:opendocument:xmlns:script:1.0" )"
       R"(xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2">)" +
           office_scripts + "<office:body><office:text><text:p>" + text +
           "</text:p></office:text></office:body></office:document-content>"},
      {"META-INF/manifest.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">)"
       R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
       R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)" +
           manifest_extra + "</manifest:manifest>"},
  };
  // Extra entries follow the three basic ones. They are not added to the manifest here, so the
  // caller lists them through manifest_extra.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return zip_of(entries);
}

/// An OpenDocument text whose Basic macro, bound to the document's load event, writes marker_path.
inline std::string odt_with_macro(const std::string& marker_path) {
  // The link names library Standard, module Module1 and procedure Main. These must agree with the
  // names in the library files, the module and its Sub below, or the event finds nothing to call.
  // The ampersand is written &amp; because it stands in an XML attribute.
  const std::string scripts =
      R"(<office:scripts><office:event-listeners><script:event-listener script:language="ooo:script" script:event-name="dom:load" )"
      R"(xlink:type="simple" xlink:href="vnd.sun.star.script:Standard.Module1.Main?language=Basic&amp;location=document"/>)"
      R"(</office:event-listeners></office:scripts>)";
  // marker_path lands in a Basic string inside XML, so it must not contain a double quote, & or <.
  // If the macro runs, the file exists and holds "ran", which lets a test detect execution from
  // outside.
  const std::string module =
      R"(<?xml version="1.0" encoding="UTF-8"?><script:module xmlns:script="http://openoffice.org/2000/script" script:name="Module1" script:language="StarBasic">)"
      "Sub Main\n  Open \"" +
      marker_path + "\" For Output As #1\n  Print #1, \"ran\"\n  Close #1\nEnd Sub\n</script:module>";
  // script-lc.xml lists the libraries, script-lb.xml the modules of Standard, and Module1.xml
  // holds the code.
  return odt_of(
      "A document with a macro", scripts,
      {{"Basic/script-lc.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><library:libraries xmlns:library="http://openoffice.org/2000/library" xmlns:xlink="http://www.w3.org/1999/xlink">)"
        R"(<library:library library:name="Standard" library:link="false"/></library:libraries>)"},
       {"Basic/Standard/script-lb.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><library:library xmlns:library="http://openoffice.org/2000/library" library:name="Standard" )"
        R"(library:readonly="false" library:passwordprotected="false"><library:element library:name="Module1"/></library:library>)"},
       {"Basic/Standard/Module1.xml", module}},
      // A package holding files its manifest does not list is "broken", and LibreOffice will not load it.
      R"(<manifest:file-entry manifest:full-path="Basic/script-lc.xml" manifest:media-type="text/xml"/>)"
      R"(<manifest:file-entry manifest:full-path="Basic/Standard/script-lb.xml" manifest:media-type="text/xml"/>)"
      R"(<manifest:file-entry manifest:full-path="Basic/Standard/Module1.xml" manifest:media-type="text/xml"/>)");
}

/// A Word document of one paragraph of text and, below it, one picture per target that is linked (not
/// embedded): its relationship points at the target URL with TargetMode="External".
inline std::string docx_with_linked_images(const std::string& text, const std::vector<std::string>& targets) {
  // Built side by side in one loop: rels goes to the relationship part, pictures into the body,
  // and the ids join them.
  std::string rels, pictures;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Counts from 1, so the first target gets relationship "rL1" and the picture "Picture 1". The
    // same id must appear in both strings or the picture points at no relationship.
    const std::string id = std::to_string(i + 1);
    rels += R"(<Relationship Id="rL)" + id +
            R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
            targets[i] + R"(" TargetMode="External"/>)";
    // r:link is what makes the picture a linked one; an embedded picture would use r:embed and a
    // part inside the package. The extents give LibreOffice a size without the image: 914400 units
    // are one inch.
    pictures +=
        R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id=")" + id +
        R"(" name="Picture )" + id +
        R"("/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
        R"(<pic:nvPicPr><pic:cNvPr id=")" +
        id + R"(" name="linked.png"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:link="rL)" + id +
        R"("/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>)"
        R"(<a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>)"
        R"(</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)";
  }
  // With no targets, rels is empty and docx_package leaves out the relationship part, so this
  // becomes a plain one-paragraph document.
  return docx_package("<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>" + pictures, rels);
}

/// An OpenDocument text of one paragraph and one linked (not embedded) image per target.
inline std::string odt_with_linked_images(const std::string& text, const std::vector<std::string>& targets) {
  std::string frames;
  // The frames are named from "Linked0" on. A target goes into an attribute as it is, so an & in a
  // URL must already be escaped.
  for (std::size_t i = 0; i < targets.size(); ++i)
    frames += R"(<text:p><draw:frame draw:name="Linked)" + std::to_string(i) +
              R"(" svg:width="3cm" svg:height="3cm" text:anchor-type="as-char"><draw:image xlink:href=")" +
              targets[i] +
              R"(" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p>)";
  // The template below wraps body in one text:p. So body closes that paragraph after the text,
  // adds the frames as paragraphs of their own, and opens a last one for the template's closing
  // tag to end. With no targets the result is the text and an empty paragraph.
  const std::string body = text + "</text:p>" + frames + "<text:p>";
  // The package is written out here rather than through odt_of because the frames need the draw
  // and svg prefixes, which that root element does not declare. The manifest does not list the
  // images, since they are not in the package.
  return zip_of({
      {"mimetype", "application/vnd.oasis.opendocument.text"},
      {"content.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
       R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
       R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2">)"
       "<office:body><office:text><text:p>" +
           body + "</text:p></office:text></office:body></office:document-content>"},
      {"META-INF/manifest.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">)"
       R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
       R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)"},
  });
}

}  // namespace tintora::test_support
