/*
 * Checks the exception classes shared by the remote interface: the text they build, the place
 * OSTREL_THROW records, and which catch clauses they match. The catch tests throw through small
 * lambdas and note which handler was reached, since handlers elsewhere depend on that relation.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "remoteitf/Exceptions.h"

namespace {

TEST(ExceptionTest, WhatAndWhereJoinsMessageAndPlace) {
  EXPECT_EQ(generic::Exception(0, "m", generic::SourceInfo("f", 7, "g()")).WhatAndWhere(), "'m' in f(7): g()");
  // 4294967295 is the largest 32-bit unsigned value, so a line number printed as signed would show
  // up here as -1.
  EXPECT_EQ(remoteitf::NotFound(0, "", generic::SourceInfo("a/b.cpp", 4294967295u, "void h(int)")).WhatAndWhere(),
            "'' in a/b.cpp(4294967295): void h(int)");
}

int ThrowingFunction(int value) { OSTREL_THROW(remoteitf::ExecutionFailed, "bad " + std::to_string(value)); }

TEST(ExceptionTest, ThrowHelperRecordsCodeMessageAndThrowSite) {
  try {
    ThrowingFunction(3);
    FAIL() << "nothing thrown";
  } catch (const remoteitf::ExecutionFailed& e) {
    EXPECT_EQ(e.Code(), 0);
    EXPECT_EQ(e.What(), "bad 3");
    EXPECT_NE(e.Where().file.find("ExceptionTest.cpp"), std::string::npos);
    EXPECT_GT(e.Where().line, 0u);
    // {anonymous} is how GCC spells an unnamed namespace in a function signature; Clang words it
    // differently, so this line is tied to the compiler.
    EXPECT_EQ(e.Where().function, "int {anonymous}::ThrowingFunction(int)");
  }
}

// The family stays out of std::exception handlers, so the REST handler's order of
// catch clauses decides the status; copies keep every field.
template <typename T>
void ExpectCaughtOnlyByFamily() {
  auto raise = [] { throw T(0, "x", generic::SourceInfo("f", 1, "g")); };
  EXPECT_THROW(raise(), remoteitf::Exception);
  EXPECT_THROW(raise(), generic::Exception);
  bool by_std = false;
  try {
    // If T derived from std::exception, the inner handler would take it and set by_std. Otherwise
    // it passes through to the outer one.
    try {
      raise();
    } catch (const std::exception&) {
      by_std = true;
    }
  } catch (const generic::Exception& e) {
    generic::Exception copy = e;
    EXPECT_EQ(copy.WhatAndWhere(), "'x' in f(1): g");
  }
  EXPECT_FALSE(by_std);
}

TEST(ExceptionTest, FamilyIsNotAStandardException) {
  ExpectCaughtOnlyByFamily<remoteitf::NotImplemented>();
  ExpectCaughtOnlyByFamily<remoteitf::NotFound>();
  ExpectCaughtOnlyByFamily<remoteitf::InvalidArgument>();
  ExpectCaughtOnlyByFamily<remoteitf::AlreadyExists>();
  ExpectCaughtOnlyByFamily<remoteitf::ExecutionFailed>();
}

TEST(ExceptionTest, DerivedClassIsNotCaughtAsSibling) {
  auto raise = [] { throw remoteitf::NotFound(0, "x", generic::SourceInfo("f", 1, "g")); };
  bool as_invalid = false;
  try {
    raise();
  } catch (const remoteitf::InvalidArgument&) {
    as_invalid = true;
  } catch (const remoteitf::Exception&) {
  }
  EXPECT_FALSE(as_invalid);
}

}  // namespace
