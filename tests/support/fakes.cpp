/*
 * Reads the recorded events back, as a count of exact matches or as bare status texts.
 */
#include "fakes.h"

namespace testing_support {

int EventRecorder::Occurrences(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events) n += e == event ? 1 : 0;
    return n;
}

std::vector<std::string> EventRecorder::Texts() const {
    std::vector<std::string> texts;
    for (const std::string& event : events) {
        // Searching back from position 0 tests the prefix only; 5 is its length.
        if (event.rfind("text:", 0) == 0) texts.push_back(event.substr(5));
    }
    return texts;
}

}  // namespace testing_support
