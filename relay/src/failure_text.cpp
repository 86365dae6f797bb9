/*
 * Rethrows the exception being handled so that its type picks the text.
 */
#include "relay/src/failure_text.h"

#include <exception>

#include "base/error.h"

namespace qv::relay {

std::string caught_failure_text() {
  try {
    // With no exception being handled, this calls std::terminate.
    throw;
  } catch (const Panic& p) {
    clear_panicking();
    return std::string("panic: ") + p.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace qv::relay
