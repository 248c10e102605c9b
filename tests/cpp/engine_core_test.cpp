// Edges of the engine's core that the Python tests reach only roughly:
// attribute columns, record checks, gzip members and short reads, grouping
// and ordering of exons, sample names, counting and the writer's buffer.
#include "check.hpp"
#include "../../quorvel/core/byte_input.hpp"
#include "../../quorvel/core/counting.hpp"
#include "../../quorvel/core/exon_overlap.hpp"
#include "../../quorvel/core/gtf_file.hpp"
#include "../../quorvel/core/gtf_record.hpp"
#include "../../quorvel/core/errors.hpp"
#include "../../quorvel/core/samples.hpp"
#include "../../quorvel/core/table_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using quorvel::check::run;

using namespace quorvel::core;

// A view, not a copy: the string has to outlive every use of the result.
Bytes bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string value_of(const std::string& column, const char* key) {
    AttributeValue v = attribute(bytes(column), key);
    return v.found ? std::string(text_of(v.value)) : std::string("<none>");
}

void attributes() {
    EXPECT(value_of("gene_id \"g\"; transcript_id \"t\";", "transcript_id") == "t");
    EXPECT(value_of("transcript_id t ; x 1", "transcript_id") == "t");
    // A longer key that ends in the wanted one is no match, and neither is the wanted key inside a
    // quoted value.
    EXPECT(value_of("old_transcript_id \"z\"; transcript_id \"t\"", "transcript_id") == "t");
    EXPECT(value_of("note \"a; transcript_id x\"; transcript_id \"t\";", "transcript_id") == "t");
    EXPECT(value_of("transcript_id \"\";", "transcript_id") == "");
    EXPECT(value_of("", "transcript_id") == "<none>");
    EXPECT(value_of(";;; ", "transcript_id") == "<none>");
    EXPECT(value_of("gene_id \"g\"", "transcript_id") == "<none>");
    // A first key of 1 to 15 bytes and beyond, in columns shorter and longer
    // than 16 bytes, with a blank or a semicolon inside it or not.
    for (std::size_t length = 1; length <= 18; ++length) {
        std::string key(length, 'k');
        EXPECT(value_of(key + " \"g\"; transcript_id \"t\";", "transcript_id") == "t");
        EXPECT(value_of(key + " \"g\"; transcript_id \"t\"", "transcript_id") == "t");
        EXPECT(value_of(key + " \"\"; transcript_id \"\"", "transcript_id") == "");
        EXPECT(value_of(key + " \"g\";", "transcript_id") == "<none>");
        for (char inside : {' ', ';'}) {
            std::string odd = key;
            odd[length / 2] = inside;
            EXPECT(value_of(odd + " \"g\"; transcript_id \"t\";", "transcript_id") == "t");
            EXPECT(value_of(odd + " \"transcript_id \"u\";", "transcript_id") == "<none>");
        }
    }
    EXPECT(value_of("k;transcript_id \"t\"; \"x\"", "transcript_id") == "t");
    // A column that starts with a blank: the walk skips it and takes the
    // quote for the start of a key.
    EXPECT(value_of(" \"x; transcript_id \"; transcript_id \"t\";", "transcript_id") ==
           "; transcript_id ");
    EXPECT(value_of(" \"\"; transcript_id \"t\";", "transcript_id") == "t");
    // Only the flags of this result may be read afterwards: its value points into a temporary
    // string that ends with this statement. A value with no closing quote counts as found and is
    // marked unterminated.
    AttributeValue open = attribute(bytes("transcript_id \"t;"), "transcript_id");
    EXPECT(open.found && open.unterminated);
}

bool refused(const std::string& line, std::string& why) {
    GtfRecord record;
    return !parse_record(bytes(line), record, why);
}

