// Long work calls `pass` often; at most every interval it hands over to
// `report`, which may show progress or stop the work by throwing.
#pragma once

#include <chrono>

namespace quorvel::core {

enum class Stage { reading, counting, writing };

inline const char* stage_name(Stage stage) noexcept {
    switch (stage) {
        case Stage::reading: return "reading";
        case Stage::counting: return "counting";
        case Stage::writing: return "writing";
    }
    return "";
}

class Checkpoint {
public:
    using Clock = std::chrono::steady_clock;
    explicit Checkpoint(Clock::duration interval = std::chrono::milliseconds(50))
        : interval_(interval), last_(Clock::now()) {}
    virtual ~Checkpoint() = default;

    // `done`: the share of the stage done, from 0 to 1, or below 0 when not known.
    void pass(Stage stage, double done) {
        Clock::time_point now = Clock::now();
        if (now - last_ < interval_) return;
        last_ = now;
        report(stage, done);
    }

    // At once, whatever the interval (a signal has come).
    void now(Stage stage, double done) {
        last_ = Clock::now();
        report(stage, done);
    }

protected:
    virtual void report(Stage stage, double done) = 0;

private:
    Clock::duration interval_;
    Clock::time_point last_;
};

// For work nobody watches.
class Unwatched final : public Checkpoint {
protected:
    void report(Stage, double) override {}
};

}  // namespace quorvel::core
