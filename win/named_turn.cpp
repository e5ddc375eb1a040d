#include "win/named_turn.h"

#include <aclapi.h>
#include <sddl.h>

#include "win/api.h"

namespace win {

namespace {

// Owner Administrators; only Administrators and SYSTEM may open it, and no
// inherited entry adds anyone.
constexpr const char* kTurnSecurity = "O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)";

// Whether the object's owner is Administrators or SYSTEM; error is the reason
// when the owner cannot be read, which is no proof of anything: such an object
// is treated as one of another owner.
bool OwnedByAdministratorsOrSystem(HANDLE object, DWORD& error) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    error = Api.GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return false;
    const bool trusted = owner != nullptr && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                              ::IsWellKnownSid(owner, WinLocalSystemSid));
    ::LocalFree(descriptor);
    return trusted;
}

}  // namespace

NamedTurn::NamedTurn(const char* name, DWORD waitMs) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(kTurnSecurity, SDDL_REVISION_1, &descriptor,
                                                                 nullptr)) {
        refusal_ = Refusal::CannotOpen;
        error_ = ::GetLastError();
        return;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    // A mutex of the name that exists already is opened, whatever its owner; the
    // owner is then checked on the handle, which cannot change under us.
    mutex_.reset(Api.CreateMutexExA(&attributes, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL));
    error_ = mutex_ ? 0 : ::GetLastError();
    ::LocalFree(descriptor);
    if (!mutex_) {
        refusal_ = Refusal::CannotOpen;
        return;
    }
    if (!OwnedByAdministratorsOrSystem(mutex_.get(), error_)) {
        mutex_.reset();
        refusal_ = error_ == ERROR_SUCCESS ? Refusal::ForeignOwner : Refusal::OwnerUnknown;
        return;
    }
    const DWORD waited = ::WaitForSingleObject(mutex_.get(), waitMs);
    // An abandoned turn is a turn: its holder has ended.
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    timedOut_ = waited == WAIT_TIMEOUT;
}

NamedTurn::~NamedTurn() {
    if (held_) ::ReleaseMutex(mutex_.get());
}

}  // namespace win
