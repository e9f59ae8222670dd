#include "fakes.h"

namespace testing_support {

std::vector<std::string> RecordingWindow::Texts() const {
    std::vector<std::string> texts;
    for (const std::string& event : events) {
        if (event.rfind("text:", 0) == 0) texts.push_back(event.substr(5));
    }
    return texts;
}

}  // namespace testing_support
