#pragma once
// Debug lines are built only when someone listens: OSTREL_DEBUG(log_, "a " + text)
// evaluates its text, and so allocates, only when the log4cpp category has debug on.
// category is named twice, so pass a plain object, not a call with side effects.

#include <log4cpp/Category.hh>
#include <string>

#define OSTREL_DEBUG(category, text)          \
  do {                                        \
    if ((category).isDebugEnabled()) {        \
      (category).debug(std::string(text));    \
    }                                         \
  } while (0)
