#include "web/templates.h"

#include <charconv>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>
#include <stdexcept>

#include "base/paths.h"

namespace tintora {

namespace mustache = kainjow::mustache;

struct Templates::Entry {
  std::unique_ptr<mustache::mustache> parsed;
  mustache::data as_partial;  ///< the text, for {{> name}} in other templates
};

namespace {

std::string format_float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";  // whole numbers as "2.0"
  return text;
}

mustache::data to_data(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::object: {
      mustache::data d(mustache::data::type::object);
      for (const auto& [key, value] : j.items()) d.set(key, to_data(value));
      return d;
    }
    case T::array: {
      mustache::data d(mustache::data::type::list);
      for (const auto& value : j) d.push_back(to_data(value));
      return d;
    }
    case T::string:
      return mustache::data(j.get_ref<const std::string&>());
    case T::boolean:
      return mustache::data(j.get<bool>());
    case T::number_integer:
      return mustache::data(std::to_string(j.get<std::int64_t>()));
    case T::number_unsigned:
      return mustache::data(std::to_string(j.get<std::uint64_t>()));
    case T::number_float:
      return mustache::data(format_float(j.get<double>()));
    default:  // null, binary
      return mustache::data(false);
  }
}

bool safe_name(const std::string& name) {
  const std::filesystem::path p(name);
  if (name.empty() || p.is_absolute() || name.find('\\') != std::string::npos) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// The context kainjow renders against, with partials looked up in the template folder instead of in the
// data: kainjow renders an unknown partial as nothing, which would hide a missing file.
class PageContext : public mustache::context<std::string> {
 public:
  PageContext(const mustache::data* data, std::function<const mustache::data*(const std::string&)> partial)
      : mustache::context<std::string>(data), partial_(std::move(partial)) {}
  const mustache::data* get_partial(const std::string& name) const override { return partial_(name); }

 private:
  std::function<const mustache::data*(const std::string&)> partial_;
};

}  // namespace

Templates::Templates(std::filesystem::path dir) : dir_(std::move(dir)) {}

Templates::~Templates() = default;

const Templates::Entry& Templates::entry(const std::string& name) const {
  MutexLock lock(mutex_);
  auto it = cache_.find(name);
  if (it != cache_.end()) return *it->second;
  if (!safe_name(name)) throw std::runtime_error("Invalid template name: " + name);
  const std::filesystem::path path = dir_ / name;
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || !std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("Template not found: " + name + " (" + utf8_text(path) + ")");
  std::ostringstream text;
  text << in.rdbuf();
  auto e = std::make_unique<Entry>();
  e->parsed = std::make_unique<mustache::mustache>(text.str());
  if (!e->parsed->is_valid())
    throw std::runtime_error("Template " + name + " is invalid: " + e->parsed->error_message());
  e->as_partial = mustache::data(text.str());
  return *cache_.emplace(name, std::move(e)).first->second;
}

std::string Templates::render(const std::string& name, const nlohmann::json& data) const {
  const Entry& page = entry(name);
  const mustache::data values = to_data(data);
  PageContext ctx(&values, [this](const std::string& partial) { return &entry(partial).as_partial; });
  // A parsed template may be rendered by several threads at once; kainjow only writes to it when a
  // partial or lambda fails, and our partials are validated above and we pass no lambdas.
  std::string out = page.parsed->render(ctx);
  if (!page.parsed->is_valid())
    throw std::runtime_error("Template " + name + " failed: " + page.parsed->error_message());
  return out;
}

}  // namespace tintora
