// The module attributes an Exon line is read through, and whether they are
// the ordinary ones, for which reading the characters directly gives what
// the patterns and tables would.
#pragma once

#include "../frame/ref.hpp"

#include <optional>

namespace quorvel::records {

struct LineTables {
    Ref chr2num;     // _CHR2NUM as bound now
    Ref stanrd2num;  // _STANRD2NUM as bound now

    // The current tables when the three attribute patterns are the module's
    // own compiled patterns and both tables are plain dicts; else nothing.
    static std::optional<LineTables> current();

    // Also every key an exact str and every value an exact int, so that
    // remembering a lookup's answer is the same as asking again.
    bool plain_contents() const;
};

// Whether _NUM2CHR and _NUM2STRAND, as bound now, are plain dicts keyed by
// exact ints only, so that turning codes back into text runs no Python code.
bool plain_code_tables();

}  // namespace quorvel::records