void records() {
    GtfRecord r;
    std::string why;
    // The end is UINT64_MAX, the largest value accepted. The first refused line below is one
    // higher, so the overflow must be noticed and not wrap to 0.
    std::string good = "NC_1.2\ts\texon\t1\t18446744073709551615\t.\t?\t.\ttranscript_id \"t\"";
    EXPECT(parse_record(bytes(good), r, why) && r.end == UINT64_MAX && r.strand == '?');
    EXPECT(text_of(r.chrom) == "NC_1.2");
    EXPECT(refused("c\ts\texon\t1\t18446744073709551616\t.\t+\t.\ttranscript_id \"t\"", why));
    EXPECT(why == "end \"18446744073709551616\" is not a whole number");
    EXPECT(refused("c\ts\texon\t2\t1\t.\t+\t.\ttranscript_id \"t\"", why));
    EXPECT(refused("c\ts\texon\t1\t2\t.\t++\t.\ttranscript_id \"t\"", why));
    EXPECT(refused("c\ts\texon\t1\t2\t.\t+\t.", why));
    EXPECT(why == "expected 9 tab-separated columns, found 8");
    // A feature of no interest is accepted on its name alone: the bad coordinates, the bad strand
    // and the empty attributes do not get it refused.
    EXPECT(parse_record(bytes("c\ts\tgene\tx\ty\t.\t!\t.\t"), r, why) &&
           r.feature == Feature::other);
    std::string tenth = "c\ts\texon\t1\t2\t.\t+\t.\ttranscript_id \"t\";\textra";
    EXPECT(parse_record(bytes(tenth), r, why) && text_of(r.transcript_id) == "t");
    std::string long_field(100, 'x');
    EXPECT(refused("c\ts\texon\t" + long_field + "\t2\t.\t+\t.\tx", why));
    // The message quotes only the first 60 of the field's 100 characters.
    EXPECT(why == "start \"" + std::string(60, 'x') + "...\" is not a whole number");
}

// One line after another, parsing with the memo of the line before gives
// what parsing each line alone gives: columns that start alike and then
// differ, are shorter, hold another first key, an empty or long value.
void records_one_after_another() {
    const char* columns[] = {
        "gene_id \"g.1\"; transcript_id \"g.1.1\"; exon_number \"1\";",
        "gene_id \"g.1\"; transcript_id \"g.1.1\"",
        "gene_id \"g.1\"; transcript_id \"g.1.12\"; cov \"2\";",
        "gene_id \"g.1\"; transcript_id \"\"; x \"1\";",
        "gene_id \"g.1\"; transcript_id \"g.1.1;",
        "gene_id \"g.1\"; transcript_id g.1.1; x \"1\";",
        "transcript_id \"t\"; gene_id \"g\";",
        "transcript_id \"t\"",
        "gene_id \"g.1\"; exon_number \"1\"; transcript_id \"g.1.1\";",
        "gene_name \"g.1\"; transcript_id \"g.1.1\"; exon_number \"1\";",
        "gene_id \"a-rather-long-gene-identifier-of-a-kind\"; transcript_id "
        "\"a-rather-long-gene-identifier-of-a-kind.1\";",
        "gene_id \"g.1\"; transcript_id \"g.1.1\"",
        "gene_id \"gene-twelve1\"; transcript_id \"gene-twelve1.1\"; exon_number \"1\";",
        "gene_id \"gene-twelve1\"; transcript_id \"gene-twelve1.2\"",
    };
    std::mt19937 random(31);
    // Lives across the rounds, since what one line leaves in it is what the next line is tested
    // against.
    LeadingValueMemo memo;
    bool same = true;
    for (int round = 0; round < 20000; ++round) {
        std::string column = columns[random() % (sizeof columns / sizeof columns[0])];
        switch (random() % 4) {
            case 0:  // one byte changed
                // No entry of columns is empty, so the modulus is above 0.
                column[random() % column.size()] = "\" ;x1g"[random() % 6];
                break;
            case 1:  // cut short
                column.resize(random() % (column.size() + 1));
                break;
            default:
                break;
        }
        std::string line = "c\ts\texon\t1\t2\t.\t+\t.\t" + column;
        Columns<unsigned char> split = split_columns(bytes(line));
        GtfRecord alone, after;
        std::string why_alone, why_after;
        bool ok_alone = parse_record(split, alone, why_alone);
        bool ok_after = parse_record(split, after, why_after, memo);
        // Both parses read the same buffer, so equal results must point at the same byte and not
        // just at equal text. The identifiers are compared only when the lone parse succeeded. One
        // flag gathers all rounds, so differences print one failure line and not thousands.
        same = same && ok_alone == ok_after && why_alone == why_after &&
               (!ok_alone || (alone.transcript_id.data == after.transcript_id.data &&
                              alone.transcript_id.size == after.transcript_id.size));
    }
    EXPECT(same);
}

