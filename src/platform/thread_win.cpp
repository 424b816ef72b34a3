#include <windows.h>

#include <errno.h>
#include <process.h>

#include <memory>

#include "platform/thread.h"

namespace korvel::platform {

namespace {

unsigned __stdcall runWork(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return 0;
}

}  // namespace

// A native thread rather than a detached std::thread: the MinGW threads
// library now and then loses a thread that is detached while it starts (it
// never runs, and nothing reports it).
int StartDetachedThread(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  const uintptr_t handle = _beginthreadex(nullptr, 0, &runWork, owned.get(), 0, nullptr);
  if (handle == 0) return errno != 0 ? errno : -1;
  owned.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return 0;
}

}  // namespace korvel::platform
