// The scan cycle over a real job folder: a temporary folder, the file layer behind the fault injector, an injected
// clock, a recording window and a collected log, and the helpers that drop jobs into it.
#pragma once

#include "monitor/file_system.h"
#include "monitor/scan_cycle.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/files_double.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace testing_support {

class PipelineFixture : public ::testing::Test {
protected:
    // `layer` is the file layer the jobs really go through; a test that must
    // build it its own way (other system calls, other bounds) passes it here.
    explicit PipelineFixture(std::unique_ptr<monitor::FileSystem> layer = platform::files::MakeNativeFileSystem())
        : real(std::move(layer)) {
        temp.MakeFolder("out");
        window.folder = temp.PathOf("jobs/");
    }

    // A job whose batch file sends its data to `destination`, as the batch
    // file names it. The job folder is made only now, so a test that drops
    // nothing sees the cycle find it missing.
    void DropJobTo(const std::string& name, const std::string& data, const std::string& destination) {
        temp.MakeFolder("jobs");
        temp.Write("jobs/" + name + ".bat", ToBatchFileBytes("copy /b x.txt > " + destination + "\r\n"));
        temp.Write("jobs/" + name + ".txt", data);
    }
    // A job that sends its data to out/<outName>, by default out/<name>.prn.
    void DropJob(const std::string& name, const std::string& data, const std::string& outName = {}) {
        DropJobTo(name, data, Out(outName.empty() ? name + ".prn" : outName));
    }
    std::string Out(const std::string& name) const { return temp.PathOf("out/" + name); }
    std::string Job(const std::string& file) const { return temp.PathOf("jobs/" + file); }
    std::string LogoPath() const { return temp.PathOf("Logomarca.prn"); }

    // A cycle `ms` after the last, as the timer (or a stop and a resume of a
    // stalled monitor) starts it; the window's record holds this cycle alone.
    void RunCycleAfter(std::uint32_t ms) {
        clock.Advance(ms);
        window.Clear();
        pipeline.ProcessarDiretorio();
    }

    // The fixture's window, clock and log, with `over` as the file layer. A
    // second pipeline made with them is a monitor started again: its record of
    // sent jobs lives in memory, so it starts empty before the same folder.
    monitor::PipelinePorts PortsOver(monitor::FileSystem& over, monitor::StopRequest* stop = nullptr) {
        return {window, window, window.timer, window, window, over, clock, &log, stop};
    }

    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> real;
    FaultInjectingFileSystem files{*real};
    FakeClock clock;
    RecordingWindow window;
    CollectingLog log;
    monitor::LabelPipeline pipeline{PortsOver(files), LogoPath()};
};

}  // namespace testing_support
