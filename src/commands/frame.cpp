/*
 * Turns the outcome of a command step into one answer for the page. Reading parameters, running
 * the body and writing the JSON all happen inside the step, so a failure in any of them reaches
 * the same chain of handlers.
 */
#include "commands/frame.h"

#include <fmt/format.h>

#include "base/db.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sql.h"

namespace qv::commands {

app::Hotkeys& HotkeysParam::read(const Call& call, const Context& ctx) const {
  if (!ctx.hotkeys) panic(fmt::format("命令 {} 要的热键状态尚未注册(必是 bug)", call.name));
  return *ctx.hotkeys;
}

// The step finishes before resolve is called, so a throw from it finds the call unanswered. The
// specific handlers must precede std::exception: StateMissing derives from it and would otherwise
// be reported as an internal error.
void answer_call(const Call& call, Answer& answer, const std::function<std::string()>& step) {
  try {
    answer.resolve(step());
  } catch (const ArgRefusal& refusal) {
    answer.reject(fmt::format("invalid args `{}` for command `{}`: {}", refusal.key(), call.name, refusal.what()));
  } catch (const StateMissing& missing) {
    // what() holds just the parameter name, such as "fg", and the sentence is composed here.
    answer.reject(fmt::format("state `{}` is not registered for command `{}`", missing.what(), call.name));
  } catch (const Error& refusal) {
    answer.reject(refusal.what());
  } catch (const SqlError& failure) {
    answer.reject(db::shown_storage_text(failure));
  } catch (const Panic& panic) {
    // A panic can also come out of resolve itself, after the answer went out, hence the test
    // against a second answer.
    if (!answer.answered()) answer.reject(panic.what());
    throw;
  } catch (const std::exception& failure) {
    log_warn(fmt::format("命令 {} 意外失败:{}", call.name, failure.what()));
    answer.reject(fmt::format("内部错:{}", failure.what()));
  }
}

}  // namespace qv::commands
