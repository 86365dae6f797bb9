// The write frame and the shared checks of the idea and topic operations.
#include <string>

#include "base/error.h"
#include "notebook/notes.h"
#include "base/db.h"
#include "base/repo_time.h"
#include "base/util/text.h"

namespace qv::notes {

const std::string& err_note_not_found() {
  static const std::string text = "灵感不存在";
  return text;
}


std::string_view checked_title(std::string_view title, std::string_view empty_text) {
  std::string_view trimmed = util::trim_white_space(title);
  if (trimmed.empty()) throw Error(std::string(empty_text));
  repo::check_content_len(trimmed.size());
  return trimmed;
}

}  // namespace qv::notes
