// The bug report file as an upload reads and deletes it, links in its place, and
// the one deadline of an upload.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <functional>
#include <thread>

#include "crash/common/report_file.h"
#include "crash/sending/upload.h"
#include "crash_support.h"
#include "fixture/fixture.h"
#include "win/handle.h"

namespace {

// Tests saving, reading and deleting on real files in test folders, and uploads against a small
// server on the loopback address. Pattern makes file content whose every prefix can be named, so a
// test can say exactly how much was read or kept. PeerServer serves one connection on its own
// thread and can run a step between receiving the request and answering it, which is how a report
// gets saved in the middle of an upload. Where Windows itself must behave differently, a function
// in win::Api is replaced, and a fixture::ApiOverride in the same scope limits the change to it.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Opened with FILE_APPEND_DATA alone, so the bytes go to the end of the file whatever its length.
// The file must exist already.
void AppendBytes(const std::string& path, const std::string& bytes) {
    win::UniqueKernelHandle file(
        ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD written = 0;
    ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string Pattern(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\r\n";
    return text.substr(0, size);
}


// How the server below treats its one connection.
enum class Peer { Answers, NeverAnswers, AnswersAByteAtATime, NeverReads };

// A server on the loopback address for one connection; beforeAnswer runs once the
// whole request has arrived, before the answer goes out.
class PeerServer {
public:
    // The socket is bound and listening before the thread starts, so port() is valid and a client
    // can connect as soon as the constructor returns. beforeAnswer runs on the server's thread,
    // and only for Peer::Answers.
    explicit PeerServer(Peer peer, std::function<void()> beforeAnswer = nullptr)
        : peer_(peer), beforeAnswer_(std::move(beforeAnswer)) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = static_cast<SOCKET>(crashtest::BindToFreeLoopbackPort(&port_));
        ::listen(listener_, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PeerServer() {
        stop_ = true;
        // The thread still uses the listener, so it has to end before the socket is closed. It is
        // no longer joinable if request() has waited for it already.
        if (thread_.joinable()) thread_.join();
        ::closesocket(listener_);
        ::WSACleanup();
    }
    int port() const { return port_; }
    // The request as received, once the server is done with it.
    std::string request() {
        // Joining makes request_ complete and readable without a lock. Peers other than
        // Peer::Answers stay in their loop until the destructor sets stop_, so only an answering
        // server can be asked for its request.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void Serve() {
        // Closing the listener does not wake a waiting accept under Wine: poll.
        for (;;) {
            if (stop_) return;
            // select changes the set it is given, so it is filled anew on each pass.
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(listener_, &ready);
            // 50000 microseconds: a server nobody connects to notices stop_ within about 50 ms.
            timeval wait = {0, 50000};
            if (::select(0, &ready, nullptr, nullptr, &wait) > 0) break;
        }
        SOCKET client = ::accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        // For Peer::NeverReads the bytes stay in the socket buffers, and once these are full the
        // client can send no more.
        if (peer_ != Peer::NeverReads) request_ = crashtest::ReceiveHttpRequest(client);
        if (peer_ == Peer::Answers) {
            if (beforeAnswer_) beforeAnswer_();
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            ::send(client, answer, static_cast<int>(sizeof answer - 1), 0);
        }
        const char trickle[] = "HTTP/1.1 200 OK";
        // Keeps the connection open for the peers that do not answer. Closing it would end the
        // client's wait early, and the test would no longer show that the deadline ends it.
        for (size_t sent = 0; !stop_; ++sent) {
            // A status line that never ends, a byte now and then.
            if (peer_ == Peer::AnswersAByteAtATime) ::send(client, &trickle[sent % (sizeof trickle - 1)], 1, 0);
            if (peer_ == Peer::Answers) break;
            ::Sleep(100);
        }
        ::shutdown(client, SD_SEND);
        ::closesocket(client);
    }

    Peer peer_;
    std::function<void()> beforeAnswer_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    // Set by the test's thread and read by the server's, hence atomic.
    std::atomic<bool> stop_{false};
    std::string request_;
    std::thread thread_;
};

// Sleeps for 6000 ms, longer than the 1500 + 3000 ms the deadline test allows, so an upload that
// waited for the look-up to return would fail that test.
INT WSAAPI SlowNameLookUp(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*) {
    ::Sleep(6000);
    return WSAHOST_NOT_FOUND;
}

}  // namespace

TEST(CrashReportFile, AnUploadReadsTheFileUpToItsSizeLimitOnly) {
    const std::string folder = fixture::MakeTestFolder("crash-read-limit");
    const std::string path = folder + "reports.txt";
    fixture::WriteFileBytes(path, Pattern(250000));
    struct Case {
        // The limit cuts a longer file, leaves a shorter one whole, and 0 means no limit.
        size_t limit;
        size_t expected;
    } cases[] = {{100000, 100000}, {300000, 250000}, {0, 250000}};
    for (const Case& c : cases) {
        crash::BugReportFileRead read = crash::ReadBugReportFile(Wide(path), c.limit);
        EXPECT_TRUE(read.present);
        EXPECT_EQ(read.content, Pattern(c.expected)) << c.limit;
        // The full size is reported even when only 100000 bytes were read.
        EXPECT_EQ(read.sizeOnDisk, 250000u);
    }
    EXPECT_FALSE(crash::ReadBugReportFile(Wide(folder + "missing.txt"), 1000).present);
}

TEST(CrashReportFile, DeletedAfterAnUploadOnlyWhenUnchangedSinceRead) {
    const std::string folder = fixture::MakeTestFolder("crash-delete-unchanged");
    const std::string path = folder + "reports.txt";
    struct Case {
        const char* what;
        // Runs between the read and the delete, where another process could change the file.
        std::function<void()> meanwhile;
        bool deleted;
    } cases[] = {
        {"unchanged", [] {}, true},
        {"a report appended", [&] { AppendBytes(path, "a later report\r\n"); }, false},
        {"rewritten in place with its time stamp put back",
         [&] {
             win::UniqueKernelHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                                        OPEN_EXISTING, 0, nullptr));
             // Overwriting one byte leaves the length at 5000, and the old write time is put back
             // afterwards, so neither length nor write time tells that the file changed.
             FILETIME created, accessed, written;
             ::GetFileTime(file.get(), &created, &accessed, &written);
             DWORD count = 0;
             ::WriteFile(file.get(), "X", 1, &count, nullptr);
             ::SetFileTime(file.get(), nullptr, nullptr, &written);
         },
         false},
        {"gone", [&] { fixture::RemoveFile(path); }, false},
    };
    for (const Case& c : cases) {
        fixture::WriteFileBytes(path, Pattern(5000));
        const crash::BugReportFileRead read = crash::ReadBugReportFile(Wide(path), 100000);
        c.meanwhile();
        const std::string before = fixture::ReadFileBytes(path);
        EXPECT_EQ(crash::DeleteBugReportFileIfUnchanged(Wide(path), read), c.deleted) << c.what;
        // In the "gone" case nothing is deleted by the call, yet the file does not exist either.
        EXPECT_EQ(fixture::FileExists(path), !c.deleted && std::string(c.what) != "gone") << c.what;
        if (!c.deleted) EXPECT_EQ(fixture::ReadFileBytes(path), before) << c.what;
    }
}

// Any local user may create the data folder: a link as the folder or in place of
// the file is neither written, read nor deleted through.
TEST(CrashReportFile, NotSavedReadOrDeletedThroughALink) {
    const std::string folder = fixture::MakeTestFolder("crash-links");
    const std::string elsewhere = fixture::MakeTestFolder("crash-links-elsewhere");
    for (const char* link : {"linked folder", "linked.txt"}) fixture::RemoveLink(folder + link);
    // The folder name ends in a backslash, which is cut off for the link's target. The second link
    // is made before kept.txt exists; a symbolic link does not need its target yet.
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere.substr(0, elsewhere.size() - 1), folder + "linked folder", true));
    ASSERT_TRUE(fixture::MakeSymbolicLink(elsewhere + "kept.txt", folder + "linked.txt", false));
    const std::string precious = Pattern(3000);
    fixture::WriteFileBytes(elsewhere + "kept.txt", precious);
    // Read by its real path, so that the file matches this read when the delete is tried through a
    // link. The refusal must then come from the link, not from a change.
    const crash::BugReportFileRead realRead = crash::ReadBugReportFile(Wide(elsewhere + "kept.txt"), 100000);
    ASSERT_TRUE(realRead.present);

    for (const char* name : {"linked folder\\kept.txt", "linked.txt"}) {
        const std::wstring path = Wide(folder + name);
        // 3000 bytes and the new report fit into 100000, so this save could simply append; with
        // the limit of 1000 below old content would have to go. Both ways must refuse the link.
        EXPECT_FALSE(crash::SaveBugReport(path, "new report\r\n", 100000, true)) << name;
        EXPECT_FALSE(crash::SaveBugReport(path, "new report\r\n", 1000, true)) << name;  // would rewrite
        EXPECT_FALSE(crash::ReadBugReportFile(path, 100000).present) << name;
        EXPECT_FALSE(crash::DeleteBugReportFileIfUnchanged(path, realRead)) << name;
        EXPECT_EQ(fixture::ReadFileBytes(elsewhere + "kept.txt"), precious) << name;
    }
    EXPECT_FALSE(crash::SaveBugReport(Wide(folder + "linked folder\\new.txt"), "new report\r\n", 100000, true));
    EXPECT_FALSE(fixture::FileExists(elsewhere + "new.txt"));

    // What a link opened as itself looks like on Windows.
    fixture::WriteFileBytes(folder + "plain.txt", precious);
    const crash::BugReportFileRead plainRead = crash::ReadBugReportFile(Wide(folder + "plain.txt"), 100000);
    fixture::ApiOverride restore;
    // From here on plain.txt is reported as a link although it is none. The read above had to come
    // first, so that the delete is tried with a valid one.
    win::Api.GetFileInformationByHandle = fixture::InfoOfAReparsePoint;
    EXPECT_FALSE(crash::SaveBugReport(Wide(folder + "plain.txt"), "new report\r\n", 1000, true));
    EXPECT_FALSE(crash::DeleteBugReportFileIfUnchanged(Wide(folder + "plain.txt"), plainRead));
    EXPECT_EQ(fixture::ReadFileBytes(folder + "plain.txt"), precious);
}

