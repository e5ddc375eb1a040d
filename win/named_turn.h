// A turn that this program's processes take in every session, through a named
// mutex in the global namespace. It is only a courtesy among our own processes,
// so it is bounded: a holder that never lets go (a stuck process) costs the wait,
// never the work, which goes ahead without it.
//
// Any local user may create an object of the name first, or open one and hold
// it. So the mutex is made with Administrators as its owner and a list that lets
// only Administrators and SYSTEM open it: a user can neither make such a mutex
// (setting Administrators as owner needs membership) nor open ours. A mutex of
// the name with any other owner is someone else's: no turn is taken in it.
#pragma once
#include <windows.h>

#include "win/handle.h"

namespace win {

class NamedTurn {
public:
    enum class Refusal {
        None,          // the turn was waited for (held, or timed out)
        CannotOpen,    // the mutex could be neither made nor opened (error())
        ForeignOwner,  // the object of that name belongs to another account
        OwnerUnknown,  // the owner of the object of that name cannot be read (error())
    };

    // Waits up to waitMs for the turn named name ("Global\..."); without the
    // turn (refusal() not None) there is no wait.
    NamedTurn(const char* name, DWORD waitMs);
    ~NamedTurn();
    NamedTurn(const NamedTurn&) = delete;
    NamedTurn& operator=(const NamedTurn&) = delete;

    bool held() const { return held_; }
    // The wait ended without the turn: someone else held it all the while.
    bool timedOut() const { return timedOut_; }
    Refusal refusal() const { return refusal_; }
    DWORD error() const { return error_; }

private:
    UniqueKernelHandle mutex_;
    bool held_ = false;
    bool timedOut_ = false;
    Refusal refusal_ = Refusal::None;
    DWORD error_ = 0;
};

}  // namespace win
