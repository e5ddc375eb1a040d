// The machine-wide turn of state changes: made so that no local user can make or
// hold it, and not waited for when the object of its name belongs to someone
// else. Wine keeps no real owners, so the owner found comes through the table.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "fixture/fixture.h"
#include "win/api.h"
#include "win/handle.h"
#include "win/named_turn.h"

namespace {

std::string TurnName() { return "Global\\OrvenTest.Turn." + std::to_string(::GetCurrentProcessId()); }

// The owner that the stand-in for GetSecurityInfo reports, as a SID string.
const char* reportedOwner = nullptr;
DWORD WINAPI ReportOwner(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL*, PACL*,
                         PSECURITY_DESCRIPTOR* descriptor) {
    // Owner only, in a descriptor the caller frees with LocalFree, as the system's.
    const std::string text = std::string("O:") + reportedOwner;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, descriptor, &size)) {
        return ::GetLastError();
    }
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
    return ERROR_SUCCESS;
}

std::string seenSecurity;
HANDLE WINAPI WatchedCreateMutexExA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD access) {
    LPSTR text = nullptr;
    if (attributes != nullptr &&
        ::ConvertSecurityDescriptorToStringSecurityDescriptorA(
            attributes->lpSecurityDescriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr)) {
        seenSecurity = text;
        ::LocalFree(text);
    }
    return ::CreateMutexExA(attributes, name, flags, access);
}

// A mutex whose owner cannot be read (a descriptor that denies READ_CONTROL to
// us, a memory shortage): nothing is filled in.
DWORD WINAPI OwnerUnreadable(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                             PSECURITY_DESCRIPTOR*) {
    return ERROR_ACCESS_DENIED;
}

HANDLE WINAPI NameTakenByAnotherKind(LPSECURITY_ATTRIBUTES, LPCSTR, DWORD, DWORD) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

struct HoldTurn {
    HANDLE mutex;
    HANDLE holding;
    HANDLE release;
};
DWORD WINAPI HoldTurnUntilReleased(LPVOID parameter) {
    const HoldTurn& hold = *static_cast<HoldTurn*>(parameter);
    ::WaitForSingleObject(hold.mutex, INFINITE);
    ::SetEvent(hold.holding);
    ::WaitForSingleObject(hold.release, 60000);
    ::ReleaseMutex(hold.mutex);
    return 0;
}

struct NamedTurnTest : ::testing::Test {
    fixture::ApiOverride restore;
};

// The mutex is made with Administrators as owner and opened to Administrators and
// SYSTEM alone; under Wine the real turn is then had.
TEST_F(NamedTurnTest, IsMadeForAdministratorsAndSystemOnly) {
    win::Api.CreateMutexExA = WatchedCreateMutexExA;
    win::NamedTurn turn(TurnName().c_str(), 5000);
    EXPECT_EQ(turn.refusal(), win::NamedTurn::Refusal::None) << "error " << turn.error();
    EXPECT_TRUE(turn.held());
    EXPECT_EQ(seenSecurity, "O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)");
    // Wine keeps the owner it was made with.
    win::UniqueKernelHandle opened(::OpenMutexA(READ_CONTROL, FALSE, TurnName().c_str()));
    ASSERT_TRUE(opened) << ::GetLastError();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(opened.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    ::LocalFree(descriptor);
}

// A mutex of the name that belongs to anyone but Administrators or SYSTEM is not
// waited for, however long its holder keeps it; one of theirs is.
TEST_F(NamedTurnTest, IsTakenOnlyInAMutexOfAdministratorsOrSystem) {
    const std::string name = TurnName();
    // Held elsewhere (another thread counts as another holder) all through.
    win::UniqueKernelHandle holder(::CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(holder) << ::GetLastError();
    win::UniqueKernelHandle holding(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    win::UniqueKernelHandle release(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HoldTurn hold = {holder.get(), holding.get(), release.get()};
    win::UniqueKernelHandle holdingThread(::CreateThread(nullptr, 0, HoldTurnUntilReleased, &hold, 0, nullptr));
    ASSERT_EQ(::WaitForSingleObject(holding.get(), 10000), WAIT_OBJECT_0);

    win::Api.GetSecurityInfo = ReportOwner;
    struct Case {
        const char* owner;
        bool trusted;
    };
    for (const Case& c : {Case{"S-1-5-21-1004336348-1177238915-682003330-1001", false}, Case{"WD", false},
                          Case{"BA", true}, Case{"SY", true}}) {
        SCOPED_TRACE(c.owner);
        reportedOwner = c.owner;
        const DWORD start = ::GetTickCount();
        win::NamedTurn turn(name.c_str(), 1500);
        const DWORD took = ::GetTickCount() - start;
        EXPECT_FALSE(turn.held());
        if (c.trusted) {
            EXPECT_EQ(turn.refusal(), win::NamedTurn::Refusal::None);
            EXPECT_TRUE(turn.timedOut());
            EXPECT_GE(took, 1400u);
        } else {
            EXPECT_EQ(turn.refusal(), win::NamedTurn::Refusal::ForeignOwner);
            EXPECT_FALSE(turn.timedOut());
            EXPECT_LT(took, 1000u);
        }
    }
    ::SetEvent(release.get());
    EXPECT_EQ(::WaitForSingleObject(holdingThread.get(), 10000), WAIT_OBJECT_0);
}

// An owner that cannot be read proves nothing: no turn is taken in that mutex, and
// the reason is kept, however long another holder keeps it.
TEST_F(NamedTurnTest, AMutexWhoseOwnerCannotBeReadGivesNoTurn) {
    const std::string name = TurnName();
    win::UniqueKernelHandle holder(::CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(holder) << ::GetLastError();
    win::UniqueKernelHandle holding(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    win::UniqueKernelHandle release(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HoldTurn hold = {holder.get(), holding.get(), release.get()};
    win::UniqueKernelHandle holdingThread(::CreateThread(nullptr, 0, HoldTurnUntilReleased, &hold, 0, nullptr));
    ASSERT_EQ(::WaitForSingleObject(holding.get(), 10000), WAIT_OBJECT_0);

    win::Api.GetSecurityInfo = OwnerUnreadable;
    const DWORD start = ::GetTickCount();
    {
        win::NamedTurn turn(name.c_str(), 1500);
        EXPECT_LT(::GetTickCount() - start, 1000u);
        EXPECT_FALSE(turn.held());
        EXPECT_FALSE(turn.timedOut());
        EXPECT_EQ(turn.refusal(), win::NamedTurn::Refusal::OwnerUnknown);
        EXPECT_EQ(turn.error(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    ::SetEvent(release.get());
    EXPECT_EQ(::WaitForSingleObject(holdingThread.get(), 10000), WAIT_OBJECT_0);
}

// A name that some other object already has: no turn, no wait, and the error.
TEST_F(NamedTurnTest, ANameTakenByAnotherObjectGivesNoTurn) {
    win::Api.CreateMutexExA = NameTakenByAnotherKind;
    win::NamedTurn turn(TurnName().c_str(), 5000);
    EXPECT_FALSE(turn.held());
    EXPECT_EQ(turn.refusal(), win::NamedTurn::Refusal::CannotOpen);
    EXPECT_EQ(turn.error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
