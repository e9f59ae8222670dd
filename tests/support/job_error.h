// The cause a pipeline step gave up with, for tests that check the exact words.
#pragma once

#include "monitor/job_files.h"

#include <string>

namespace testing_support {

// The JobError's cause, or "(nenhum erro)" when the call went through.
template <typename Call>
std::string JobErrorOf(Call&& call) {
    try {
        call();
    } catch (const monitor::JobError& error) {
        return error.what();
    }
    return "(nenhum erro)";
}

}  // namespace testing_support
