// Scripted fake of the file picker for tests: installs itself as the
// driver, answers each request with the next scripted answer (a path, or
// cancel when none is left) and records every request. While held, a
// request stays open (as a dialog the player has not closed) until
// released. Closing all (the end of the run) cancels the open requests and
// every later one.
//
// Calls may come from any thread: `lock` guards both lists, `held`, `open`,
// `closed` and `closes`; `changed` is notified when they change.
#pragma once

#include <chrono>
#include <condition_variable>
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
            held = false;
            closed = false;
            closes = 0;
        }
        static FilePickerDriver driver = [] {
            FilePickerDriver entries;
            entries.pickFile = [](const FilePickerRequest& request, std::string* path) {
                return instance().answer(request, path);
            };
            entries.closeAll = [] { instance().closeAll(); };
            return entries;
        }();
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

    // Requests from now on stay open until release().
    void hold()
    {
        std::lock_guard<std::mutex> guard(lock);
        held = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            held = false;
        }
        changed.notify_all();
    }
    // Waits (at most `limit`) until `count` requests are open; false when
    // the time ran out.
    bool awaitOpen(int count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return open == count; });
    }
    int openNow()
    {
        std::lock_guard<std::mutex> guard(lock);
        return open;
    }

    // How many times the program closed all dialogs.
    int closeCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return closes;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::optional<std::string>> answers;
    std::vector<FilePickerRequest> requests;
    bool held = false;
    bool closed = false;
    int closes = 0;
    int open = 0;  // requests not answered yet

private:
    void closeAll()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
            closes++;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return open == 0; });
    }

    bool answer(const FilePickerRequest& request, std::string* path)
    {
        std::unique_lock<std::mutex> guard(lock);
        requests.push_back(request);
        open++;
        changed.notify_all();
        changed.wait(guard, [&] { return !held || closed; });
        open--;
        changed.notify_all();
        if (closed || answers.empty()) return false;
        std::optional<std::string> next = answers.front();
        answers.pop_front();
        if (!next) return false;
        *path = *next;
        return true;
    }
};
