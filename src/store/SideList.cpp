// The store's side list: one line per id ("e 12" an ended command record, "r 7" a result sent),
// after them zeros up to the room taken ahead. Runs on the thread that runs the store's cycle.
#include "store/SideList.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace orvvpp::store {

namespace {

// About 4,000 ids: more than a fault of the disk sees ended before the daemon stops serving it.
constexpr off_t room = 64 * 1024;

}  // namespace

SideList::SideList(const std::string& path) : _path(path + "-ended") {}

SideList::~SideList() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

std::string SideList::failure(const char* what) const {
    return std::string(what) + " " + _path + ": " + std::strerror(errno);
}

std::optional<std::string> SideList::openFile() {
    if (_fd >= 0) {
        return std::nullopt;
    }
    _fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (_fd < 0) {
        return failure("cannot open");
    }
    return std::nullopt;
}

std::optional<std::string> SideList::read(std::vector<std::uint64_t>& ends, std::vector<std::uint64_t>& results) {
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            return failure("cannot read");
        }
        _used = 0;
        _read = true;
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const bool failed = n < 0;
    const int error = errno;
    ::close(fd);
    if (failed) {
        errno = error;
        return failure("cannot read");
    }
    // The room taken ahead reads as zeros: the entries end at the first.
    text.resize(std::min(text.size(), text.find('\0')));
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 3 || line[1] != ' ') {
            continue;  // a line cut off by a crash: its id never counted
        }
        char* end = nullptr;
        const unsigned long long id = std::strtoull(line.c_str() + 2, &end, 10);
        if (end == nullptr || *end != '\0' || id == 0) {
            continue;
        }
        (line[0] == 'e' ? ends : results).push_back(id);
    }
    _used = text.size();
    _read = true;
    return std::nullopt;
}

std::optional<std::string> SideList::add(const std::vector<std::uint64_t>& ends,
                                         const std::vector<std::uint64_t>& results) {
    if (ends.empty() && results.empty()) {
        return std::nullopt;
    }
    if (!_read) {
        // Entries an earlier run left stay: the new ones go after them.
        std::vector<std::uint64_t> earlierEnds;
        std::vector<std::uint64_t> earlierResults;
        if (auto error = read(earlierEnds, earlierResults)) {
            return error;
        }
    }
    if (auto error = openFile()) {
        return error;
    }
    std::string text;
    for (std::uint64_t id : ends) {
        text += "e " + std::to_string(id) + "\n";
    }
    for (std::uint64_t id : results) {
        text += "r " + std::to_string(id) + "\n";
    }
    if (::lseek(_fd, static_cast<off_t>(_used), SEEK_SET) < 0) {
        return failure("cannot write");
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(_fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    _used += text.size();
    if (::fdatasync(_fd) != 0) {
        return failure("cannot sync");
    }
    return std::nullopt;
}

std::optional<std::string> SideList::clear() {
    if (_used == 0) {
        return std::nullopt;
    }
    if (auto error = openFile()) {
        return error;
    }
    // Zeros over the entries, keeping the blocks: the room stays taken.
    const std::string zeros(static_cast<std::size_t>(_used), '\0');
    if (::lseek(_fd, 0, SEEK_SET) < 0 || ::write(_fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) {
        return failure("cannot write");
    }
    if (::fdatasync(_fd) != 0) {
        return failure("cannot sync");
    }
    _used = 0;
    return std::nullopt;
}

void SideList::reserve() {
    if (openFile()) {
        return;  // the list is then made when it is needed, if the disk lets it
    }
    // Allocated, not synced: the room is only a help against a full disk, and a crash before
    // the next sync costs nothing but the room.
    const off_t size = ::lseek(_fd, 0, SEEK_END);
    if (size < room) {
        ::posix_fallocate(_fd, 0, room);
    }
}

}  // namespace orvvpp::store
