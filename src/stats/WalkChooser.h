// The choice between the two walks of a scattered ROI list, chunk by
// chunk, from their times in the running call.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrix::stats {

// Chooses for each scattered chunk between the banded walk and the walk in
// list order, by the time each takes per entry in this call. Banding pays
// where the pixels sit on small pages, whose page walks bound the plain
// gathers; on huge pages (numpy asks for them on large arrays) the walk in
// list order with its prefetch is faster, and the call cannot tell which it
// has other than by timing. The results are the same either way, bit for
// bit: only the speed depends on the choice.
//
// Banding is the first choice. Now and then one chunk is walked the other
// way as a trial, and wins when it was faster than the fastest chunk of the
// chosen walk so far (by a tenth, to leave banding). On a shared machine
// the memory slows down in bursts, which can make a chunk slower but never
// faster, and the page size does not change within a call: so the fastest
// chunk of each walk is the fair figure, and a burst cannot make a trial
// win. Two wins in a row switch the walk. The first chunk is not timed: it
// runs on cold caches and faults the scratch in. Trials follow at the fifth
// chunk (three banded chunks are timed by then, as a burst may slow one or
// two), two chunks after a first win, 64, 128, ... chunks after a loss, and
// 8, 16, ... chunks after a switch.
class WalkChooser {
  public:
    bool bandNext() const { return chunks_ == nextTrial_ ? !banded_ : banded_; }
    // Records the time of the chunk of `entries` entries just walked.
    void record(bool banded, uint32_t entries, std::chrono::steady_clock::duration took) {
        recordPerEntry(banded, double(took.count()) / entries);
    }
    // The same with the time per entry given, in any unit.
    void recordPerEntry(bool banded, double perEntry) {
        if (chunks_ > 0) {
            double &fastest = banded ? fastestBanded_ : fastestInOrder_;
            const double chosen = banded_ ? fastestBanded_ : fastestInOrder_;
            if (banded != banded_) judgeTrial(perEntry, chosen);
            if (fastest == 0 || perEntry < fastest) fastest = perEntry;
        }
        ++chunks_;
    }

  private:
    static constexpr double kLeaveBanding = 1.1;
    static constexpr uint64_t kFirstGap = 64, kGapAfterSwitch = 8;

    void judgeTrial(double trial, double chosen) {
        const bool won = chosen > 0 && trial * (banded_ ? kLeaveBanding : 1.0) < chosen;
        if (won && ++wins_ == 2) {
            banded_ = !banded_;
            wins_ = 0;
            gap_ = kGapAfterSwitch;
        } else if (won) {
            nextTrial_ = chunks_ + 2;
            return;
        } else
            wins_ = 0;
        nextTrial_ = chunks_ + gap_;
        gap_ *= 2;
    }

    bool banded_ = true;
    double fastestBanded_ = 0, fastestInOrder_ = 0;  // time per entry, 0 before the first
    unsigned wins_ = 0;
    uint64_t chunks_ = 0, nextTrial_ = 4, gap_ = kFirstGap;
};

} // namespace tavrix::stats
