// SPDX-License-Identifier: MIT
// Start-up cost of the two tools against two references: time from process start to the first
// painted window, and peak resident memory, median of several runs of each, taken side by side
// (the programs take turns, so that drift hits all alike). The references are an empty window of
// the tools' size and Qt's own Modbus master example (Debian: qtserialbus5-examples), which is
// skipped when it is not installed. Every program runs unchanged, with a small library preloaded
// that reports its first paint (firstpaint_preload.cpp), from the folder it lies in.
// Usage: bench_startup [runs [program...]]   (under Xvfb: xvfb-run -a bench_startup; without a
// display it falls back to QT_QPA_PLATFORM=offscreen). Further programs, such as the tools of an
// older build, are measured in the same run beside the others.
// Goal: both tools at or below the Qt example on time and on memory, each judged met or MISSED.
// Exit status 1 when a program failed or a goal was missed; 2 when the goals could not be judged
// (the example is not installed, or does not report its paint); 0 when every goal was met.

#include "benchstats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Sample
{
    bool ok = false;
    double ms = 0;     // process start to first painted frame
    long maxRssKb = 0; // peak resident set of the child
};

struct Program
{
    std::string name;
    std::string path;
    std::vector<double> ms, mib;
};

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Runs `path` from its own folder with the first-paint reporter preloaded, reads its
// "painted <ns>" line, and takes its peak memory from wait4.
Sample runOnce(const std::string &path)
{
    Sample s;
    int fds[2];
    if (pipe(fds) != 0)
        return s;
    const long long start = nowNs();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return s;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDERR_FILENO); // screencfg's diagnostic lines
        alarm(30);                        // never outlive the benchmark
        if (chdir(folderOf(path).c_str()) != 0)
            _exit(126);
        setenv("LD_PRELOAD", FIRSTPAINT_PRELOAD, 1);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            out.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return s;
    const auto at = out.find("painted ");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
        return s;
    const long long painted = std::atoll(out.c_str() + at + 8);
    s.ok = true;
    s.ms = double(painted - start) / 1e6;
    s.maxRssKb = ru.ru_maxrss;
    return s;
}

// The medians of each program, the references first.
void printTable(const std::vector<Program> &programs, int runs)
{
    const char *platform = getenv("QT_QPA_PLATFORM");
    std::printf("start-up to first paint, median of %d runs (display %s)\n", runs,
                platform ? platform : getenv("DISPLAY") ? getenv("DISPLAY") : "default");
    std::printf("%-30s %9s %15s %10s\n", "program", "time ms", "(min - max)", "peak MiB");
    for (const Program &p : programs) {
        const Stats t = stats(p.ms), m = stats(p.mib);
        std::printf("%-30s %9.1f  (%5.1f - %5.1f) %10.1f\n", p.name.c_str(), t.median, t.min,
                    t.max, m.median);
    }
}

// Whether the Qt example can be the reference; why not, on stdout, when it cannot.
bool exampleReports()
{
    if (access(BENCH_QT_EXAMPLE, X_OK) != 0) {
        std::printf("skipped: the Qt Modbus master example is not installed (%s; on Debian: "
                    "apt-get install qtserialbus5-examples)\n",
                    BENCH_QT_EXAMPLE);
        return false;
    }
    if (!runOnce(BENCH_QT_EXAMPLE).ok) {
        // The reporter reaches only programs built with the bench's own Qt.
        std::printf("skipped: the Qt Modbus master example (%s) did not report its first paint; "
                    "is it built with another Qt than the bench?\n",
                    BENCH_QT_EXAMPLE);
        return false;
    }
    return true;
}

// Each tool against the example, time and memory, each goal met or MISSED.
void judge(const Program &example, const std::vector<const Program *> &tools)
{
    const double exampleMs = stats(example.ms).median, exampleMib = stats(example.mib).median;
    for (const Program *p : tools) {
        const double ms = stats(p->ms).median, mib = stats(p->mib).median;
        std::printf("goal: %s at or below the Qt example: time %.1f <= %.1f ms: %s; memory "
                    "%.1f <= %.1f MiB: %s\n",
                    p->name.c_str(), ms, exampleMs, verdict(ms <= exampleMs), mib, exampleMib,
                    verdict(mib <= exampleMib));
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY") && !getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const bool withExample = exampleReports();
    std::vector<Program> programs = {{"empty 1350x650 window", BENCH_EMPTYWINDOW, {}, {}},
                                     {"meterview", BENCH_METERVIEW, {}, {}},
                                     {"screencfg", BENCH_SCREENCFG, {}, {}}};
    if (withExample)
        programs.insert(programs.begin() + 1, {"Qt modbusmaster example", BENCH_QT_EXAMPLE, {}, {}});
    for (int k = 2; k < argc; ++k)
        programs.push_back({argv[k], argv[k], {}, {}});

    for (int r = 0; r < runs; ++r) {
        for (Program &p : programs) {
            const Sample s = runOnce(p.path);
            if (!s.ok) {
                std::fprintf(stderr, "%s did not reach its first paint\n", p.path.c_str());
                return 1;
            }
            p.ms.push_back(s.ms);
            p.mib.push_back(double(s.maxRssKb) / 1024);
        }
    }

    printTable(programs, runs);
    if (!withExample) {
        std::printf("goal: meterview and screencfg at or below the Qt example: not judged "
                    "without the example\n");
        return 2;
    }
    judge(programs[1], {&programs[2], &programs[3]});
    return goalsStatus();
}
