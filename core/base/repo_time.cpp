/*
 * Formats UTC instants as millisecond text and enforces the shared size limit on stored content.
 */
#include "base/repo_time.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/util/timefmt.h"
#include "base/util/wallclock.h"

namespace qv::repo {

std::string format_millis_text(int64_t ns) { return timefmt::format_millis(ns); }

std::string now_millis_text() { return format_millis_text(wallclock::now_ns()); }

std::string now_rfc3339() { return now_millis_text(); }

void check_content_len(size_t bytes) {
  // The limit itself passes: 204800 bytes are accepted, 204801 throw.
  if (bytes > kContentLimitBytes)
    throw Error(fmt::format("内容太长({} 字节,上限 {} 字节、约 6 万字)——超长文本请拆条或存文件", bytes,
                            kContentLimitBytes));
}

}  // namespace qv::repo
