#include "support/first_run_texts.hpp"

#include <fstream>
#include <map>

#ifndef MIRVANE_FIRST_RUN_TEXTS
#error "MIRVANE_FIRST_RUN_TEXTS must name the first-run texts file"
#endif

namespace mirvane::testing {
namespace {

constexpr std::string_view kSectionMark = "@@ ";

// The sections of the texts file by name; each holds its lines, every one
// ending in a line feed.
std::map<std::string, std::string> readSections() {
    std::map<std::string, std::string> sections;
    std::ifstream in(MIRVANE_FIRST_RUN_TEXTS, std::ios::binary);
    std::string* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kSectionMark)) {
            current = &sections[line.substr(kSectionMark.size())];
        } else if (current != nullptr) {
            current->append(line).append("\n");
        }
    }
    return sections;
}

// A section's text, or a text naming what is missing, which no output equals.
std::string section(const std::string& name) {
    static const std::map<std::string, std::string> sections = readSections();
    auto found = sections.find(name);
    if (found == sections.end())
        return "<no section '" + name + "' in " + MIRVANE_FIRST_RUN_TEXTS + ">";
    return found->second;
}

}  // namespace

std::string firstRunConsole() {
    return section("console");
}

std::string firstRunFile() {
    return section("transfer_config.txt");
}

}  // namespace mirvane::testing