// mkstemp() writes the chosen name over the X's, hence the writable array. The caller has to
// unlink the file. A failure here aborts, as the test would have no input to read.
std::string temp_file(const std::string& content) {
    char name[] = "/tmp/quorvel-core-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        std::abort();
    close(fd);
    return name;
}

// Makes one gzip member; the + 16 asks zlib for a gzip wrapper in place of its own. The output has
// room for more than deflateBound() bytes, so a single deflate() with Z_FINISH completes the
// stream, and total_out then gives the length to keep.
std::string gzipped(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string read_all(const std::string& path, std::size_t block) {
    InputProbe probe(path);
    ByteInput in(probe);
    std::string text;
    std::vector<unsigned char> buffer(block);
    while (std::size_t got = in.read(buffer.data(), block))
        text.append(reinterpret_cast<char*>(buffer.data()), got);
    return text;
}

void inputs() {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    for (const std::string& content : {std::string(), std::string("x"), std::string("\x1f"),
                                       text}) {
        std::string path = temp_file(content);
        EXPECT(read_all(path, 1) == content);
        EXPECT(read_all(path, 4096) == content);
        unlink(path.c_str());
    }
    std::string members = gzipped(text.substr(0, 1000)) + gzipped("") + gzipped(text.substr(1000));
    std::string path = temp_file(members);
    EXPECT(read_all(path, 7) == text);
    EXPECT(InputProbe(path).compressed());
    unlink(path.c_str());
    path = temp_file(gzipped(text).substr(0, 500));
    bool cut = false;
    try {
        read_all(path, 4096);
    } catch (const InputRefusal&) {
        cut = true;
    }
    EXPECT(cut);
    unlink(path.c_str());
    // Zeros after the last member are padding (as tape and block tools
    // write them); anything after the zeros is not.
    const std::string padded = gzipped(text.substr(0, 1000)) + gzipped(text.substr(1000));
    for (std::size_t zeros : {std::size_t{1}, std::size_t{10240}, std::size_t{300000}}) {
        path = temp_file(padded + std::string(zeros, '\0'));
        EXPECT(read_all(path, 4096) == text);
        unlink(path.c_str());
    }
    for (const std::string& tail : {std::string("\0\0x", 3), std::string("x"),
                                    std::string(300000, '\0') + "\x1f"}) {
        path = temp_file(padded + tail);
        std::string why;
        try {
            read_all(path, 4096);
        } catch (const InputRefusal& refusal) {
            why = refusal.message;
        }
        EXPECT(why == "unexpected bytes after the end of the compressed data");
        unlink(path.c_str());
    }
    bool missing = false;
    try {
        InputProbe probe("/nonexistent/quorvel");
        ByteInput in(probe);
    } catch (const InputFailure& failure) {
        missing = failure.error == ENOENT;
    }
    EXPECT(missing);
}

// What a probe opened is read through its descriptor: a path replaced or
// removed afterwards changes nothing, for the whole file or a range of it.
void probed_once() {
    const std::string first = "first file\nof two lines\n";
    std::string path = temp_file(first);
    InputProbe probe(path);
    EXPECT(probe.error() == 0 && probe.regular() && probe.size() == first.size() &&
           !probe.compressed());
    std::string other = temp_file(gzipped("second\n"));
    EXPECT(std::rename(other.c_str(), path.c_str()) == 0);
    for (int twice = 0; twice < 2; ++twice) {  // a regular file is read by any number of readers
        ByteInput whole(probe);
        unsigned char block[64];
        std::size_t got = whole.read(block, sizeof block);
        EXPECT(std::string(reinterpret_cast<char*>(block), got) == first);
    }
    unlink(path.c_str());
    ByteInput range(probe, 11, 15);
    unsigned char block[64];
    std::size_t got = range.read(block, sizeof block);
    EXPECT(std::string(reinterpret_cast<char*>(block), got) == "of t" &&
           range.read(block, sizeof block) == 0);
    // A failed open is kept until the input is read.
    InputProbe missing("/nonexistent/quorvel");
    EXPECT(missing.error() == ENOENT);
    int error = 0;
    try {
        ByteInput in(missing);
    } catch (const InputFailure& failure) {
        error = failure.error;
    }
    EXPECT(error == ENOENT);
}

// The longest line: fixed without a bound, a 64th of a bound within 1 MiB
// and the fixed limit, always a power of two.
void line_limits() {
    constexpr uint64_t mib = uint64_t{1} << 20;
    struct Case {
        uint64_t memory;
        std::size_t longest;
    } cases[] = {{0, longest_line_taken},        {1, mib},
                 {64 * mib - 1, mib},            {64 * mib, mib},
                 {128 * mib, 2 * mib},           {256 * mib + 1, 4 * mib},
                 {1024 * mib, longest_line_taken}, {UINT64_MAX, longest_line_taken}};
    for (const Case& c : cases) EXPECT(line_limit(c.memory) == c.longest);
}

std::string exon(const char* chrom, int start, int end, const char* tid) {
    return std::string(chrom) + "\ts\texon\t" + std::to_string(start) + "\t" +
           std::to_string(end) + "\t.\t-\t.\ttranscript_id \"" + tid + "\";\n";
}

std::string transcript(const char* tid) {
    return std::string("c\ts\ttranscript\t1\t900\t.\t-\t.\ttranscript_id \"") + tid + "\";\n";
}

// Reads `text` as one input whose identifiers name the samples.
TranscriptTable table_of(const std::string& text) {
    TranscriptTable table;
    ChromosomeIds chromosomes(table.chrom_names);
    SampleIds ids(table.sample_names);
    SampleNamer namer("");
    Unwatched unwatched;
    struct Removed {
        std::string path;
        ~Removed() { unlink(path.c_str()); }
    } file{temp_file(text)};  // also when the reading is refused
    InputProbe probe(file.path);
    ByteInput in(probe);
    read_gtf(in, 0, table, chromosomes, {&namer, &ids, 0}, unwatched, {}, longest_line_taken);
    return table;
}

void grouping() {
    // Interleaved, descending, shuffled; the last line without a line end.
    std::string text = exon("c", 500, 600, "a.1.1") + exon("c", 550, 650, "b.1.1") +
                       exon("c", 300, 400, "a.1.1") + exon("c", 100, 200, "a.1.1") +
                       exon("c", 50, 60, "b.1.1") + exon("d", 700, 800, "b.1.1");
    text.pop_back();
    // The exons stand grouped by transcript, a.1.1 in places 0 to 2 and b.1.1 in 3 to 5, each
    // group put in order: 100, 300, 500, then 50, 550, 700. The bounds span the whole group, so
    // b.1.1 ends at 800 although that exon lies on d.
    TranscriptTable t = table_of(text);
    EXPECT(t.size() == 2 && t.exon_count(0) == 3 && t.exon_count(1) == 3);
    EXPECT(t.ids[0] == "a.1.1" && t.start(0) == 100 && t.end(0) == 600);
    EXPECT(t.exon_start[3] == 50 && t.exon_start[4] == 550 && t.exon_start[5] == 700);
    EXPECT(t.chrom_names[t.exon_chrom[5]] == "d" && t.end(1) == 800);
    EXPECT(t.sample_names.size() == 2 && t.strand[1] == '-');
    // In order at first, a transcript without exons yet among them, then
    // its exons after those of the next one.
    TranscriptTable late = table_of(exon("c", 1, 2, "a.1.1") + exon("c", 3, 4, "a.1.1") +
                                    transcript("b.1.1") + exon("c", 5, 6, "c.1.1") +
                                    exon("c", 7, 8, "b.1.1") + exon("c", 9, 10, "c.1.1") +
                                    exon("c", 11, 12, "a.1.1"));
    // b.1.1 takes place 1 from its transcript line, ahead of c.1.1, though its one exon is read
    // later. Its start of 7 comes from that exon and not from the transcript line, which says 1.
    EXPECT(late.size() == 3 && late.exon_count(0) == 3 && late.exon_count(1) == 1 &&
           late.exon_count(2) == 2);
    EXPECT(late.ids[1] == "b.1.1" && late.start(1) == 7 && late.end(0) == 12 &&
           late.start(2) == 5 && late.end(2) == 10);
    bool refused = false;
    try {
        table_of("c\ts\ttranscript\t1\t2\t.\t+\t.\ttranscript_id \"a.1.1\";\n");
    } catch (const Refusal& refusal) {
        // The refusal gives the line of the transcript itself, though the lack of exons is certain
        // only once the input ends.
        refused = refusal.line == 1 && refusal.message == "transcript \"a.1.1\" has no exon lines";
    }
    EXPECT(refused);
}

// A line of blanks is no record; a line that fills the buffer at the
// limit is refused with its number, the lines before it counted.
void odd_lines() {
    const std::string two = exon("c", 1, 2, "a.1.1") + exon("c", 5, 6, "a.1.1");
    TranscriptTable t = table_of(" \t\n" + exon("c", 1, 2, "a.1.1") + "\t\t\t\t\t\t\t\t\r\n" +
                                 exon("c", 5, 6, "a.1.1") + "   ");
    EXPECT(t.size() == 1 && t.exon_count(0) == 2);
    constexpr std::size_t longest = std::size_t{1} << 20;
    for (std::size_t length : {longest - 1, longest, 3 * longest}) {
        std::string text = two + std::string(length, 'a') + "\n" + two;
        std::string path = temp_file(text);
        TranscriptTable table;
        ChromosomeIds chromosomes(table.chrom_names);
        SampleIds ids(table.sample_names);
        SampleNamer namer("");
        Unwatched unwatched;
        InputProbe probe(path);
        ByteInput in(probe);
        Refusal refusal{9, 0, ""};
        try {
            read_gtf(in, 0, table, chromosomes, {&namer, &ids, 0}, unwatched, {}, longest);
        } catch (const Refusal& refused) {
            refusal = refused;
        }
        unlink(path.c_str());
        const std::string why = length < longest
                                    ? "expected 9 tab-separated columns, found 1"
                                    : "the line is 1 MiB (1048576 bytes) or longer: too long "
                                      "for a GTF line";
        EXPECT(refusal.input == 0 && refusal.line == 3 && refusal.message == why);
    }
}

// Lines are parsed some at a time before they are entered: what a line
// refuses, and what stands read when it does, must not depend on where
// those runs of lines begin and end.
void batches() {
    std::string text;
    for (int i = 0; i < 300; ++i) {  // two transcripts named in turn, over many runs
        std::string tid = i % 2 ? "b.1.1" : "a.1.1";
        text += exon("c", 1000 - i, 1001 - i, tid.c_str()) + "# a comment\n";
    }
    TranscriptTable t = table_of(transcript("a.1.1") + text);
    EXPECT(t.size() == 2 && t.exon_count(0) == 150 && t.exon_count(1) == 150);
    EXPECT(t.start(0) == 702 && t.start(1) == 701 && t.end(1) == 1000);

    // A second transcript line, then a refused line soon after it.
    std::string second = transcript("a.1.1") + exon("c", 1, 2, "a.1.1") +
                         exon("c", 1, 2, "b.1.1") + transcript("a.1.1") +
                         exon("c", 1, 2, "a.1.1") + "c\ts\texon\t1\n";
    for (std::size_t before : {0, 60, 62, 63, 64, 127}) {
        std::string padding;
        for (std::size_t i = 0; i < before; ++i) padding += "#\n";
        std::string why;
        uint64_t line = 0;
        try {
            table_of(padding + second);
        } catch (const Refusal& refusal) {
            line = refusal.line;
            why = refusal.message;
        }
        EXPECT(line == before + 4 &&
               why == second_transcript_line("a.1.1", before + 1));
        TranscriptTable table;
        ChromosomeIds chromosomes(table.chrom_names);
        GtfPart part;
        Unwatched unwatched;
        std::string path = temp_file(padding + second);
        InputProbe probe(path);
        ByteInput in(probe);
        read_gtf_part(in, table, chromosomes, nullptr, nullptr, part, unwatched,
                      longest_line_taken);
        unlink(path.c_str());
        EXPECT(part.failed_line == before + 4 && part.lines == before + 4 &&
               part.conflict_of == 0 && !part.strand_conflict);
        EXPECT(table.exon_start.size() == 2 && part.first_line.size() == 2);
    }

    // A refused line after a transcript first named in the same run.
    std::string refused = exon("c", 1, 2, "a.1.1") + exon("c", 1, 2, "b.1.1") +
                          "c\ts\texon\t3\t2\t.\t+\t.\ttranscript_id \"a.1.1\";\n";
    TranscriptTable table;
    ChromosomeIds chromosomes(table.chrom_names);
    GtfPart part;
    Unwatched unwatched;
    std::string path = temp_file(refused);
    InputProbe probe(path);
    ByteInput in(probe);
    read_gtf_part(in, table, chromosomes, nullptr, nullptr, part, unwatched, longest_line_taken);
    unlink(path.c_str());
    EXPECT(part.failed_line == 3 && part.lines == 3 && part.failure == "start 3 is after end 2");
    EXPECT(part.first_line.size() == 2 && part.first_line[1] == 2);

    // Exons that overlap before a refused line, their lines counted from
    // the range's start; and another strand refused where it stands.
    for (const auto& [text, failed, overlap] :
         {std::tuple<std::string, uint64_t, uint64_t>{
              exon("c", 1, 9, "a.1.1") + exon("c", 20, 30, "b.1.1") + exon("c", 9, 12, "a.1.1") +
                  "c\ts\texon\t1\n",
              4, 3},
          {exon("c", 1, 9, "a.1.1") + "c\ts\texon\t20\t30\t.\t+\t.\ttranscript_id \"a.1.1\";\n",
           2, 0}}) {
        TranscriptTable table;
        ChromosomeIds chromosomes(table.chrom_names);
        GtfPart part;
        Unwatched unwatched;
        std::string path = temp_file(text);
        InputProbe probe(path);
        ByteInput in(probe);
        read_gtf_part(in, table, chromosomes, nullptr, nullptr, part, unwatched,
                      longest_line_taken);
        unlink(path.c_str());
        EXPECT(part.failed_line == failed && part.overlap.line == overlap);
        if (overlap) EXPECT(part.overlap.earlier_line == 1 && part.overlap_of == 0);
        else EXPECT(part.conflict_of == 0 && part.strand_conflict && part.strand == '+');
    }
}

// Chromosomes numbered in the order first seen, found again whether they
// were the last one, one of a few, or one of many whose short table
// entries collide; names of every length up to ten bytes.
void chromosome_ids() {
    std::vector<std::string> names;
    ChromosomeIds ids(names);
    std::vector<std::string> all;
    // Only the first i % 3 digits are kept, so names repeat: 0 and 30 both give "c", while 29
    // gives ten c's and "29", twelve bytes.
    for (int i = 0; i < 200; ++i)
        all.push_back(std::string(1 + i % 10, 'c') + std::to_string(i).substr(0, i % 3));
    std::vector<std::string> distinct;
    bool same = true;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < all.size(); ++k) {
            // 7 and 200 share no factor, so each round visits every entry once, out of order and
            // shifted by the round.
            const std::string& name = all[(k * 7 + round) % all.size()];
            auto known = std::find(distinct.begin(), distinct.end(), name);
            uint32_t expected = static_cast<uint32_t>(known - distinct.begin());
            if (known == distinct.end()) distinct.push_back(name);
            same = same && ids.id_of(name) == expected && ids.id_of(name) == expected;
        }
    }
    EXPECT(same && names == distinct);
}

