// SPDX-License-Identifier: MIT
#include "ptyquarantine.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

class PtyQuarantine
{
public:
    static PtyQuarantine &instance()
    {
        static PtyQuarantine q;
        return q;
    }

    void released(const std::string &path)
    {
        // Other processes learn of it from a file's time stamp; at worst they reuse the path.
        const std::string marker = markerFor(path);
        const int fd = marker.empty() ? -1 : ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            futimens(fd, nullptr);
            ::close(fd);
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        add({path, -1});
    }

    // Takes `master`, opened at `path`, when the path is recent; the caller then opens another.
    bool keepIfRecent(const std::string &path, int master)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry &e : m_entries) {
            if (e.path == path && e.heldFd < 0) {
                e.heldFd = master;
                return true;
            }
        }
        struct stat st{};
        const std::string marker = markerFor(path);
        if (marker.empty() || stat(marker.c_str(), &st) != 0 ||
            time(nullptr) - st.st_mtime > recentSeconds)
            return false;
        add({path, master});
        return true;
    }

    // Bounds the masters held, and how long a path stays recent for other processes.
    static constexpr size_t recent = ptyquarantine::recent;
    static constexpr time_t recentSeconds = 60;

private:
    struct Entry
    {
        std::string path;
        int heldFd; // the master we took there since, or -1
    };

    PtyQuarantine()
    {
        const char *tmp = getenv("TMPDIR");
        m_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt480sim-released-ptys";
        if (mkdir(m_dir.c_str(), 01777) != 0 && errno != EEXIST)
            m_dir.clear();
    }
    ~PtyQuarantine()
    {
        for (const Entry &e : m_entries) {
            if (e.heldFd >= 0)
                ::close(e.heldFd);
        }
    }

    void add(Entry entry)
    {
        m_entries.push_back(std::move(entry));
        if (m_entries.size() > recent) {
            if (m_entries.front().heldFd >= 0)
                ::close(m_entries.front().heldFd);
            m_entries.pop_front();
        }
    }

    // "/dev/pts/7" has the marker "pts-7" in our folder.
    std::string markerFor(const std::string &path) const
    {
        const std::string prefix = "/dev/pts/";
        if (m_dir.empty() || path.compare(0, prefix.size(), prefix) != 0 ||
            path.find('/', prefix.size()) != std::string::npos)
            return {};
        return m_dir + "/pts-" + path.substr(prefix.size());
    }

    std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::string m_dir;
};

} // namespace

namespace ptyquarantine {

void released(const std::string &path)
{
    PtyQuarantine::instance().released(path);
}

bool keepIfRecent(const std::string &path, int master)
{
    return PtyQuarantine::instance().keepIfRecent(path, master);
}

} // namespace ptyquarantine

} // namespace sim
