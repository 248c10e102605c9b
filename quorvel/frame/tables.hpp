// The code tables and compiled patterns, made in the module body.
#pragma once

#include "calls.hpp"

namespace quorvel::frame {

// GENE_ID_REG, TRANSCRIPT_ID_REG, EXON_NUMBER_REG, SAMPLE_REG through the
// namespace's `re`.
void bind_patterns(Call& body);

// _CHR2NUM, _NUM2CHR (from whatever _CHR2NUM names by then), _STANRD2NUM,
// _NUM2STRAND.
void bind_tables(Call& body);

}  // namespace quorvel::frame
