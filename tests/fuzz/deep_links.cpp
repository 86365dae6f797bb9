// Fuzzes the deep links of a launch: the written form of a URL (a written form is its own written
// form; a program link's holds printable ASCII only), and the list the deep-link facility announces
// for a launch's arguments (the input split at NUL bytes), which must be a JSON list of the written
// forms of the program's scheme, in the arguments' order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deep_links.h"
#include "fuzz_support.h"

namespace {

using qv::fuzz::check;

std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t nul = text.find('\0', start);
    parts.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

void check_written_form(std::string_view text) {
  const auto url = qv::app::serialize_url(text);
  if (!url) return;
  check(qv::app::serialize_url(*url) == url);
  // The scheme is lower case and ends at the first colon.
  const size_t colon = url->find(':');
  check(colon != std::string::npos && colon > 0);
  for (char c : url->substr(0, colon)) check(!(c >= 'A' && c <= 'Z'));
  // A program link reaches the page: every byte of its written form is printable ASCII, without
  // spaces, so no control or raw non-ASCII byte gets through.
  if (qv::app::is_program_link(*url)) {
    for (unsigned char c : *url) check(c > 0x20 && c < 0x7F);
  }
}

void check_announced(const std::vector<std::string>& args) {
  std::vector<std::string> expected;
  for (const std::string& arg : args) {
    if (auto url = qv::app::serialize_url(arg); url && url->starts_with("quorvel:")) expected.push_back(*url);
  }
  std::optional<std::string> payload;
  qv::app::DeepLinkFacility facility({"quorvel"});
  facility.listen([&](const std::string& json) { payload = json; });
  facility.deliver(args);
  check(payload.has_value() == !expected.empty());
  if (!payload) return;
  const nlohmann::json list = nlohmann::json::parse(*payload, nullptr, false);
  check(list.is_array() && list.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) check(list[i].is_string() && list[i].get<std::string>() == expected[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = split_at_nul(text);
  for (const std::string& arg : args) check_written_form(arg);
  check_announced(args);
  return 0;
}
