// Holding back the cyclic collector while a fast path builds many records.
#pragma once

#include "compat.hpp"

namespace quorvel::frame {

// Automatic collection is off for the lifetime of this object and back in
// its previous state afterwards, on every exit. Only for code during which
// no Python code runs, so nothing can tell.
class DeferredCollection {
public:
    DeferredCollection() noexcept : was_enabled_(PyGC_Disable()) {}
    DeferredCollection(const DeferredCollection&) = delete;
    DeferredCollection& operator=(const DeferredCollection&) = delete;
    ~DeferredCollection() { resume(); }

    void resume() noexcept {
        if (was_enabled_) {
            compat::SavedError pending;  // enabling must not disturb an error being raised
            PyGC_Enable();
        }
        was_enabled_ = false;
    }

private:
    bool was_enabled_;
};

}  // namespace quorvel::frame
