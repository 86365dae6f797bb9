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


}  // namespace qv::notes
