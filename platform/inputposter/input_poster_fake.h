// Recording fake of the input poster for tests: installs itself as the
// driver and keeps every posted event as one line of text ("key 0 down",
// "move 110 220", "button 0 up 110 220", "scroll 2 -5 5"), posting nothing.
// Its screen is 1920x1080 unless a test says otherwise.
//
// Calls may come from any thread: `lock` guards every member below it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "inputposter/input_poster.h"

struct InputPosterFake {
    static InputPosterFake& instance()
    {
        static InputPosterFake fake;
        return fake;
    }

    void install()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            events.clear();
            width = 1920;
            height = 1080;
        }
        static InputPosterDriver driver = [] {
            InputPosterDriver entries;
            entries.screenSize = [](int* w, int* h) {
                std::lock_guard<std::mutex> guard(instance().lock);
                *w = instance().width;
                *h = instance().height;
                return true;
            };
            entries.key = [](uint16_t key, bool down) {
                instance().add("key " + std::to_string(key) + (down ? " down" : " up"));
            };
            entries.move = [](double x, double y) { instance().add("move " + Number(x) + " " + Number(y)); };
            entries.button = [](int button, bool down, double x, double y) {
                instance().add("button " + std::to_string(button) + (down ? " down " : " up ") + Number(x) + " " +
                               Number(y));
            };
            entries.scroll = [](int wheels, int vertical, int horizontal) {
                instance().add("scroll " + std::to_string(wheels) + " " + std::to_string(vertical) + " " +
                               std::to_string(horizontal));
            };
            return entries;
        }();
        InputPosterSetDriver(&driver);
    }
    void uninstall() { InputPosterSetDriver(nullptr); }

    // Changes the fake's settings under the lock.
    template <typename Fn>
    void script(Fn fn)
    {
        std::lock_guard<std::mutex> guard(lock);
        fn(*this);
    }

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }

    std::mutex lock;
    std::vector<std::string> events;
    int width = 1920;
    int height = 1080;

private:
    static std::string Number(double v) { return std::to_string(static_cast<long long>(v)); }
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(line);
    }
};
