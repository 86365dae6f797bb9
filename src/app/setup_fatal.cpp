/*
 * Builds the text of each fatal start-up report and hands it to panic with the source location it
 * was given. Passing `where` on matters: the header's default argument is evaluated at the call
 * site, while a location taken inside these bodies would point here instead.
 */
#include "app/setup_fatal.h"

#include <fmt/format.h>

#include "base/error.h"

namespace qv::app::setup_fatal {


void writer_lock(std::string_view error, const std::source_location& where) { panic(std::string(error), where); }
void join_leftovers(std::string_view error, const std::source_location& where) { panic(std::string(error), where); }
void list_spaces(std::string_view error, const std::source_location& where) { panic(fmt::format("空间发现失败:{}", error), where); }
// Id and error are both string_view, so swapping them still compiles. With id "main" and error
// "locked" the report is "打开空间 main 库失败:locked".
void open_space(std::string_view id, std::string_view error, const std::source_location& where) { panic(fmt::format("打开空间 {} 库失败:{}", id, error), where); }
void heal_space_name(std::string_view id, std::string_view error, const std::source_location& where) {
  panic(fmt::format("空间 {} 存量名补发失败:{}", id, error), where);
}
void heal_topic_positions(std::string_view id, std::string_view error, const std::source_location& where) {
  panic(fmt::format("空间 {} 存量标签排序自愈失败:{}", id, error), where);
}
void read_identity(std::string_view id, std::string_view error, const std::source_location& where) { panic(fmt::format("读空间 {} 身份失败:{}", id, error), where); }
void check_items(std::string_view id, std::string_view error, const std::source_location& where) {
  panic(fmt::format("查空间 {} 有无条目失败:{}", id, error), where);
}
void start_runtime(std::string_view error, const std::source_location& where) { panic(fmt::format("装配空间 runtime 失败:{}", error), where); }
// Unlike the fixed texts above, the phrase comes from the caller: "tray" and "no bus" give "tray:
// no bus".
void step(std::string_view phrase, std::string_view error, const std::source_location& where) { panic(fmt::format("{}: {}", phrase, error), where); }


}  // namespace qv::app::setup_fatal
