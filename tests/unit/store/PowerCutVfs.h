// A SQLite VFS over the system's default one, for the store's tests: it keeps what each file was
// written since its last sync apart, so that a test can cut the power (drop some or all of it),
// and it fails writes or syncs on demand, as a full or failing disk would. Any thread: one mutex.
#pragma once

#include <random>
#include <string>

namespace vppcmd_test {

class PowerCutVfs {
public:
    static constexpr const char* name = "powercut";
    // Registers the VFS (once) and forgets what an earlier test left.
    static PowerCutVfs& instance();

    // 0: writes (syncs) succeed; otherwise the SQLite code they fail with.
    void failWrites(int code);
    void failSyncs(int code);
    // While on, every sync waits (a dying card), at most a minute.
    void stallSyncs(bool on);
    // From now on every write, truncation, sync and deletion fails: the machine is off.
    void freeze();
    // After the store let go of its files: writes them back as the disk would hold them after a
    // power cut, each write since the file's last sync kept with probability `keep` (1: a crash
    // of the process only). Forgets everything and thaws.
    void restore(std::mt19937& random, double keep);
    void reset();

private:
    PowerCutVfs() = default;
};

}  // namespace vppcmd_test
