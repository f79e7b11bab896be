/*
 * Exercises request parsing and body reading without a socket: a test builds its request in
 * memory, runs one of the helpers on it and checks the fields or the exception that come out. The
 * builders leave the body unread, so tests that look at form, files, body or json() call load_body
 * first, while the streaming tests call the readers directly. Table-driven tests put SCOPED_TRACE
 * around each row so that a failure tells which row it was.
 */
#include "web/request.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

TEST(WebRequest, UrlDecoding) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string want;
  };
  // Decoding does not filter its result: "%2e%2E/x" becomes "../x", so a decoded path must be
  // checked after decoding before it names a file. "%zz%4" covers both a pair that is not hex and
  // an escape cut off by the end of the text.
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},  // paths keep their '+'
      {"a+b", true, "a b"},
      {"%2e%2E/x", false, "../x"},
      {"%zz%4", false, "%zz%4"},  // a malformed escape stays as it is
      {"%E2%82%AC", false, "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, url_decode(c.in, c.plus_as_space));
  }
}

TEST(WebRequest, FramingFaults) {
  struct Case {
    Fields headers;
    std::optional<std::string> fault;
  };
  // Lengths are compared as numbers, so "5" and " 5" agree, yet "5, 5" inside one header is
  // malformed. Transfer-Encoding beside Content-Length is refused in either order, even when the
  // length is 0. A blank around a name is reported as a bad name, so such a header is not quietly
  // taken for the real one or ignored.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Content-Length", "5"}, {"content-length", " 5"}}, std::nullopt},  // the same length twice
      {{{"Transfer-Encoding", "Chunked"}}, std::nullopt},
      {{{"X-Token_1.~", "a b"}, {"Content-Length", "0"}}, std::nullopt},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, "Conflicting Content-Length headers"},
      {{{"Content-Length", "-5"}}, "Malformed Content-Length"},
      {{{"Content-Length", "5, 5"}}, "Malformed Content-Length"},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
       "Transfer-Encoding together with Content-Length"},
      {{{"Content-Length", "0"}, {"transfer-encoding", "chunked"}},
       "Transfer-Encoding together with Content-Length"},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, "Unsupported Transfer-Encoding"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "Unsupported Transfer-Encoding"},
      {{{"Transfer-Encoding", "identity"}}, "Unsupported Transfer-Encoding"},
      {{{"Transfer-Encoding ", "chunked"}}, "Malformed header name"},  // "Transfer-Encoding : chunked"
      {{{" Content-Length", "5"}}, "Malformed header name"},
      {{{"", "x"}}, "Malformed header name"},
      {{{"X\x01", "x"}}, "Malformed header name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.value_or("plain"));
    EXPECT_EQ(c.fault, framing_fault(c.headers));
  }
}

TEST(WebRequest, UrlencodedFields) {
  // Order and repeated names are kept, "empty=" and "flag" both give an empty value, and the gap
  // in "&&" gives no pair. Splitting comes before decoding, so "k%3D=v%26" yields the name "k="
  // and the value "v&".
  const Fields want = {{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"empty", ""}, {"flag", ""}, {"k=", "v&"}};
  EXPECT_EQ(want, parse_urlencoded("a=1&b=x+y&a=2&empty=&flag&&k%3D=v%26"));
  // The round trip need not restore the same text (the encoder writes "flag=" for "flag"), only
  // the same fields.
  EXPECT_EQ(want, parse_urlencoded([&] {
              std::string text;
              for (const auto& [k, v] : want)
                text += (text.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
              return text;
            }()));
}

TEST(WebRequest, TargetHeadersAndUrl) {
  // The name x is sent twice and query_value gives the first, 1. The path is decoded, but url()
  // repeats the target as sent, with "%20" and "+" intact.
  Request req = make_request("GET", "/track/a%20b?x=1&y=two+words&x=3", {{"Host", "shop.local:5001"}});
  EXPECT_EQ("/track/a b", req.path);
  EXPECT_EQ("1", req.query_value("x"));
  EXPECT_EQ("two words", req.query_value("y"));
  EXPECT_EQ(std::nullopt, req.query_value("z"));
  EXPECT_EQ("shop.local:5001", req.header("HOST"));
  EXPECT_EQ("http://shop.local:5001/track/a%20b?x=1&y=two+words&x=3", req.url());

  Request no_host = make_request("GET", "/x?q=1");
  // An in-memory request came in on no connection, so the test supplies the address that url()
  // falls back to.
  no_host.local_address = "10.0.0.5:5002";
  EXPECT_EQ("http://10.0.0.5:5002/x?q=1", no_host.url());
  EXPECT_THROW(no_host.param("job_id"), std::out_of_range);
}

TEST(WebRequest, JsonContentTypes) {
  struct Case {
    std::string content_type;
    bool json;
  };
  // Case and parameters do not matter, and a "+json" suffix counts, but only under application/,
  // which is why "text/json" is not JSON.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"text/json", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(c.json, make_request("POST", "/", {{"Content-Type", c.content_type}}).is_json());
  }
}

TEST(WebRequest, JsonBody) {
  Request good = json_request("POST", "/api", {{"phone", "123"}});
  load_body(good);
  EXPECT_EQ("123", good.json()["phone"]);
  // load_body accepts broken JSON because it only stores the bytes; the error appears when json()
  // parses them.
  Request bad = make_request("POST", "/api", {{"Content-Type", "application/json"}}, "{not json");
  load_body(bad);
  EXPECT_THROW(bad.json(), nlohmann::json::parse_error);
}

