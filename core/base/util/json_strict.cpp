#include "base/util/json_strict.h"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace qv::json {

using nlohmann::json;

namespace {

bool integers_equal(const json& a, const json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
  const json& s = a.is_number_unsigned() ? b : a;
  const json& u = a.is_number_unsigned() ? a : b;
  const auto sv = s.get<int64_t>();
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

}  // namespace

bool strict_equal(const json& a, const json& b) {
  // is_number_integer() holds for the signed and the unsigned form alike.
  if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!strict_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects are name-ordered maps: equal objects list the same names in the same order.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case json::value_t::binary: return a.get_binary() == b.get_binary();
    default: return false;  // discarded values equal nothing
  }
}

json parse_with_events(std::string_view text, const json::parser_callback_t& on_event) {
  // nlohmann skips a UTF-8 byte-order mark; a stored JSON text never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) throw Error("invalid JSON: a byte-order mark before the value");
  // The parser itself keeps its nesting on the heap; the depth it reports at a container's start is
  // the number of containers already open around it.
  auto bounded = [&on_event](int depth, json::parse_event_t event, json& parsed) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxNestingDepth)
      throw Error(fmt::format("invalid JSON: nested deeper than {} levels", kMaxNestingDepth));
    return on_event(depth, event, parsed);
  };
  try {
    return json::parse(text.begin(), text.end(), bounded);
  } catch (const json::exception& e) {
    // Not only syntax errors: a number too large for a double is out_of_range (406).
    throw Error(fmt::format("invalid JSON: {}", e.what()));
  }
}

json parse_unique_members(std::string_view text) {
  std::vector<std::unordered_set<std::string>> open_objects;
  return parse_with_events(text, [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(name).second) throw Error(fmt::format("duplicate member `{}`", name));
        break;
      }
      default: break;
    }
    return true;
  });
}

}  // namespace qv::json
