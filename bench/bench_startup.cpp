// Start-up cost of a tool window against an empty window of the same size: time from process
// start to the first painted frame, and peak resident memory, over several runs each.
// Usage: bench_startup [runs]   (headless machines: QT_QPA_PLATFORM=offscreen)
// Goal: the tool within 1.3 x the empty window on both figures.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

// Runs `path`, reads its "painted <ns>" line, and takes its peak memory from wait4.
Sample runOnce(const std::string &path)
{
    Sample s;
    int fds[2];
    if (pipe(fds) != 0)
        return s;
    const long long start = nowNs();
    const pid_t pid = fork();
    if (pid < 0)
        return s;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        alarm(30); // never outlive the benchmark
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    std::string dir = argv[0];
    dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/'));
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY") && !getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const std::string programs[2] = {dir + "/bench_toolwindow", dir + "/bench_emptywindow"};
    std::vector<double> ms[2], rss[2];
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 2; ++k) { // alternate, so that drift hits both alike
            const Sample s = runOnce(programs[k]);
            if (!s.ok) {
                std::fprintf(stderr, "%s did not reach its first paint\n", programs[k].c_str());
                return 1;
            }
            ms[k].push_back(s.ms);
            rss[k].push_back(double(s.maxRssKb));
        }
    }
    const double t0 = median(ms[0]), t1 = median(ms[1]);
    const double m0 = median(rss[0]) / 1024, m1 = median(rss[1]) / 1024;
    std::printf("start-up to first paint, median of %d runs (platform %s)\n", runs,
                getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "default");
    std::printf("%-22s %12s %12s %8s\n", "", "meterview", "empty window", "ratio");
    std::printf("%-22s %12.1f %12.1f %8.2f\n", "time to first paint ms", t0, t1, t0 / t1);
    std::printf("%-22s %12.1f %12.1f %8.2f\n", "peak memory MiB", m0, m1, m0 / m1);
    std::printf("goal: ratio <= 1.30 on both\n");
    return 0;
}
