// Prints the summary of the stress figures that the cases recorded, and fails
// when any byte was lost or corrupted or any descriptor was left open.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One recorded case, and also the shape of the grand total, which leaves test, pooledPipes and
// notes unused.
struct Row {
    std::string test;
    std::uint64_t connections = 0, toTarget = 0, toClient = 0, faults = 0, lost = 0;
    long descriptorsLeft = 0;
    long pooledPipes = 0;
    std::string notes;
};

// Splits a line at its tabs.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    // Empty fields between tabs are kept, but a tab at the very end adds none: "a", tab, tab, "b"
    // gives three fields, while "a" and one tab gives one.
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// Reads the tab-separated rows the cases appended; false when a row is malformed.
bool readRows(const char* path, std::vector<Row>& rows) {
    std::ifstream in(path);
    std::string line;
    // A file that cannot be opened yields no lines, so the result is true with no rows, and main
    // reports that nothing was recorded.
    while (std::getline(in, line)) {
        std::vector<std::string> f = fieldsOf(line);
        if (f.size() < 8) return false;
        Row row;
        row.test = f[0];
        row.connections = std::stoull(f[1]);
        row.toTarget = std::stoull(f[2]);
        row.toClient = std::stoull(f[3]);
        row.faults = std::stoull(f[4]);
        row.lost = std::stoull(f[5]);
        row.descriptorsLeft = std::stol(f[6]);
        row.pooledPipes = std::stol(f[7]);
        // A row with empty notes ends in a tab and splits into eight fields, so the ninth is
        // optional.
        row.notes = f.size() > 8 ? f[8] : "";
        rows.push_back(row);
    }
    return true;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Writes the summary text: one line per case, then the totals.
std::string summaryText(const std::vector<Row>& rows, Row& total) {
    std::string text = "=== stress summary ===\n";
    char line[1024];
    for (const Row& r : rows) {
        std::snprintf(line, sizeof line,
                      "%-36s conns %7llu  to-target %9.1f MiB  to-client %9.1f MiB  faults %6llu  "
                      "lost %llu  fds-left %ld  pooled-pipe-fds %ld\n    %s\n",
                      r.test.c_str(), static_cast<unsigned long long>(r.connections),
                      mib(r.toTarget), mib(r.toClient), static_cast<unsigned long long>(r.faults),
                      static_cast<unsigned long long>(r.lost), r.descriptorsLeft, r.pooledPipes,
                      r.notes.c_str());
        text += line;
        total.connections += r.connections;
        total.toTarget += r.toTarget;
        total.toClient += r.toClient;
        total.faults += r.faults;
        total.lost += r.lost;
        // Absolute values keep cases from cancelling out: 2 left over in one and 2 below the
        // baseline in another add up to 4, not 0.
        total.descriptorsLeft += r.descriptorsLeft < 0 ? -r.descriptorsLeft : r.descriptorsLeft;
    }
    std::snprintf(line, sizeof line,
                  "TOTAL: %zu cases, connections served %llu, relayed to target %.1f MiB, to "
                  "client %.1f MiB, faults injected %llu, bytes lost or corrupted %llu, "
                  "descriptors left open vs baseline %ld\n",
                  rows.size(), static_cast<unsigned long long>(total.connections),
                  mib(total.toTarget), mib(total.toClient),
                  static_cast<unsigned long long>(total.faults),
                  static_cast<unsigned long long>(total.lost), total.descriptorsLeft);
    text += line;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage. Status 1 covers malformed rows, no rows at all, and lost
    // bytes or descriptors off the baseline.
    if (argc != 3) {
        std::fprintf(stderr, "usage: stress_summary FIGURES.tsv SUMMARY.txt\n");
        return 2;
    }
    std::vector<Row> rows;
    if (!readRows(argv[1], rows)) {
        std::fprintf(stderr, "malformed figures in %s\n", argv[1]);
        return 1;
    }
    Row total;
    std::string text = summaryText(rows, total);
    std::fputs(text.c_str(), stdout);
    // Written before the verdict, so a failing or empty run still leaves its summary behind.
    std::ofstream(argv[2]) << text;
    if (rows.empty()) {
        std::fprintf(stderr, "no stress figures were recorded\n");
        return 1;
    }
    // Injected faults are reported in the totals but do not affect the result.
    return total.lost == 0 && total.descriptorsLeft == 0 ? 0 : 1;
}
