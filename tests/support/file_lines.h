// The lines a program wrote to a temporary FILE, read back from its start.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> LinesWrittenTo(std::FILE* file) {
    if (std::fflush(file) != 0) ADD_FAILURE() << "the log file could not be flushed";
    std::rewind(file);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace testing_support
