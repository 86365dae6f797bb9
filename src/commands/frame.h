// The frame around every command body: read the parameters in the order of the body's parameters
// (keyed arguments and registered states), call the body, answer the call once.
//
// A body is a plain function of its parameters' values. It returns its success value (nothing, a
// text, a flag, an integer, an optional, a list or a record: answer_json writes it) or throws
// qv::Error with the refusal text for the page. It never sees the call's answer.
//
// The frame's answers:
//   a refused argument   "invalid args `{key}` for command `{name}`: {detail}"; later parameters are
//                        not read and the body does not run
//   a state not present  "state `{param}` is not registered for command `{name}`"; the body does not run
//   qv::Error, SqlError  the text unchanged (a storage error's display text)
//   a panic              the panic text (the hook has shown it); the panic then goes on to the
//                        thread's entry, which ends the call's job
//   anything else        "内部错:{what}", and a WARN line naming the command (never its arguments)
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/hotkeys.h"
#include "app/states.h"
#include "base/rt/fwd.h"
#include "commands/args.h"
#include "commands/call.h"
#include "commands/records.h"

namespace qv::commands {

// What the frame hands to the state parameters: the application handle and the states that hang
// off it.
struct Context {
  app::App& app;
  app::Hotkeys* hotkeys = nullptr;  // none until setup made them (a body that needs them panics)
};

class StateMissing : public std::runtime_error {
 public:
  explicit StateMissing(const std::string& param) : std::runtime_error(param) {}
};

// ---- state parameters -----------------------------------------------------------------------------

struct AppParam {  // `app`: never missing
  using value_type = app::App&;
  app::App& read(const Call&, const Context& ctx) const { return ctx.app; }
};

struct WindowParam {  // the label of the window whose page made the call
  using value_type = std::string;
  std::string read(const Call& call, const Context&) const { return call.label; }
};

struct SpacesParam {  // `spaces`
  using value_type = app::AppSpaces&;
  app::AppSpaces& read(const Call&, const Context& ctx) const {
    if (!ctx.app.spaces) throw StateMissing("spaces");
    return *ctx.app.spaces;
  }
};

struct FgParam {  // `fg`
  using value_type = app::ForegroundSpace&;
  app::ForegroundSpace& read(const Call&, const Context& ctx) const {
    if (!ctx.app.fg) throw StateMissing("fg");
    return *ctx.app.fg;
  }
};

// The hotkeys, which the command bodies reach through `app`: registered by setup before any page can
// call, so their absence is a panic, not a refusal.
struct HotkeysParam {
  using value_type = app::Hotkeys&;
  app::Hotkeys& read(const Call&, const Context& ctx) const;
};

struct PendingParam {  // `pending`
  using value_type = app::PendingDeepLink&;
  app::PendingDeepLink& read(const Call&, const Context& ctx) const {
    if (!ctx.app.pending_deep_link) throw StateMissing("pending");
    return *ctx.app.pending_deep_link;
  }
};

// ---- the frame -----------------------------------------------------------------------------------

template <class P>
typename P::value_type read_param(const P& param, const Call& call, const Context& ctx) {
  if constexpr (requires { param.read(call, ctx); }) {
    return param.read(call, ctx);
  } else {
    return param.read(call);
  }
}

// Runs one step that yields the answer's JSON text and answers with it, or with the refusal the
// step threw (table above).
void answer_call(const Call& call, Answer& answer, const std::function<std::string()>& step);

// The JSON text of what a body returned, in the form the page receives.
template <class F>
std::string run_body(F&& body_call, TextForm form) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    body_call();
    return "null";
  } else {
    return answer_text_of(body_call(), form);
  }
}

using SyncRunner = std::function<void(const Call&, const Context&, Answer&)>;
// Built by async_frame (async_frame.h); runs as a task on the runtime.
using AsyncRunner = std::function<rt::Awaitable<void>(Call, Context, Answer)>;

template <class Body, class... P>
SyncRunner sync_frame(Body body, P... params) {
  return [body, params...](const Call& call, const Context& ctx, Answer& answer) {
    answer_call(call, answer, [&]() -> std::string {
      // Braced initialisation reads the parameters left to right: the first refusal wins.
      std::tuple<typename P::value_type...> values{read_param(params, call, ctx)...};
      return run_body([&] { return std::apply(body, std::move(values)); },
                      answer.sends_ascii() ? TextForm::Ascii : TextForm::Utf8);
    });
  };
}

}  // namespace qv::commands
