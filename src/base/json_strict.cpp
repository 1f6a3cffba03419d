#include "base/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace nw::json {

namespace {

// Counts values and nesting as the parser meets them; returning false stops the parse.
class BoundsCheck {
 public:
  using Json = nlohmann::json;
  explicit BoundsCheck(Bounds bounds) : bounds_(bounds) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value() { return ++values_ <= bounds_.max_values; }
  bool open() { return value() && ++depth_ <= bounds_.max_depth; }
  bool close() {
    --depth_;
    return true;
  }

  Bounds bounds_;
  std::size_t values_ = 0;
  int depth_ = 0;
};

}  // namespace

bool well_formed_within(std::string_view text, Bounds bounds) {
  BoundsCheck check(bounds);
  return nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

bool nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> parse_strict(std::string_view text) {
  // The parser callback sees every object start, key and end in document order,
  // so a stack of key sets finds duplicates without a second pass over the text.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch_keys = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key && duplicate.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) duplicate = std::move(key);
    }
    return true;
  };

  // Exceptions stay inside: a syntax error, including trailing garbage, yields "discarded".
  auto document = nlohmann::json::parse(text.begin(), text.end(), watch_keys,
                                        /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded()) return Err{"malformed JSON"};
  if (!duplicate.empty()) return Err{"duplicate key \"" + duplicate + "\""};
  return document;
}

}  // namespace nw::json
