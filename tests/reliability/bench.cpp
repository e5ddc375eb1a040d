// The benchmark of scripts/bench.sh: the service program under Wine's service
// control manager with the stand-in gateway, figures side by side with a bare
// service of the tests' own (the floor) where one exists. Prints a table and
// writes the same figures as JSON to the path given as the first argument.
//
//   orven_bench.exe OUT.json [ROUNDS]      the benchmark (ROUNDS >= 9, default 11)
//   orven_bench.exe sleep                  a process that only waits (the process count)
//   orven_bench.exe write LOG THREADS N ID writes N lines from each of THREADS threads
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "diag/debug_log.h"
#include "env/user_shell.h"
#include "fixture/fixture.h"
#include "fixture/standin.h"
#include "probe.h"
#include "service_bed.h"
#include "win/handle.h"

using reliability::NowMs;
using runtimetest::ServiceBed;

namespace {

// In milliseconds, so two minutes: the limit for a service state, for flushing the debug log and
// for each writer process.
constexpr DWORD kLongWait = 120000;

// One row of the report. Each run adds a value to `samples`, and Report reduces them to median,
// min and max; `floor` holds the bare service's values in the same unit, so that the two medians
// can be divided.
struct Figure {
    std::string name;
    std::string unit;
    std::vector<double> samples;
    std::vector<double> floor;  // empty: no floor
    std::string note;
};

// Takes a copy because sorting reorders it, while the caller's samples keep the order of the runs.
// An even count gives the mean of the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and yields (2 +
// 3) / 2 = 2.5. Empty input gives 0, before v[n / 2 - 1] could index outside the vector.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
// On an empty vector min_element returns end(), which must not be dereferenced, hence the 0.
double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// In a benchmark run main catches the exception and still reports the figures finished by then.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// Polls the service until it reports `state`; the time it was first seen.
double WaitForState(SC_HANDLE service, DWORD state, DWORD timeoutMs = kLongWait) {
    const double start = NowMs();
    for (;;) {
        SERVICE_STATUS status = {};
        // A failed query counts as "not there yet", so only the time limit ends the wait. The
        // result is a point on NowMs's clock, not a duration; callers subtract their own start.
        if (::QueryServiceStatus(service, &status) && status.dwCurrentState == state) return NowMs();
        // Checked after the query, so the state is looked for at least once whatever the limit.
        if (NowMs() - start > timeoutMs) Fail("the service never reached state " + std::to_string(state));
        ::Sleep(1);
    }
}

DWORD ServiceProcessId(SC_HANDLE service) {
    // Zeroed first, so a failed query yields process id 0, which OpenProcess refuses; StartAndStop
    // then skips its wait for the process.
    SERVICE_STATUS_PROCESS info = {};
    DWORD needed = 0;
    ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof info, &needed);
    return info.dwProcessId;
}

// One start and one stop of an installed service, timed from the call to the
// state seen; waits for the service process's end before returning.
struct Cycle {
    double startMs;
    double stopMs;
};
Cycle StartAndStop(SC_HANDLE service) {
    Cycle c{};
    // Read before StartServiceA, so the time spent inside that call belongs to startMs.
    const double start = NowMs();
    if (!::StartServiceA(service, 0, nullptr)) Fail("StartServiceA failed: " + std::to_string(::GetLastError()));
    // Opened while the service runs, because its process id is of no use once it has stopped. The
    // handle outlives the process and becomes signalled when the process ends.
    win::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, ServiceProcessId(service)));
    c.startMs = WaitForState(service, SERVICE_RUNNING) - start;
    ::Sleep(300);  // settled: the first second of a run is not what a stop meets
    // Read before the thread is made, so stopMs includes the small cost of creating it.
    const double stop = NowMs();
    // The control call may return only once the handler has done the whole stop.
    std::thread control([&] {
        SERVICE_STATUS status = {};
        ::ControlService(service, SERVICE_CONTROL_STOP, &status);
    });
    c.stopMs = WaitForState(service, SERVICE_STOPPED) - stop;
    // The thread uses this function's `service` by reference, and destroying a std::thread that
    // was not joined ends the program, so it must finish before the return.
    control.join();
    // A service can report stopped while its process is still ending. Waiting here keeps that
    // ending out of the next cycle's times; after 30 seconds the wait gives up without an error.
    if (process) ::WaitForSingleObject(process.get(), 30000);
    return c;
}

