#include "exon_overlap.hpp"

#include "gtf_record.hpp"

#include <algorithm>

namespace quorvel::core {

ExonOverlap DisjointExons::add(const LinedExon& exon) {
    ExonOverlap found;
    // The kept exons are disjoint: those overlapping `exon` are the one
    // starting before it, if it reaches it, and those starting within it.
    auto at = kept_.lower_bound({exon.chrom, exon.start});
    if (at != kept_.begin()) {
        auto before = std::prev(at);
        if (before->first.first == exon.chrom && before->second.end >= exon.start) at = before;
    }
    for (; at != kept_.end() && at->first.first == exon.chrom && at->first.second <= exon.end;
         ++at) {
        if (found && at->second.line > found.earlier_line) continue;
        found.line = exon.line;
        found.start = exon.start;
        found.end = exon.end;
        found.earlier_line = at->second.line;
        found.earlier_start = at->first.second;
        found.earlier_end = at->second.end;
    }
    if (!found) kept_.emplace(std::make_pair(exon.chrom, exon.start), Kept{exon.end, exon.line});
    return found;
}

ExonOverlap first_overlap(std::vector<LinedExon>& exons) {
    std::stable_sort(exons.begin(), exons.end(),
                     [](const LinedExon& a, const LinedExon& b) { return a.line < b.line; });
    DisjointExons taken;
    for (const LinedExon& exon : exons)
        if (ExonOverlap found = taken.add(exon)) return found;
    return {};
}

std::string overlapping_exons(std::string_view id, const ExonOverlap& overlap) {
    std::string exon = "exon " + std::to_string(overlap.start) + "-" + std::to_string(overlap.end);
    std::string where = " of line " + std::to_string(overlap.earlier_line) + " in transcript " +
                        quoted(Bytes{reinterpret_cast<const unsigned char*>(id.data()), id.size()});
    if (overlap.start == overlap.earlier_start && overlap.end == overlap.earlier_end)
        return exon + " repeats the exon" + where;
    return exon + " overlaps exon " + std::to_string(overlap.earlier_start) + "-" +
           std::to_string(overlap.earlier_end) + where;
}

}  // namespace quorvel::core
