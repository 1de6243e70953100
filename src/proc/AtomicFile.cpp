// Atomic replacement of a text file: temporary file in the same folder, then rename.
#include "proc/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvvpp::proc {

namespace {

// Loops until every byte is written, since write may take fewer bytes than asked, and retries a
// write that a signal interrupted.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    // A leading dot keeps the textfile collector, which reads *.prom, away from it.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the target's folder, so the rename stays within one file system.
    // For example, data/m.prom gives data/.m.prom.XXXXXX, and a bare name uses the current folder.
    std::string pattern = folder + "." + name + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot create a file in the folder: ") + std::strerror(errno);
        return false;
    }
    // fchmod sets 0644 because mkostemp creates the file for its owner only.
    const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text);
    // errno is saved before close, which may change it.
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = std::string("cannot write: ") + std::strerror(written ? errno : writeErrno);
        ::unlink(temp.data());
        return false;
    }
    // rename replaces path in one step; on any failure the temporary file is removed.
    if (std::rename(temp.data(), path.c_str()) != 0) {
        error = std::string("cannot rename into place: ") + std::strerror(errno);
        ::unlink(temp.data());
        return false;
    }
    return true;
}

}  // namespace orvvpp::proc
