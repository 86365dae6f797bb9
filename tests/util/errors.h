// Test helpers that run a body and tell what it threw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/db.h"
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

// The text the user is shown for what the body threw: a qv::Error's text, or a storage failure as
// the write frame shows it (db::sql_error_text); "" (and a test failure) when it threw neither. For
// steps below the write frame, which let their SqlError travel.
inline std::string shown_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  } catch (const SqlError& e) {
    return db::sql_error_text(e);
  }
  ADD_FAILURE() << "expected a qv::Error or a SqlError";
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
