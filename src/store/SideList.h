// The store's side list: ids that the next open must subtract from the file (records whose answer
// went out, results already sent) while the file itself cannot take a commit. Used by the thread
// that runs the store's cycle, as StoreFile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvvpp::store {

class SideList {
public:
    // `path`: the store's file; the list is that name with "-ended" appended.
    explicit SideList(const std::string& path);
    ~SideList();
    SideList(const SideList&) = delete;
    SideList& operator=(const SideList&) = delete;

    // Reads what an earlier run or fault left: ended command records and results sent. A
    // missing list is empty. An error names the path and the system's reason.
    std::optional<std::string> read(std::vector<std::uint64_t>& ends, std::vector<std::uint64_t>& results);
    // Appends and syncs: true once the ids are on the disk. Room for a few thousand is taken
    // ahead, while the disk has it, so that a full disk can still take them.
    std::optional<std::string> add(const std::vector<std::uint64_t>& ends, const std::vector<std::uint64_t>& results);
    // After the file took them for good: the list starts empty again, its room kept.
    std::optional<std::string> clear();
    // Takes the room ahead while the disk has it (at an open that worked).
    void reserve();
    const std::string& path() const { return _path; }

private:
    std::optional<std::string> openFile();
    std::string failure(const char* what) const;

    std::string _path;
    int _fd = -1;
    std::uint64_t _used = 0;  // bytes of entries written since the last clear
    bool _read = false;       // _used counts what an earlier run left
};

}  // namespace orvvpp::store
