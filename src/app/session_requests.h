// Asking a space's sync session something: a request on the runtime's bounded request channel and,
// for the requests with a reply, the wait for that reply.
//
// The channel has room for 8 requests; a send waits for room without a time limit. The reply wait
// has its own deadline, which starts only once the channel has accepted the request, so a request
// that queued behind others is not charged for their time. When the deadline passes, the command's
// end of the reply goes away: an answer the session sends later reaches nobody (and the session
// sees that, for a pairing slot it then gives back). An answer that is present when the deadline is
// examined is taken.
//
// Failures are qv::Error: kSyncTaskGone when the space's sync task no longer takes requests, the
// caller's dropped text when the session let the reply go unanswered, the caller's timeout text at
// the deadline. An answer that carries the session's refusal is the session's text, unchanged.
//
// No lock is held by these functions; callers may hold the lifecycle lock across them, never a
// space's "db" mutex.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/rt/fwd.h"
#include "spaces/sync_status.h"

namespace qv::app {

inline constexpr std::string_view kSyncTaskGone = "同步任务未运行";
inline constexpr std::chrono::milliseconds kSessionReplyLimit = std::chrono::seconds(30);

// The texts of one request command for the two ends without an answer.
struct ReplyTexts {
  std::string_view dropped;  // the session dropped the reply unanswered
  std::string_view timeout;  // the deadline passed first
};

// StartPairing: the pairing code as the session answered it.
rt::Awaitable<std::string> ask_pairing_code(const sync::SessionRequestSender& requests, ReplyTexts texts,
                                            std::chrono::milliseconds limit);
// DeviceAdmin with the device id exactly as given.
rt::Awaitable<void> ask_device_admin(const sync::SessionRequestSender& requests, std::string target,
                                     sync::DeviceAction action, ReplyTexts texts, std::chrono::milliseconds limit);
rt::Awaitable<void> ask_roster_refresh(const sync::SessionRequestSender& requests, ReplyTexts texts,
                                       std::chrono::milliseconds limit);

// ServerChanged (no reply): the sync task re-reads its configuration. False when the sync task no
// longer takes requests. Every command that stores or changes a binding sends it afterwards, the
// joins included.
rt::Awaitable<bool> tell_server_changed(const sync::SessionRequestSender& requests);

}  // namespace qv::app