std::string ServiceFolderOfBench() { return reliability::OwnFolder(); }

// The bare service of the tests (tests/admin/test_service.cpp): reports running
// at once and stopped at once on a stop.
class FloorService {
public:
    FloorService() {
        manager_.reset(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        // The quotes keep a path with spaces in one piece. The file name is appended directly, so
        // the folder must end with a separator.
        const std::string path = "\"" + ServiceFolderOfBench() + "admin_test_service.exe\"";
        service_.reset(::CreateServiceA(manager_.get(), "OrvenBenchFloor", "ORVEN bench floor", SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        // A manager that could not be opened shows up here too, since CreateServiceA fails without
        // one. Throwing from the constructor skips the destructor, but the members already built
        // still close their handles.
        if (!service_) Fail("cannot install the floor service: " + std::to_string(::GetLastError()));
    }
    // DeleteService only marks the entry; it goes once the service has stopped and its last handle
    // is closed. StartAndStop leaves it stopped, and service_ closes right after this body.
    ~FloorService() {
        ::DeleteService(service_.get());
    }
    SC_HANDLE get() const { return service_.get(); }

private:
    win::UniqueServiceHandle manager_;
    win::UniqueServiceHandle service_;
};

// A bed with logging off, as the service runs by default.
void SwitchLogOff(const ServiceBed& bed) { fixture::RemoveFile(bed.LogPath()); }

void StartAndStopFigures(unsigned rounds, std::vector<Figure>& figures) {
    ServiceBed bed("bench-start");
    SwitchLogOff(bed);
    bed.Script({});  // the default run: ready at once, closes at the first request
    bed.Install();
    // Closed before the bed deletes the entry, so that the next bed can install it again.
    win::UniqueServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Not checked here: without a handle the first StartAndStop on it fails at StartServiceA.
    win::UniqueServiceHandle own(::OpenServiceA(manager.get(), "OrvenModbusGateway", SERVICE_ALL_ACCESS));
    FloorService floor;
    Figure start{"start", "ms", {}, {}, "StartService to the running report"};
    Figure stop{"stop", "ms", {}, {}, "stop control to the stopped report"};
    StartAndStop(floor.get());  // warm-up of both
    StartAndStop(own.get());
    for (unsigned i = 0; i < rounds; ++i) {
        // Floor and host in turn, so that drift of the machine hits both.
        const Cycle f = StartAndStop(floor.get());
        const Cycle h = StartAndStop(own.get());
        // Values are stored only after both cycles of a round, so floor and samples stay equally
        // long and the same index means the same round.
        start.floor.push_back(f.startMs);
        stop.floor.push_back(f.stopMs);
        start.samples.push_back(h.startMs);
        stop.samples.push_back(h.stopMs);
        std::fprintf(stderr, "  start/stop round %u: host %.0f/%.0f ms, floor %.0f/%.0f ms\n", i + 1, h.startMs,
                     h.stopMs, f.startMs, f.stopMs);
    }
    figures.push_back(start);
    figures.push_back(stop);
}

void RelaunchFigure(unsigned rounds, std::vector<Figure>& figures) {
    ServiceBed bed("bench-relaunch");
    SwitchLogOff(bed);
    // The first rounds + 1 gateways exit with 986 and the last one stays. With 11 rounds that
    // makes 12 exits and 13 starts, so 12 relaunches, of which the first is dropped and 11 are
    // kept.
    std::vector<std::string> script(rounds + 1, "clock=yes ready=0 exit=800:986");
    script.push_back("clock=yes ready=0");
    bed.Script(script);
    bed.Install();
    bed.Start();
    // Waits for the start of the last gateway, the one that stays, so that every exit has its
    // following start in the record before the service is stopped.
    if (!fixture::WaitForStandinRecord(bed.Gateway(), "start", rounds + 2, 300000)) Fail("relaunches missing");
    bed.WaitForState(SERVICE_RUNNING);
    bed.Control(SERVICE_CONTROL_STOP);
    bed.WaitForState(SERVICE_STOPPED);
    Figure f{"relaunch", "ms", {}, {}, "gateway's exit with 986 to the next gateway's start (stand-in's clock)"};
    // A negative value means that no exit is waiting for its start. The very first start has no
    // exit before it and so gives no sample.
    double exitAt = -1;
    bool first = true;
    for (const std::string& line : fixture::ReadStandinRecordLines(bed.Gateway())) {
        // rfind at position 0 is a test for the prefix, and 11 is the prefix's length (12 for the
        // start line). Dividing by 1000 turns the record's values into the figure's milliseconds:
        // an exit at 5000000 and a start at 5250000 become 5000 and 5250, a sample of 250 ms.
        if (line.rfind("clock exit ", 0) == 0) exitAt = std::stod(line.substr(11)) / 1000.0;
        if (line.rfind("clock start ", 0) == 0) {
            const double startAt = std::stod(line.substr(12)) / 1000.0;
            // The first relaunch warms up; the rounds after it count.
            if (exitAt >= 0 && !first) f.samples.push_back(startAt - exitAt);
            if (exitAt >= 0) first = false;
            // Cleared so that one exit is paired with one start at most.
            exitAt = -1;
        }
    }
    figures.push_back(f);
}

// Samples the running service process once a second through one handle. The first reading is the
// base of both the first per-second value and the total.
void HostCostFigures(DWORD seconds, std::vector<Figure>& figures) {
    ServiceBed bed("bench-cost");
    SwitchLogOff(bed);
    bed.Script({"ready=0"});
    bed.Install();
    bed.Start();
    bed.WaitForState(SERVICE_RUNNING);
    win::UniqueKernelHandle service(reliability::OpenForUsage(bed.ServiceProcessId()));
    const reliability::ProcessUsage begin = reliability::Usage(service.get());
    if (!begin.ok) Fail("cannot read the service process's usage");
    Figure cpu{"host cpu per second", "ms", {}, {}, "CPU time of the service process in each second"};
    reliability::ProcessUsage previous = begin;
    for (DWORD s = 0; s < seconds; ++s) {
        ::Sleep(1000);
        const reliability::ProcessUsage now = reliability::Usage(service.get());
        // The counter is in units of 100 ns, 10000 to a millisecond: a growth of 50000 is 5 ms of
        // CPU time.
        cpu.samples.push_back(static_cast<double>(now.cpu100ns - previous.cpu100ns) / 10000.0);
        // Each reading is the next one's base, so no CPU time falls between two samples and
        // together they add up to the total below.
        previous = now;
    }
    // The last reading before the stop control, so the cost of stopping is not counted. With zero
    // seconds it equals `begin` and the total is 0.
    const reliability::ProcessUsage end = previous;
    bed.Control(SERVICE_CONTROL_STOP);
    bed.WaitForState(SERVICE_STOPPED);
    figures.push_back(cpu);
    // A figure with a single sample, so its median, min and max are the same number; the three
    // after it are alike.
    figures.push_back({"host cpu in total", "ms", {static_cast<double>(end.cpu100ns - begin.cpu100ns) / 10000.0}, {},
                       "over " + std::to_string(seconds) + " s of a running gateway"});
    figures.push_back({"host peak working set", "MiB", {end.peakWorkingSet / 1048576.0}, {}, "of the service process"});
    figures.push_back({"host handles at start", "", {static_cast<double>(begin.handles)}, {}, "once running"});
    figures.push_back({"host handles at end", "", {static_cast<double>(end.handles)}, {},
                       "after " + std::to_string(seconds) + " s"});
}

// Processes that only wait, all in one job that ends them when this program ends.
class Sleepers {
public:
    Sleepers() : job_(::CreateJobObjectA(nullptr, nullptr)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        // With this limit Windows ends the job's processes when the last handle to the job closes,
        // even if this program dies without running its destructors.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    // The waiting processes never end by themselves, so the job is terminated first. Termination
    // does not wait for them to be gone, hence the wait on each handle.
    ~Sleepers() {
        ::TerminateJobObject(job_.get(), 0);
        for (auto& p : processes_) ::WaitForSingleObject(p.get(), 10000);
    }
    // The total counts what else runs on the machine: with 12 processes running, GrowTo(20) adds
    // 8. It never ends a process, so a lower total changes nothing and callers must go upwards.
    void GrowTo(size_t total) {
        char self[MAX_PATH * 2] = {};
        ::GetModuleFileNameA(nullptr, self, sizeof self);
        // Counted anew on each turn, so processes that come or go elsewhere are allowed for.
        while (reliability::CountProcesses() < total) {
            // Built afresh for each process, as CreateProcessA takes a writable buffer for the
            // command line.
            std::string commandLine = std::string("\"") + self + "\" sleep";
            STARTUPINFOA si = {};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi = {};
            // Created suspended, so that the process is in the job before it runs any of its own
            // code.
            if (!::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                  nullptr, nullptr, &si, &pi)) {
                Fail("cannot start a waiting process");
            }
            ::AssignProcessToJobObject(job_.get(), pi.hProcess);
            ::ResumeThread(pi.hThread);
            ::CloseHandle(pi.hThread);
            // The list now owns the process handle, which the destructor needs for its wait.
            processes_.emplace_back(pi.hProcess);
            if (processes_.size() % 20 == 0) ::Sleep(200);  // let them settle
        }
        ::Sleep(2000);
    }

private:
    win::UniqueKernelHandle job_;
    std::vector<win::UniqueKernelHandle> processes_;
};

void ShellFigures(unsigned rounds, std::vector<Figure>& figures) {
    Sleepers sleepers;
    // Ascending, because the same Sleepers object serves both targets and can only grow.
    for (size_t target : {20u, 200u}) {
        sleepers.GrowTo(target);
        // The count may differ from the target if the machine already ran more, so the note gives
        // the real one.
        const size_t running = reliability::CountProcesses();
        Figure f{"IsShellRunning, " + std::to_string(target) + " processes", "ms", {}, {},
                 "per call, " + std::to_string(running) + " processes running"};
        bool answer = env::IsShellRunning();  // warm-up
        for (unsigned i = 0; i < rounds; ++i) {
            // Ten calls share one pair of clock readings, which spreads the clock's coarseness: 30
            // ms for the ten is a sample of 3 ms.
            const int calls = 10;
            const double start = NowMs();
            for (int c = 0; c < calls; ++c) answer = env::IsShellRunning();
            f.samples.push_back((NowMs() - start) / calls);
        }
        // Tells which outcome was timed; it is the answer of the last call.
        f.note += answer ? ", shell found" : ", shell not found";
        figures.push_back(f);
    }
}

// Closes each benchmark line, so that CountWholeLines can tell a complete line from one cut short.
const std::string kLineEnd = " of the debug log benchmark";

// Writes `lines` lines from each of `threads` threads to the debug log `path`;
// each line names its writer and its number.
void WriteLines(const std::string& path, unsigned threads, unsigned lines, const std::string& id) {
    // Set before any thread starts, so the writers only use the settings. They are the process's
    // own and stay set after the return.
    app::ProgramSettings.DebugLogPath = path;
    app::ProgramSettings.LogEnabled = true;
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < threads; ++t) {
        // Captured by value, since `t` changes while earlier threads are running.
        writers.emplace_back([=] {
            for (unsigned i = 0; i < lines; ++i) {
                diag::WriteLog("bench " + id + "." + std::to_string(t) + " line " + std::to_string(i) + kLineEnd);
            }
        });
    }
    for (std::thread& w : writers) w.join();
    // As the program does before it ends: what waits for the writer is written.
    if (!diag::FlushDebugLog(kLongWait)) Fail("the debug log's writer did not finish");
}

// Lines in the file that are whole bench lines.
size_t CountWholeLines(const std::string& path) {
    size_t whole = 0;
    for (const std::string& line : fixture::SplitLines(fixture::ReadFileBytes(path))) {
        // " bench " with its leading space needs text before it in the line. The size test comes
        // before the subtraction, which would wrap around on a line shorter than the ending.
        if (line.find(" bench ") != std::string::npos && line.size() > kLineEnd.size() &&
            line.compare(line.size() - kLineEnd.size(), kLineEnd.size(), kLineEnd) == 0) {
            ++whole;
        }
    }
    return whole;
}

void DebugLogFigures(unsigned rounds, std::vector<Figure>& figures) {
    const std::string folder = fixture::MakeTestFolder("bench-log");
    const std::string path = folder + "bench.debug";
    const unsigned single = 1000;
    // What a caller pays: the time stamp, the line, the hand-over to the writer.
    Figure call{"debug log call, calling thread", "us", {}, {},
                "per call, " + std::to_string(single) + " calls a run, the writer at work meanwhile"};
    app::ProgramSettings.DebugLogPath = path;
    app::ProgramSettings.LogEnabled = true;
    for (unsigned i = 0; i < rounds; ++i) {
        fixture::RemoveFile(path);
        // Each run starts with an empty file, so no run works on a file grown by the ones before
        // it.
        fixture::WriteFileBytes(path, std::string());
        const double start = NowMs();
        for (unsigned n = 0; n < single; ++n) diag::WriteLog("bench call line " + std::to_string(n) + kLineEnd);
        // Milliseconds times 1000 are microseconds, shared among the calls: 5 ms for 1000 calls is
        // 5 us each. The sample is taken before the flush, so waiting for the writer is left out.
        call.samples.push_back((NowMs() - start) * 1000.0 / single);
        if (!diag::FlushDebugLog(kLongWait)) Fail("the debug log's writer did not finish");
    }
    figures.push_back(call);

    Figure one{"debug log, one writer", "lines/s", {}, {},
               std::to_string(single) + " lines a run from one thread, until written"};
    bool lost = false;
    for (unsigned i = 0; i < rounds; ++i) {
        fixture::RemoveFile(path);
        fixture::WriteFileBytes(path, std::string());
        const double start = NowMs();
        // Returns only after the flush, so unlike the figure above this time includes the writing.
        WriteLines(path, 1, single, "single");
        // 1000 lines in 20 ms give 1000 * 1000 / 20 = 50000 lines a second.
        one.samples.push_back(single * 1000.0 / (NowMs() - start));
        // Counting happens after the clock was read and relies on the file having been emptied.
        // One run with a different count marks the whole figure.
        if (CountWholeLines(path) != single) lost = true;
    }
    if (lost) one.note += ", some run lost lines";
    figures.push_back(one);

    // Two processes of four threads each at once.
    const unsigned threads = 4, perThread = 150, processes = 2;
    // 2 * 4 * 150 = 1200 lines a run.
    const size_t expected = processes * threads * perThread;
    Figure many{"debug log, 2 processes x 4 threads", "lines/s", {}, {}, ""};
    Figure arrived{"debug log lines arrived", "lines", {}, {}, "of " + std::to_string(expected) + " written"};
    char self[MAX_PATH * 2] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    for (unsigned i = 0; i < rounds; ++i) {
        fixture::RemoveFile(path);
        fixture::WriteFileBytes(path, std::string());
        const double start = NowMs();
        std::vector<fixture::StartedProcess> writers;
        for (unsigned p = 0; p < processes; ++p) {
            // Runs this program in its "write" mode, in the argument order main expects. The
            // quotes keep a path with spaces one argument, and the ids p0 and p1 tell the
            // processes' lines apart.
            writers.push_back(fixture::StartProcess(self, " write \"" + path + "\" " + std::to_string(threads) + " " +
                                                             std::to_string(perThread) + " p" + std::to_string(p)));
        }
        // WriteLines flushes before it returns, so a process that ended normally has handed all
        // its lines to the file.
        for (fixture::StartedProcess& w : writers) ::WaitForSingleObject(w.process.get(), kLongWait);
        const double took = NowMs() - start;
        const size_t got = CountWholeLines(path);
        // The rate is of lines that arrived, not of lines sent: 1150 found after 500 ms are 2300
        // lines a second.
        many.samples.push_back(got * 1000.0 / took);
        arrived.samples.push_back(static_cast<double>(got));
    }
    many.note = "including the two processes' start (" + std::to_string(expected) + " lines a run)";
    figures.push_back(many);
    figures.push_back(arrived);
}

// Puts a backslash before quotes and backslashes, so a"b becomes a\"b. Other characters pass
// unchanged, so names and notes must hold no line breaks or other control characters.
std::string JsonText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Three decimals in fixed notation, so 2.5 becomes 2.500 and the JSON holds plain numbers.
std::string Number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// Writes the table to standard output, while progress goes to standard error, and then the same
// figures as JSON. It works with however many figures there are, which the failure path in main
// depends on.
void Report(const std::vector<Figure>& figures, const std::string& jsonPath, unsigned rounds, double seconds) {
    std::printf("%-38s %10s %10s %10s %8s  %s\n", "figure", "median", "min", "max", "x floor", "unit, runs, note");
    for (const Figure& f : figures) {
        std::string ratio = "";
        // Stays empty without a floor, leaving the column blank. Otherwise a median of 30 ms over
        // a floor of 20 ms prints 1.50, so above 1 is slower than the bare service.
        if (!f.floor.empty()) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", Median(f.samples) / Median(f.floor));
            ratio = text;
        }
        std::printf("%-38s %10.2f %10.2f %10.2f %8s  %s, %zu, %s\n", f.name.c_str(), Median(f.samples), Min(f.samples),
                    Max(f.samples), ratio.c_str(), f.unit.c_str(), f.samples.size(), f.note.c_str());
        if (!f.floor.empty()) {
            std::printf("%-38s %10.2f %10.2f %10.2f %8s  %s, %zu, bare test service\n", ("  floor of " + f.name).c_str(),
                        Median(f.floor), Min(f.floor), Max(f.floor), "", f.unit.c_str(), f.floor.size());
        }
    }
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    char stamp[32];
    // GetSystemTime gives UTC, which is what the closing Z states.
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    std::ostringstream json;
    json << "{\n  \"taken\": \"" << stamp << "\",\n  \"rounds\": " << rounds << ",\n  \"seconds\": " << Number(seconds)
         << ",\n  \"figures\": [\n";
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        json << "    {\"name\": \"" << JsonText(f.name) << "\", \"unit\": \"" << f.unit << "\", \"median\": "
             << Number(Median(f.samples)) << ", \"min\": " << Number(Min(f.samples)) << ", \"max\": "
             << Number(Max(f.samples)) << ", \"runs\": " << f.samples.size();
        // Without a floor these keys are left out altogether, so a reader of the JSON must treat
        // them as optional.
        if (!f.floor.empty()) {
            json << ", \"floor_median\": " << Number(Median(f.floor)) << ", \"floor_min\": " << Number(Min(f.floor))
                 << ", \"floor_max\": " << Number(Max(f.floor)) << ", \"ratio\": "
                 << Number(Median(f.samples) / Median(f.floor));
        }
        // JSON allows no comma after the last element.
        json << ", \"note\": \"" << JsonText(f.note) << "\"}" << (i + 1 < figures.size() ? "," : "") << "\n";
    }
    json << "  ]\n}\n";
    // Binary mode keeps each line end a single "\n" on Windows. The temporary stream closes at the
    // end of the statement.
    std::ofstream(jsonPath, std::ios::binary) << json.str();
}

}  // namespace

