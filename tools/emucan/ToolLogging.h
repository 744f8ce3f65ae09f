#pragma once
// The emulated-bus tools log to the standard error stream (warnings and
// errors, everything with -v) so their standard output carries only frames.

#include <iostream>
#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>

namespace emucan {

inline void SetUpLogging(bool verbose) {
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%c %p: %m%n");
  appender->setLayout(layout);
  log4cpp::Category& root = log4cpp::Category::getRoot();
  root.removeAllAppenders();
  root.addAppender(appender);
  root.setPriority(verbose ? log4cpp::Priority::DEBUG : log4cpp::Priority::WARN);
}

}  // namespace emucan