TEST(WebRequest, LoadsFormBody) {
  Request req = form_request("POST", "/admin/setup", {{"shop_id", " S 1 "}, {"printer", "Front & Back"}});
  EXPECT_TRUE(req.body_pending());
  load_body(req);
  EXPECT_FALSE(req.body_pending());
  EXPECT_EQ(" S 1 ", req.form_value("shop_id"));  // exactly as sent
  EXPECT_EQ("Front & Back", req.form_value("printer"));
  // The raw body stays available beside the decoded form. The encoder writes a blank as "%20", not
  // "+".
  EXPECT_EQ("shop_id=%20S%201%20&printer=Front%20%26%20Back", req.body);
}

TEST(WebRequest, LoadsMultipartTextFieldsAndFilesInOrder) {
  // The "note" part has neither file name nor content type, so it goes to form. The last part has
  // a content type and therefore counts as a file despite its empty name; handlers have to expect
  // such entries in files.
  Request req = multipart_request("POST", "/local_upload",
                                  {
                                      {"files", "b.pdf", "application/pdf", "%PDF-b"},
                                      {"note", "", "", "hello"},
                                      {"files", "a.png", "image/png", "PNG"},
                                      {"files", "", "application/octet-stream", ""},  // an empty file input
                                  });
  load_body(req);
  EXPECT_EQ((Fields{{"note", "hello"}}), req.form);
  ASSERT_EQ(3u, req.files.size());
  EXPECT_EQ("b.pdf", req.files[0].filename);
  EXPECT_EQ("%PDF-b", req.files[0].content);
  EXPECT_EQ("a.png", req.files[1].filename);
  EXPECT_EQ("", req.files[2].filename);
  EXPECT_EQ(3u, req.files_named("files").size());
  EXPECT_TRUE(req.body.empty());
}

TEST(WebRequest, BodyLimit) {
  Request req = make_request("POST", "/x", {}, std::string(11, 'a'));
  req.set_body_limit(10);
  // A try block instead of EXPECT_THROW, because the status has to be checked too; FAIL keeps a
  // missing exception from passing unnoticed.
  try {
    load_body(req);
    FAIL() << "no BodyError";
  } catch (const BodyError& e) {
    EXPECT_EQ(413, e.status());
  }
  // The read broke off at the limit, so the declared body still counts as not read to its end.
  EXPECT_TRUE(req.body_pending());
}

TEST(WebRequest, StreamingReaderCanStop) {
  Request req =
      multipart_request("POST", "/up", {{"f", "a.pdf", "application/pdf", "aaaa"}, {"f", "b.pdf", "", "bb"}});
  std::vector<std::string> seen;
  // The data receiver refuses the first bytes of a.pdf, so the part receiver is never called for
  // b.pdf.
  EXPECT_FALSE(req.read_multipart(
      [&](const UploadedFile& part) {
        seen.push_back(part.filename);
        return true;
      },
      [&](std::string_view) { return false; }));  // e.g. over the route's own limit
  EXPECT_EQ(std::vector<std::string>{"a.pdf"}, seen);
  EXPECT_TRUE(req.body_pending());
  // A stopped read still uses up the one read allowed, and switching to the other reader does not
  // get around that.
  EXPECT_THROW(req.read_body([](std::string_view) { return true; }), std::logic_error);
}

TEST(WebRequest, MultipartReaderRefusesOtherBodies) {
  Request req = make_request("POST", "/up", {{"Content-Type", "text/plain"}}, "abc");
  try {
    req.read_multipart([](const UploadedFile&) { return true; }, [](std::string_view) { return true; });
    FAIL() << "no BodyError";
  } catch (const BodyError& e) {
    EXPECT_EQ(400, e.status());
  }
}

TEST(WebRequest, JsonBodiesAreBounded) {
  // Gives n zeros, "[0,0,0]" for 3, which makes n + 1 values because the array itself counts.
  const auto array_of = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  const auto objects_of = [](std::size_t n) {
    std::string text = "[{}";
    for (std::size_t i = 1; i < n; ++i) text += ",{}";
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  };
  // With a limit of 400000, array_of(399999) reaches it exactly and objects_of(400000) makes
  // 400001. 1024 * 1024 / 3 is 349525 objects, 349526 values with the array, in exactly 1048576
  // bytes, so that row passes. The last row never closes its brackets: it must fail on depth with
  // BodyError before the parser finds the text incomplete.
  const Case cases[] = {
      {"values at the limit (the array counts as one)", array_of(MAX_JSON_VALUES - 1), false},
      {"objects count too", objects_of(MAX_JSON_VALUES), true},
      // Closing each object used to rescan the whole array: quadratic, minutes of one core for 1 MiB.
      {"a 1 MiB body of empty objects", objects_of(1024 * 1024 / 3), false},
      {"one value too many", array_of(MAX_JSON_VALUES), true},
      {"nesting at the limit", std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'), false},
      {"one level too deep", std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'),
       true},
      {"a 1 MiB body of empty arrays", "[" + std::string(1024 * 1024 / 3, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No body limit is set, so load_body takes even the largest row and the refusal can only come
    // from json().
    Request req = make_request("POST", "/x", {{"Content-Type", "application/json"}}, c.body);
    load_body(req);
    if (c.refused)
      EXPECT_THROW(req.json(), BodyError);
    else
      EXPECT_NO_THROW(req.json());
  }
}

}  // namespace
}  // namespace tintora