int main(int argc, char** argv) {
    // The helper modes are tested first, since otherwise the first argument is taken as the output
    // path. This one serves Sleepers and ends only when its job is terminated.
    if (argc >= 2 && std::string(argv[1]) == "sleep") {
        ::Sleep(INFINITE);
        return 0;
    }
    // Six counts the program's own name: write, LOG, THREADS, N and ID follow it.
    if (argc >= 6 && std::string(argv[1]) == "write") {
        WriteLines(argv[2], static_cast<unsigned>(std::atoi(argv[3])), static_cast<unsigned>(std::atoi(argv[4])), argv[5]);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: orven_bench OUT.json [ROUNDS] | sleep | write LOG THREADS N ID\n");
        return 2;
    }
    // Nine is the least: "5" runs 9 rounds and "20" runs 20. Text that is no number reads as 0 and
    // also gives 9.
    const unsigned rounds = std::max(9u, argc >= 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 11u);
    const DWORD costSeconds = reliability::CountFromEnvironment("ORVEN_BENCH_COST_SECONDS", 60);
    const double began = NowMs();
    // Declared outside the try block, so that the handler can still report what was gathered.
    std::vector<Figure> figures;
    try {
        std::fprintf(stderr, "start and stop, %u rounds each of floor and host...\n", rounds);
        StartAndStopFigures(rounds, figures);
        // The next bed installs a service of the same name, which fails while the deleted entry
        // still exists.
        reliability::WaitUntilServiceGone("OrvenModbusGateway");
        std::fprintf(stderr, "relaunch...\n");
        RelaunchFigure(rounds, figures);
        reliability::WaitUntilServiceGone("OrvenModbusGateway");
        std::fprintf(stderr, "host cost over %lu s...\n", static_cast<unsigned long>(costSeconds));
        HostCostFigures(costSeconds, figures);
        reliability::WaitUntilServiceGone("OrvenModbusGateway");
        std::fprintf(stderr, "IsShellRunning...\n");
        ShellFigures(rounds, figures);
        std::fprintf(stderr, "debug log...\n");
        DebugLogFigures(rounds, figures);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        // A part that failed midway contributes just the rows it had already added. The exit code
        // 1 tells the caller that the report is incomplete.
        Report(figures, argv[1], rounds, (NowMs() - began) / 1000);
        return 1;
    }
    Report(figures, argv[1], rounds, (NowMs() - began) / 1000);
    return 0;
}
