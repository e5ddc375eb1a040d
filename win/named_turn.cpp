#include "win/named_turn.h"

namespace win {

NamedTurn::NamedTurn(const char* name, DWORD waitMs)
    : mutex_(::CreateMutexExA(nullptr, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE)) {
    if (!mutex_) return;
    const DWORD waited = ::WaitForSingleObject(mutex_.get(), waitMs);
    // An abandoned turn is a turn: its holder has ended.
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    timedOut_ = waited == WAIT_TIMEOUT;
}

NamedTurn::~NamedTurn() {
    if (held_) ::ReleaseMutex(mutex_.get());
}

}  // namespace win
