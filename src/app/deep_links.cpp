/*
 * Normalises URLs from program arguments and link payloads, and hands the first program link to
 * the windows. DeepLinkFacility::deliver keeps arguments whose scheme is registered and gives them
 * to the listener as a JSON array; on_deep_link takes an array of that shape, serialises each
 * entry again, stores the link, and then shows and notifies windows. on_second_instance feeds a
 * later launch's arguments into deliver, and shows the capture window when none is a program link.
 */
#include "app/deep_links.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/windows.h"
#include "base/error.h"
#include "platform/shell.h"

namespace qv::app {

namespace {

constexpr std::string_view kLinkPrefix = "quorvel://";

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Unsigned matters: a UTF-8 byte such as 0xE6 is negative as a signed char and would be trimmed as
// if it were a control character.
bool c0_or_space(unsigned char c) { return c <= 0x20; }

// The percent-encode sets of the URL standard that the parts below use.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Control characters and bytes above 0x7E belong to every set, so non-ASCII text is encoded byte
  // by byte: "é" becomes "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return among(" \"<>`");
    case EncodeSet::Query: return among(" \"#<>");
    case EncodeSet::SpecialQuery: return among(" \"#<>'");
    case EncodeSet::Path: return among(" \"#<>?`{}");
    case EncodeSet::Userinfo: return among(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// '%' is in none of the sets, so existing escapes pass through unchanged. Links can therefore be
// serialised twice, in deliver and again in on_deep_link, without "%20" turning into "%2520".
void append_encoded(std::string& out, std::string_view part, EncodeSet set) {
  for (unsigned char c : part) {
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// An opaque host (non-special schemes) keeps its case; a special host is lower-cased. Both refuse
// the forbidden host code points.
std::optional<std::string> parse_host(std::string_view host, bool special) {
  // The explicit length is needed because the set begins with a NUL, at which a plain C string
  // would end.
  constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
  if (host.starts_with('[')) {  // an IPv6 literal: kept as written when it looks like one
    if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    return std::string(host);
  }
  for (char c : host) {
    if (kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    if (special && c == '%') return std::nullopt;
  }
  std::string out;
  if (special) {
    if (host.empty()) return std::nullopt;
    for (char c : host) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  append_encoded(out, host, EncodeSet::C0);
  return out;
}

}  // namespace

bool is_program_link(std::string_view text) { return text.size() >= 10 && text.starts_with(kLinkPrefix); }

std::optional<std::string> serialize_url(std::string_view text) {
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  std::copy_if(text.begin(), text.end(), std::back_inserter(input), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::string scheme;
  for (char c : std::string_view(input).substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool special = is_special(scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  std::string fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment must go first: in "a#b?c" the question mark belongs to the fragment and starts no
  // query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    has_fragment = true;
    append_encoded(fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    has_query = true;
    append_encoded(query, rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    out += "//";
    // The last '@' separates the host; earlier ones are user info and get encoded, so "a@b@host"
    // becomes "a%40b@host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      append_encoded(out, authority.substr(0, at), EncodeSet::Userinfo);
      out += '@';
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    // A colon with a ']' after it lies inside an IPv6 literal: "[::1]" has no port, "[::1]:80" has
    // port 80.
    if (size_t c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
      if (!std::all_of(port.begin(), port.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
        return std::nullopt;
      }
    }
    auto host = parse_host(authority, special && scheme != "file");
    if (!host) return std::nullopt;
    out += *host;
    if (!port.empty()) {
      // Leading zeros are dropped: "0080" becomes "80" and "000" becomes "0". The length test
      // comes before stoul so that a very long number is refused instead of throwing. A colon with
      // no digits after it disappears.
      size_t digits = port.find_first_not_of('0');
      std::string value = digits == std::string_view::npos ? "0" : std::string(port.substr(digits));
      if (value.size() > 5 || std::stoul(value) > 65535) return std::nullopt;
      out += ":" + value;
    }
    if (special && rest.empty()) rest = "/";
  } else if (special) {
    return std::nullopt;  // "http:foo" has no host
  }
  // A non-special path without a leading slash is opaque and gets the smallest set, so the space
  // in "quorvel:a b" survives.
  append_encoded(out, rest, rest.starts_with('/') || special ? EncodeSet::Path : EncodeSet::C0);
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

DeepLinkFacility::DeepLinkFacility(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinkFacility::deliver(const std::vector<std::string>& args) {
  nlohmann::json urls = nlohmann::json::array();
  for (const std::string& arg : args) {
    auto url = serialize_url(arg);
    if (!url) continue;
    std::string scheme = url->substr(0, url->find(':'));
    // Filters out ordinary arguments that happen to parse: "C:\a" serialises as "c:\a", with the
    // scheme "c".
    if (std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end()) urls.push_back(*url);
  }
  // With no listener set, the links are dropped, not kept for later.
  if (urls.empty() || !listener_) return;
  listener_(urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void on_deep_link(App& app, std::string_view payload) {
  // nlohmann's parser allows exactly space, tab, line feed and carriage return after the value.
  nlohmann::json urls = nlohmann::json::parse(payload, nullptr, false);
  // With exceptions turned off, malformed JSON gives a discarded value, which is no array and ends
  // here too.
  if (!urls.is_array()) return;
  std::vector<std::string> written;
  for (const auto& url : urls) {
    if (!url.is_string()) return;
    auto text = serialize_url(url.get<std::string>());
    // Unlike deliver, which skips bad entries, one bad entry here drops the whole payload.
    if (!text) return;
    written.push_back(std::move(*text));
  }
  auto link = std::find_if(written.begin(), written.end(), [](const std::string& url) { return is_program_link(url); });
  if (link == written.end()) return;
  if (!app.pending_deep_link) panic("PendingDeepLink must be registered");
  *app.pending_deep_link->url.lock() = *link;
  // The link is stored before this because the event below carries no URL: a page reacting at once
  // must find it in place.
  show_window(app, "notebook");
  for (const platform::WindowSpec& window : app.config.windows) {
    if (app.shell.has_window(window.label)) app.shell.emit(window.label, "deep-link-open", "null");
  }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (app.deep_links) app.deep_links->deliver(args);
  // The raw arguments are tested, not what deliver accepted.
  if (std::any_of(args.begin(), args.end(), [](const std::string& arg) { return is_program_link(arg); })) return;
  show_window(app, "capture");
}

}  // namespace qv::app