void sample_names() {
    SampleNamer plain("");
    std::string_view name;
    EXPECT(plain.name_in("run.7.12.3", name) && name == "run.7");
    EXPECT(!plain.name_in("tx1", name) && !plain.name_in(".1.2", name));
    SampleNamer regex("^([^_]+)_");
    EXPECT(regex.name_in("liver_1", name) && name == "liver");
    EXPECT(!regex.name_in("liver", name));
    SampleNamer optional("(x)?y");
    EXPECT(!optional.name_in("y", name));
    // Bytes that are not UTF-8 match nothing, and fail nothing else.
    SampleNamer bytes_kept("(.)\\.");
    EXPECT(bytes_kept.name_in("\xff\xfe" "a.1", name) && name == "a");
    // A pattern that gives up is not one that names no sample.
    SampleNamer backtracking("^((?:s|a+)+)[_-]");
    EXPECT(backtracking.name_in("s_1", name) && name == "s");
    std::string reason;
    try {
        backtracking.name_in(std::string(25, 'a'), name);
    } catch (const SampleMatchFailure& failure) {
        reason = failure.reason;
    }
    EXPECT(reason == "match limit exceeded");
    EXPECT(why_no_sample(backtracking, std::string(25, 'a')).find("(PCRE2: match limit exceeded)") !=
           std::string::npos);
    EXPECT(why_no_sample(backtracking, "x") == names_no_sample("x"));
    for (const char* bad : {"(", "nogroup"}) {
        bool refused = false;
        try {
            SampleNamer namer(bad);
        } catch (const PatternError&) {
            refused = true;
        }
        EXPECT(refused);
    }
}

