#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

// Size-rotating log file (name.log, name.1.log, ... like spdlog's own rotating
// sink) that never writes through a symbolic link and only appends to a file
// of the current user: the log lives in a temporary folder that other users
// may share.
class OwnedRotatingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    OwnedRotatingSink(std::string base, size_t maxSize, size_t maxFiles);
    ~OwnedRotatingSink() override;

    static std::string calcFilename(const std::string& base, size_t index);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();

    std::string m_base;
    size_t m_maxSize;
    size_t m_maxFiles;
    size_t m_size = 0;
    int m_fd = -1;
};
