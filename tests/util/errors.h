// Test helpers that run a body and tell what it threw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/sql.h"

namespace qv::test {

// The text of the qv::Error the body threw; "" (and a test failure) when it threw none.
inline std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a qv::Error";
  return {};
}

// The SqlError the body threw; a test failure when it threw none.
inline SqlError sql_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const SqlError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a SqlError";
  return SqlError::no_row();
}

}  // namespace qv::test