void counting() {
    // Ends 9 apart match, 10 apart do not; not transitive.
    TranscriptTable t = table_of(exon("c", 100, 200, "a.1.1") + exon("c", 109, 209, "b.1.1") +
                                 exon("c", 118, 218, "c.1.1") + exon("e", 100, 200, "d.1.1"));
    Unwatched unwatched;
    // Each transcript counts itself. b.1.1 matches both a.1.1 and c.1.1, those two lie 18 apart
    // and do not match, and d.1.1 is alone on its chromosome, which gives 2, 3, 2 and 1.
    Matches m = count_all(t, unwatched);
    EXPECT(m.found(0) == 2 && m.found(1) == 3 && m.found(2) == 2 && m.found(3) == 1);
    // The matches of transcript i begin at offsets[i]; for transcript 1 they are 0, 1 and 2,
    // itself included.
    EXPECT(m.matched[m.offsets[1]] == 0 && m.matched[m.offsets[1] + 2] == 2);
    RowSamples samples(t.sample_names.size());
    EXPECT(samples.of(t, m, 1).size() == 3 && samples.of(t, m, 3).size() == 1);
}

void writer() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    {
        // The 20 digits and the 20 z's are each longer than the buffer of 8 bytes, so oversized
        // pieces are tried too. The 44 bytes in all fit in the pipe, so writing does not wait for
        // a reader.
        BufferedWriter out(fds[1], 8);
        out.put("abc");
        out.put_number(UINT64_MAX);
        out.put(std::string(20, 'z'));
        out.put('!');
        out.flush();
    }
    close(fds[1]);
    char buffer[128];
    // All the bytes are in the pipe by now, so one read() gets the whole text.
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0) ==
           "abc18446744073709551615" + std::string(20, 'z') + "!");
    bool failed_write = false;
    try {
        BufferedWriter out(-1);
        out.put("x");
        // A short put() may only fill the buffer; the flush forces the write to the bad
        // descriptor. The failure must be marked as the output's and not as that of an input.
        out.flush();
    } catch (const SystemFailure& failure) {
        failed_write = failure.input == SystemFailure::output_side && failure.error == EBADF;
    }
    EXPECT(failed_write);
}

