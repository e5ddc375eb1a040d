// A turn that this program's processes take in every session, through a named
// mutex in the global namespace. It is only a courtesy among our own processes,
// so it is bounded: a holder that never lets go (a stuck process, or another user
// holding the name) costs the wait, never the work, which goes ahead without it.
#pragma once
#include <windows.h>

#include "win/handle.h"

namespace win {

class NamedTurn {
public:
    // Waits up to waitMs for the turn named name ("Global\..."). Opening needs
    // only the rights to wait and to release, which the default security of a
    // name made by another account grants; a name that cannot be opened gives
    // no turn and no wait.
    NamedTurn(const char* name, DWORD waitMs);
    ~NamedTurn();
    NamedTurn(const NamedTurn&) = delete;
    NamedTurn& operator=(const NamedTurn&) = delete;

    bool held() const { return held_; }
    // The wait ended without the turn: someone else held it all the while.
    bool timedOut() const { return timedOut_; }

private:
    UniqueKernelHandle mutex_;
    bool held_ = false;
    bool timedOut_ = false;
};

}  // namespace win
