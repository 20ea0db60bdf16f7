// A file system that fills up, for the tests of what writers do on a full
// disk. As root it is a small tmpfs mounted for the test; where mounting is
// not allowed the same test writes to a scratch folder from a child process
// whose files cannot grow past the size (RLIMIT_FSIZE, with SIGXFSZ ignored,
// so that a write past it fails with EFBIG as one on a full disk fails with
// ENOSPC). Either way the writing runs in a child process (see writeInChild).
#ifndef TAVRIX_TESTS_FULLDISK_H
#define TAVRIX_TESTS_FULLDISK_H

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace tavrix::test {

class FullDisk {
public:
    explicit FullDisk(size_t bytes) : bytes_(bytes) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tavrix-full-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~FullDisk() {
        if (dir_.empty()) return;
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool usable() const { return !dir_.empty(); }
    bool mounted() const { return mounted_; }
    const std::string &dir() const { return dir_; }

    // Runs `write` in a child process on the full disk and returns its exit
    // status (what it returned, 0..255), or -1 when it did not exit normally.
    int writeInChild(const std::function<int()> &write) const {
        const pid_t child = fork();
        if (child == 0) {
            if (!mounted_) {
                const rlimit limit{rlim_t(bytes_), rlim_t(bytes_)};
                std::signal(SIGXFSZ, SIG_IGN);
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(254);
            }
            _exit(write());
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    size_t bytes_;
    std::string dir_;
    bool mounted_ = false;
};

} // namespace tavrix::test

#endif
