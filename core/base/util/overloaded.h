// The set of call operators of several lambdas, so that one std::visit names an arm per
// alternative: std::visit(Overloaded{[](A&) {...}, [](B&) {...}}, v).
#pragma once

namespace qv {

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

}  // namespace qv
