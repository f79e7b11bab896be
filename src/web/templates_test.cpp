/*
 * Renders small templates written to a temporary folder and compares the whole output, so
 * escaping, JSON conversion, partials, caching and errors are checked through the public render
 * call. Each test writes its files before the first render that needs them, because a template is
 * kept once it has been parsed.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace tintora {
namespace {

class WebTemplates : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    dir_ = base() / "templates";
    std::filesystem::create_directories(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // render reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

TEST_F(WebTemplates, EscapesEveryValue) {
  write("page.html", "<p>{{name}}</p>{{#jobs}}<li>{{id}}</li>{{/jobs}}");
  Templates t(dir_);
  const std::string out = t.render("page.html", {{"name", R"(<script>alert("x")</script> & 'y')"},
                                                 {"jobs", {{{"id", "<b>"}}, {{"id", "2"}}}}});
  EXPECT_EQ(
      "<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; "
      "&apos;y&apos;</p><li>&lt;b&gt;</li><li>2</li>",
      out);
}

TEST_F(WebTemplates, ValuesOfEveryJsonType) {
  // An inverted section {{^x}} renders for false, null and an empty list, which gives "!N", "-"
  // and "none". The unknown key at the end renders as nothing.
  write("v.html",
        "{{i}}|{{u}}|{{f}}|{{w}}|{{#yes}}Y{{/yes}}{{#no}}N{{/no}}{{^no}}!N{{/no}}{{^nothing}}-{{/nothing}}|"
        "{{#list}}[{{.}}]{{/list}}{{^empty}}none{{/empty}}|{{obj.k}}|{{missing}}");
  Templates t(dir_);
  // -3 and 7u are stored as signed and unsigned integers, which to_data converts in separate
  // branches; 2.0 must keep its fraction digit.
  const nlohmann::json data = {{"i", -3},
                               {"u", 7u},
                               {"f", 2.5},
                               {"w", 2.0},
                               {"yes", true},
                               {"no", false},
                               {"nothing", nullptr},
                               {"list", {"a", "b"}},
                               {"empty", nlohmann::json::array()},
                               {"obj", {{"k", "v"}}}};
  EXPECT_EQ("-3|7|2.5|2.0|Y!N-|[a][b]none|v|", t.render("v.html", data));
}

TEST_F(WebTemplates, PartialsFromTheFolder) {
  // The partial has no data of its own: it takes title from the page's values, and escaping still
  // applies.
  write("_header.html", "<h1>{{title}}</h1>");
  write("page.html", "{{> _header.html}}<p>body</p>");
  Templates t(dir_);
  EXPECT_EQ("<h1>A &amp; B</h1><p>body</p>", t.render("page.html", {{"title", "A & B"}}));
}

TEST_F(WebTemplates, ParsedOnceAndKept) {
  write("page.html", "one");
  Templates t(dir_);
  EXPECT_EQ("one", t.render("page.html", nlohmann::json::object()));
  // The same Templates object has to answer from its cache, so the new text stays unseen.
  write("page.html", "two");
  EXPECT_EQ("one", t.render("page.html", nlohmann::json::object()));
}

TEST_F(WebTemplates, ErrorsAreErrorsNotEmptyPages) {
  write("bad.html", "{{#open}} never closed");
  write("uses_missing.html", "before {{> nowhere.html}} after");
  write("uses_bad.html", "{{> bad.html}}");
  Templates t(dir_);
  struct Case {
    std::string name;
    std::string in_message;
  };
  // The two uses_ pages parse without error and fail only when render looks up the partial, so the
  // message names the partial. The last path leads to an existing file in the folder but is
  // refused for its "..".
  const Case cases[] = {
      {"missing.html", "missing.html"},
      {"bad.html", "bad.html"},
      {"uses_missing.html", "nowhere.html"},
      {"uses_bad.html", "bad.html"},
      {"../templates/bad.html", "Invalid template name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      t.render(c.name, nlohmann::json::object());
      // Reached only when render returns; the failure is recorded and the loop goes on to the next
      // case.
      ADD_FAILURE() << "rendered without error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.in_message)) << e.what();
    }
  }
}

}  // namespace
}  // namespace tintora
