// A fresh folder per test, removed afterwards, with small helpers for job files.
#pragma once

#include "monitor/paths.h"

#include <filesystem>
#include <string>

namespace testing_support {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder as the pipeline writes paths: UTF-8, native delimiters, with a final delimiter.
    const std::string& Text() const { return text_; }
    std::string PathOf(const std::string& relative) const;  // relative uses '/'
    const std::filesystem::path& Native() const { return root_; }

    void Write(const std::string& relative, const std::string& bytes) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    void MakeFolder(const std::string& relative) const;

private:
    std::filesystem::path root_;
    std::string text_;
};

std::filesystem::path FromUtf8(const std::string& text);
std::string ToUtf8(const std::filesystem::path& path);
std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

monitor::PathStyle NativeStyle();

}  // namespace testing_support
