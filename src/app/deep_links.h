// Deep links and the second launch: links of the program's own scheme ("quorvel://open?..."), from
// the command line, from a second launch of the executable, and the notice that hands them to the
// notebook page.
//
// The way in: a second launch (or the desktop opening a "quorvel://" link, which is a launch with
// the link as its argument) reaches the running program through the single instance; the deep-link
// facility picks the URLs of the program's scheme out of its arguments and announces them as the
// event "deep-link://new-url" (a JSON list of URL strings) to its listener, on_deep_link. That one
// keeps the latest link in PendingDeepLink, shows the notebook and tells every window
// "deep-link-open" (payload null); the page then takes the link with "consume_deep_link". A link
// reaches the page only as that command's answer, never as script text.
//
// Threads: every function here runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

struct App;

// A link is the program's when it is at least 10 bytes long and begins with "quorvel://".
bool is_program_link(std::string_view text);

// The URL standard's written form of an absolute URL (scheme lower-cased, tabs and newlines
// removed, leading and trailing controls and spaces trimmed, the characters each part may not hold
// percent-encoded); none when the text is not an absolute URL. Hosts of the web's special schemes
// (http, https, ws, wss, ftp, file) are checked for forbidden characters and lower-cased, not
// converted from Unicode; dot segments of a path are kept as written.
std::optional<std::string> serialize_url(std::string_view text);

// The deep-link facility: registered by run, listened to by setup.
class DeepLinkFacility {
 public:
  using Listener = std::function<void(const std::string& payload_json)>;
  explicit DeepLinkFacility(std::vector<std::string> schemes);

  void listen(Listener listener) { listener_ = std::move(listener); }

  // The arguments of a launch: every one that is a URL of one of the schemes, in order, goes out as
  // one "deep-link://new-url" list; nothing goes out when there is none or nobody listens yet.
  void deliver(const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  Listener listener_;
};

// Listener of "deep-link://new-url". The payload must be exactly a JSON list of URL strings (white
// space around it allowed); anything else is ignored whole. The first URL whose written form is a
// program link replaces PendingDeepLink; then the notebook is shown and every window gets
// "deep-link-open". A list without a program link changes nothing.
// REQUIRES: setup has registered PendingDeepLink.
void on_deep_link(App& app, std::string_view payload);

// The single instance's callback in the serving process: the launch's arguments go to the deep-link
// facility; a launch without a program link among them shows the capture window.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qv::app
