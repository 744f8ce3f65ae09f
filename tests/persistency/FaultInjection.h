#pragma once
// Faults injected into the file operations of the code under test. The test program
// defines rename() and fsync() itself; the dynamic linker binds the libraries' calls to
// these definitions, which pass through to the C library unless a fault is armed.

namespace fault {

// The process kills itself with SIGKILL on its next rename(), i.e. it crashes after
// the temporary file is complete and before it replaces the target. For forked children.
void KillOnNextRename();

// The next fsync() fails with errno_value (for example ENOSPC, a full disk).
void FailNextFsync(int errno_value);

// The next fsync() throws something that is not a std::exception.
void ThrowOnNextFsync();

// Calls of rename() since the program started.
int RenameCalls();

}  // namespace fault
