// Scripted fake of the file picker for tests: installs itself as the
// driver, answers each request with the next scripted answer (a path, or
// cancel when none is left) and records every request.
//
// Calls may come from any thread: `lock` guards both lists.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filepicker/file_picker.h"

struct FilePickerFake {
    static FilePickerFake& instance()
    {
        static FilePickerFake fake;
        return fake;
    }

    // Installs the fake with no answers and no requests.
    void install()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            answers.clear();
            requests.clear();
        }
        static const FilePickerDriver driver = {[](const FilePickerRequest& request, std::string* path) {
            return instance().answer(request, path);
        }};
        FilePickerSetDriver(&driver);
    }
    void uninstall() { FilePickerSetDriver(nullptr); }

    // The next request picks this path; std::nullopt cancels it.
    void script(std::optional<std::string> answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(std::move(answer));
    }
    std::vector<FilePickerRequest> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }

    std::mutex lock;
    std::deque<std::optional<std::string>> answers;
    std::vector<FilePickerRequest> requests;

private:
    bool answer(const FilePickerRequest& request, std::string* path)
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        if (answers.empty()) return false;
        std::optional<std::string> next = answers.front();
        answers.pop_front();
        if (!next) return false;
        *path = *next;
        return true;
    }
};