// The file attached to an upload stops at the file's size limit; after the upload
// the file goes only when no report was saved into it meanwhile.
TEST(CrashUpload, AttachedFileStopsAtTheLimitAndAReportSavedMeanwhileIsKept) {
    const std::string folder = fixture::MakeTestFolder("crash-upload-file");
    const std::string path = folder + "prog.exe.bugreport.txt";
    for (bool reportMeanwhile : {false, true}) {
        SCOPED_TRACE(reportMeanwhile ? "a report saved during the upload" : "nothing saved meanwhile");
        fixture::WriteFileBytes(path, Pattern(3000));
        // By now the whole request has arrived, so the attachment has been read, but the client
        // has no answer yet and cannot have started deleting the file.
        PeerServer server(Peer::Answers, [&] {
            if (reportMeanwhile) AppendBytes(path, "a later report\r\n");
        });
        // A copy is changed and passed in, so the live settings stay as they are.
        crash::ModuleSettingsRecord s = crash::CompiledSettings();
        s.HttpServer = L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/upload";
        s.BugRepFile = Wide(path);
        s.BugRepFileSize = 1000;
        EXPECT_TRUE(crash::SendBugReport(s, "the report\r\n"));
        std::string attached = "(none)";
        // request() waits for the server's thread, so it is asked only after the upload has
        // returned.
        for (const crashtest::ReceivedPart& part : crashtest::ParseMultipartRequest(server.request())) {
            if (part.fileName == "prog.exe.bugreport.txt") attached = part.value;
        }
        EXPECT_EQ(attached, Pattern(1000));
        EXPECT_EQ(fixture::FileExists(path), reportMeanwhile);
        if (reportMeanwhile) EXPECT_EQ(fixture::ReadFileBytes(path), Pattern(3000) + "a later report\r\n");
    }
}