// Identifiers with the separators of `similar` escaped, on either side of
// an eight-byte word; bytes with the high bit set pass unchanged.
void identifiers_escaped() {
    struct Case {
        std::string id, written;
    } cases[] = {
        {"", ""},
        {"STRG.1.1", "STRG.1.1"},
        {"a%b", "a%25b"},
        {"|:\t%", "%7C%3A%09%25"},
        {"abcdefg|", "abcdefg%7C"},
        {"abcdefgh|", "abcdefgh%7C"},
        {"abcdefgh:ijklmnop", "abcdefgh%3Aijklmnop"},
        {"\xfc\xba\xa5\x89;{}", "\xfc\xba\xa5\x89;{}"},
    };
    for (const Case& c : cases) {
        std::string text;
        {
            BufferedWriter out(text, 4);
            put_identifier(out, c.id);
            out.flush();
        }
        EXPECT(text == c.written);
        EXPECT(plain_identifier(c.id) == (c.id == c.written));
    }
}

}  // namespace

// Exons of one transcript that share a base, found at the first line that
// overlaps an earlier one, naming the earliest it overlaps; touching exons,
// other chromosomes and the ends of the coordinates.
void overlaps() {
    constexpr uint64_t top = UINT64_MAX;
    struct Case {
        std::vector<LinedExon> exons;
        uint64_t line, earlier;  // 0: no overlap
    };
    const Case cases[] = {
        {{{0, 1, 5, 1}, {0, 6, 9, 2}, {0, 10, 10, 3}}, 0, 0},  // touching
        {{{0, 1, 5, 1}, {0, 5, 9, 2}}, 2, 1},                   // one base shared
        {{{0, 1, 5, 1}, {1, 1, 5, 2}}, 0, 0},                   // another chromosome
        {{{0, 1, 5, 1}, {0, 1, 5, 2}}, 2, 1},                   // repeated
        {{{0, top - 1, top, 1}, {0, top, top, 2}}, 2, 1},       // at the top
        {{{0, 0, top - 1, 1}, {0, top, top, 2}}, 0, 0},
        {{{0, 0, 0, 1}, {0, 0, top, 2}}, 2, 1},
        {{{0, 50, 60, 3}, {0, 10, 20, 1}, {0, 30, 40, 2}, {0, 15, 35, 4}}, 4, 1},
        {{{0, 10, 100, 1}, {0, 90, 200, 2}, {0, 20, 30, 3}}, 2, 1},  // the first read
        {{{0, 10, 20, 1}, {0, 40, 50, 2}, {0, 15, 45, 3}}, 3, 1},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<LinedExon> exons = c.exons;
        ExonOverlap found = first_overlap(exons);
        EXPECT(found.line == c.line && found.earlier_line == c.earlier);
    }
    // In genomic order on one chromosome, each after the one before: no
    // need to look further.
    TranscriptTable table;
    table.exon_chrom = {0, 0, 0, 1, 0};
    table.exon_start = {1, 6, 20, 20, 25};
    table.exon_end = {5, 10, 30, 30, 40};
    EXPECT(!may_overlap(table, 0, 3) && !may_overlap(table, 0, 1) && !may_overlap(table, 2, 2));
    EXPECT(may_overlap(table, 0, 4) && may_overlap(table, 2, 5));  // another chromosome
    table.exon_chrom = {0, 0, 0, 0, 0};
    EXPECT(may_overlap(table, 2, 4) && may_overlap(table, 3, 5));
    ExonOverlap shown{7, 5, 9, 3, 1, 5};
    EXPECT(overlapping_exons("T1", shown) ==
           "exon 5-9 overlaps exon 1-5 of line 3 in transcript \"T1\"");
    ExonOverlap repeated{7, 1, 5, 3, 1, 5};
    EXPECT(overlapping_exons("T1", repeated) ==
           "exon 1-5 repeats the exon of line 3 in transcript \"T1\"");
}

int main() {
    run(attributes);
    run(records);
    run(records_one_after_another);
    run(inputs);
    run(probed_once);
    run(line_limits);
    run(grouping);
    run(odd_lines);
    run(overlaps);
    run(batches);
    run(chromosome_ids);
    run(sample_names);
    run(counting);
    run(writer);
    run(identifiers_escaped);
    return quorvel::check::report();
}
