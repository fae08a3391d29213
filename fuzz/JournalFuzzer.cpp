// The crash journal's reader on any bytes, against these rules:
// - it never crashes, hangs or reads outside the input, whatever the input;
// - a refusal says why and holds no entry and no mark; what is dropped from
//   bytes otherwise taken (a damaged record or mark) is named;
// - what it takes holds together: paths of 1 to 511 bytes with no NUL, steps
//   that exist, a mark's step not None;
// - what it takes, written again, reads back as the same entries, with no
//   mark, in a file of exactly FileSize(entries) bytes, and with nothing
//   dropped.
#include "FuzzCheck.h"

#include "journal/JournalFormat.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace OrvPlugin::journal;

bool ValidPath(const std::string& path) {
    return !path.empty() && path.size() <= MaxPathLength && path.find('\0') == std::string::npos;
}

bool ValidStep(Step step) {
    return static_cast<std::uint32_t>(step) <= LastStep;
}

bool SameDeath(const Death& a, const Death& b) {
    return a.step == b.step && a.cause == b.cause && a.signal == b.signal;
}

bool SameEntry(const Entry& a, const Entry& b) {
    return a.path == b.path && a.identity == b.identity && a.loadDeaths == b.loadDeaths && SameDeath(a.load, b.load) &&
           a.unloadDeaths == b.unloadDeaths && SameDeath(a.unload, b.unload) && a.probeStep == b.probeStep &&
           a.probeRunFor == b.probeRunFor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    std::vector<unsigned char> bytes(data, data + size);
    const Reading reading = Read(bytes.data(), bytes.size());
    if (!reading.problem.empty()) {
        FUZZ_CHECK(reading.contents.entries.empty() && !reading.contents.pending && reading.dropped.empty(),
                   "a refused journal still gave contents: %s", reading.problem.c_str());
        return 0;
    }
    FUZZ_CHECK(size == 0 || size >= FileSize(0), "a journal of %zu bytes was taken", size);
    for (const Entry& entry : reading.contents.entries) {
        FUZZ_CHECK(ValidPath(entry.path), "an entry's path of %zu bytes", entry.path.size());
        FUZZ_CHECK(ValidStep(entry.load.step) && ValidStep(entry.unload.step) && ValidStep(entry.probeStep),
                   "an entry with an unknown step");
        FUZZ_CHECK(static_cast<std::uint32_t>(entry.load.cause) <= LastCause &&
                       static_cast<std::uint32_t>(entry.unload.cause) <= LastCause,
                   "an entry with an unknown cause");
    }
    if (reading.contents.pending) {
        FUZZ_CHECK(ValidPath(reading.contents.pending->path), "a mark's path of %zu bytes",
                   reading.contents.pending->path.size());
        FUZZ_CHECK(reading.contents.pending->step != Step::None && ValidStep(reading.contents.pending->step),
                   "a mark with step %u", static_cast<unsigned>(reading.contents.pending->step));
        FUZZ_CHECK(reading.contents.pending->boot.size() <= MaxBootLength, "a mark's boot of %zu bytes",
                   reading.contents.pending->boot.size());
    }
    FUZZ_CHECK(reading.contents.entries.size() <= MaxRecords, "%zu entries taken", reading.contents.entries.size());

    const std::vector<unsigned char> written = Write(reading.contents.entries);
    FUZZ_CHECK(written.size() == FileSize(reading.contents.entries.size()), "%zu bytes written for %zu entries",
               written.size(), reading.contents.entries.size());
    const Reading again = Read(written.data(), written.size());
    FUZZ_CHECK(again.problem.empty(), "a journal written afresh was refused: %s", again.problem.c_str());
    FUZZ_CHECK(again.dropped.empty(), "a journal written afresh dropped: %s", again.dropped.front().c_str());
    FUZZ_CHECK(!again.contents.pending, "a journal written afresh holds a mark");
    FUZZ_CHECK(again.contents.entries.size() == reading.contents.entries.size(), "%zu entries read back as %zu",
               reading.contents.entries.size(), again.contents.entries.size());
    for (std::size_t i = 0; i < again.contents.entries.size(); ++i) {
        FUZZ_CHECK(SameEntry(again.contents.entries[i], reading.contents.entries[i]), "entry %zu changed", i);
    }
    return 0;
}
