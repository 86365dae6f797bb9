// The fatal reports of setup's steps that have no fallback. Each builder formats its step's text
// and panics with it (the panic hook shows it in normal mode; in test mode it goes to stderr); none
// returns. The space steps take the space id first. The panic's location is the caller's: the
// place where start-up stopped.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace qv::app::setup_fatal {

[[noreturn]] void writer_lock(std::string_view error,
                       const std::source_location& where = std::source_location::current());                    // the lock's own text
[[noreturn]] void join_leftovers(std::string_view error,
                       const std::source_location& where = std::source_location::current());                 // the sweep's own text
[[noreturn]] void list_spaces(std::string_view error,
                       const std::source_location& where = std::source_location::current());                    // "空间发现失败:{}"
[[noreturn]] void open_space(std::string_view id, std::string_view error,
                       const std::source_location& where = std::source_location::current());        // "打开空间 {} 库失败:{}"
[[noreturn]] void heal_space_name(std::string_view id, std::string_view error,
                       const std::source_location& where = std::source_location::current());   // "空间 {} 存量名补发失败:{}"
[[noreturn]] void heal_topic_positions(std::string_view id, std::string_view error,
                       const std::source_location& where = std::source_location::current());
[[noreturn]] void read_identity(std::string_view id, std::string_view error,
                       const std::source_location& where = std::source_location::current());     // "读空间 {} 身份失败:{}"
[[noreturn]] void check_items(std::string_view id, std::string_view error,
                       const std::source_location& where = std::source_location::current());       // "查空间 {} 有无条目失败:{}"
[[noreturn]] void start_runtime(std::string_view error,
                       const std::source_location& where = std::source_location::current());                 // "装配空间 runtime 失败:{}"

// The other fatal steps of start-up: a plain phrase, then ": " and the failing call's error.
[[noreturn]] void step(std::string_view phrase, std::string_view error,
                       const std::source_location& where = std::source_location::current());

}  // namespace qv::app::setup_fatal