// Name look-up, connection, request and answer share one deadline: a peer that
// is slow at any of them cannot keep the upload going.
TEST(CrashUpload, OneDeadlineCoversTheWholeUpload) {
    struct Case {
        const char* what;
        Peer peer;
        bool slowLookUp;
        size_t bodySize;
    } cases[] = {
        {"a name look-up that takes its time", Peer::Answers, true, 100},
        {"a server that never answers", Peer::NeverAnswers, false, 100},
        {"a server that answers a byte at a time", Peer::AnswersAByteAtATime, false, 100},
        // Far more than the connection's buffers hold.
        {"a server that never reads the request", Peer::NeverReads, false, 32u << 20},
    };
    // The checks allow 3000 ms on top for a busy machine. That is still below the 6000 ms of the
    // slow look-up, and the other peers would hold the client until the server is destroyed.
    const DWORD deadlineMs = 1500;
    for (const Case& c : cases) {
        PeerServer server(c.peer);
        fixture::ApiOverride restore;
        if (c.slowLookUp) win::Api.getaddrinfo = SlowNameLookUp;
        crash::HttpAddress address;
        address.host = "127.0.0.1";
        address.port = server.port();
        std::vector<crash::FormPart> parts = {{"bugreport", std::string(c.bodySize, 'r'), "bugreport.txt"}};
        const DWORD start = ::GetTickCount();
        EXPECT_FALSE(crash::PostMultipartForm(address, parts, deadlineMs)) << c.what;
        // Unsigned subtraction gives the right time even if the tick count wraps round to 0 in
        // between.
        const DWORD spent = ::GetTickCount() - start;
        EXPECT_LT(spent, deadlineMs + 3000) << c.what;
    }
    // The same deadline leaves a server that answers at once alone.
    PeerServer prompt(Peer::Answers);
    crash::HttpAddress address;
    address.host = "127.0.0.1";
    address.port = prompt.port();
    // The override ended with the loop, so this upload uses the real name look-up again.
    EXPECT_TRUE(crash::PostMultipartForm(address, {{"bugreport", "r", "bugreport.txt"}}, deadlineMs));
}
