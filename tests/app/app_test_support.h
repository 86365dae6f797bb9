// Small pieces the program-layer tests share.
#pragma once

#include "platform/shell.h"

namespace qv::app::test_support {

// Space ids: canonical ULIDs that sort A < B < C.
inline constexpr const char* kIdA = "01HZZZZZZZZZZZZZZZZZZZZZZA";
inline constexpr const char* kIdB = "01HZZZZZZZZZZZZZZZZZZZZZZB";
inline constexpr const char* kIdC = "01HZZZZZZZZZZZZZZZZZZZZZZC";

// A shell handler that ignores every page call and window event.
class NullHandler : public platform::ShellHandler {
  void on_page_call(platform::PageCall, platform::PageReplyRef) override {}
  void on_window_event(const std::string&, platform::WindowEvent) override {}
  void on_page_loaded(const std::string&) override {}
};

}  // namespace qv::app::test_support
