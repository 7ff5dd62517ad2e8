/*
 * Writes each formatted spdlog line straight to one log file descriptor opened through OwnedFile,
 * and rotates by size: when a line would carry the file past maxSize, the numbered older files
 * shift up one index, the base name is reopened empty and writing goes on. A failed open, reopen
 * or write throws an spdlog exception.
 */
#include "logsink.h"

#include "ownedfile.h"

#include <spdlog/common.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

OwnedRotatingSink::OwnedRotatingSink(std::string base, size_t maxSize, size_t maxFiles)
    : m_base(std::move(base)), m_maxSize(maxSize), m_maxFiles(maxFiles)
{
    std::string err;
    m_fd = OwnedFile::openAppend(m_base, &err);
    if (m_fd < 0) spdlog::throw_spdlog_ex("cannot open log file " + m_base + ": " + err);
    struct stat st;
    if (::fstat(m_fd, &st) == 0) m_size = static_cast<size_t>(st.st_size);
}

OwnedRotatingSink::~OwnedRotatingSink()
{
    if (m_fd >= 0) ::close(m_fd);
}

std::string OwnedRotatingSink::calcFilename(const std::string& base, size_t index)
{
    if (index == 0) return base;
    // "dir/name.log" -> "dir/name.3.log"; a leading dot is not an extension.
    const size_t slash = base.rfind('/');
    const size_t dot = base.rfind('.');
    // No dot, or a dot that starts the file name (dir/.log), puts the index at the end:
    // dir/.log.3.
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1))
        return base + "." + std::to_string(index);
    return base.substr(0, dot) + "." + std::to_string(index) + base.substr(dot);
}

void OwnedRotatingSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // An empty file takes the line even when that line alone passes maxSize, so one long line is
    // written rather than rotated away.
    if (m_size + formatted.size() > m_maxSize && m_size > 0) rotate();
    if (m_fd < 0) return;
    if (!OwnedFile::writeAll(m_fd, formatted.data(), formatted.size()))
        spdlog::throw_spdlog_ex("cannot write log file " + m_base, errno);
    m_size += formatted.size();
}

void OwnedRotatingSink::flush_()
{
    // Lines go straight to the file descriptor; nothing is buffered here.
}

void OwnedRotatingSink::rotate()
{
    ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    // rename() replaces a name without following links, so a planted link
    // among the old names is simply overwritten.
    for (size_t i = m_maxFiles; i > 0; --i) {
        // Going from the highest index down frees each name before it is filled: with maxFiles 3,
        // .2 replaces .3, .1 moves to .2, then the base becomes .1.
        const std::string src = calcFilename(m_base, i - 1);
        struct stat st;
        if (::lstat(src.c_str(), &st) != 0) continue;
        ::rename(src.c_str(), calcFilename(m_base, i).c_str());
    }
    std::string err;
    m_fd = OwnedFile::openTruncate(m_base, &err);
    if (m_fd < 0) spdlog::throw_spdlog_ex("cannot reopen log file " + m_base + ": " + err);
}
