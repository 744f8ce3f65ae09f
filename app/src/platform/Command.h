#pragma once

#include <string>
#include <vector>

namespace platform {
namespace command {

// Runs argv[0] (looked up through PATH) with the given arguments, without a
// shell, and waits for it. Returns a wait status in the form system() gives:
// -1 when no process could be started; a program that cannot be executed
// reports exit code 127 (126 when it is not executable), as a shell would.
int Run(const std::vector<std::string>& argv);

// The same, with what the command writes to its standard output and standard error
// collected in output (both streams in one, in the order written; at most the first
// 64 KiB are kept). For commands whose failure is reported with what they said
// (ifup: "RTNETLINK answers: Operation not supported"). A command that leaves a
// process behind which still holds the streams (a daemon started by ifup) does not
// keep the call waiting: collecting ends once the command itself has ended.
int Run(const std::vector<std::string>& argv, std::string& output);

// A command failed only when it did not terminate normally (or did not run at
// all); a non-zero exit code still counts as success.
inline bool Failed(int status) { return (status & 0x7f) != 0; }

// For commands whose effect is the whole point of the request (setting the clock):
// only a normal exit with code 0 is success; a command that refuses its argument
// exits normally with another code.
inline bool Succeeded(int status) { return status == 0; }

// The code shown in failure messages: bits 8 to 15 of the status.
inline int Code(int status) { return (status >> 8) & 0xff; }

}  // namespace command
}  // namespace platform
