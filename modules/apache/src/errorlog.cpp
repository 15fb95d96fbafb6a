// Error-log watchers: count the error lines appended to a log, starting over
// when the file shrinks (rotated or replaced).
#include "apache.h"

#include <chrono>
#include <cstdio>
#include <sys/stat.h>

namespace apachemib {

int ClassifyErrorLine(const std::string& line)
{
    // "[error]" of the old format, "[module:error]" of the new one
    size_t mark = line.find(" [error] ");
    if (mark == std::string::npos) {
        mark = line.find(":error] ");
        if (mark == std::string::npos || line.find('[') == std::string::npos)
            return 0;
    }
    if (line.find(" File does not exist: ", mark) != std::string::npos)
        return 2;
    if (line.find(" client denied by server configuration: ", mark) != std::string::npos)
        return 3;
    return 1;
}

CErrorLog::CErrorLog(const std::string& path, int periodSeconds) : m_period(periodSeconds), m_path(path) {}

CErrorLog::~CErrorLog()
{
    Stop();
}

bool CErrorLog::Start()
{
    if (m_running)
        return true;
    m_stop = false;
    try {
        m_thread = std::thread([this] { ThreadProc(); });
        m_running = true;
    } catch (...) {
        m_running = false;
    }
    return m_running;
}

void CErrorLog::Stop()
{
    if (!m_running)
        return;
    {
        std::lock_guard<std::mutex> g(m_stopMutex);
        m_stop = true;
    }
    m_cond.notify_all();
    m_thread.join();
    m_running = false;
}

void CErrorLog::ThreadProc()
{
    while (!m_stop) {
        Update();
        std::unique_lock<std::mutex> g(m_stopMutex);
        m_cond.wait_for(g, std::chrono::seconds(m_period), [this] { return m_stop.load(); });
    }
}

void CErrorLog::Update()
{
    FILE* f = fopen(m_path.c_str(), "r");
    if (!f)
        return;
    if (fseeko(f, 0, SEEK_END) != 0) {
        fclose(f);
        return;
    }
    const off_t size = ftello(f);
    if (size == m_offset || size < 0) {
        fclose(f);
        return;
    }
    if (m_offset == -1) {
        // what was there before the watcher started is not counted
        m_offset = size;
        fclose(f);
        return;
    }
    if (size < m_offset) {
        m_offset = 0;
        m_errors = 0;
        m_notFound = 0;
        m_denied = 0;
    }
    fseeko(f, m_offset, SEEK_SET);
    // whole lines only: a line still being written is read next time
    std::string line;
    off_t pos = m_offset;
    off_t lineLen = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        ++lineLen;
        // a huge line is judged by its start
        if (line.size() < 8192)
            line.push_back((char)c);
        if (c != '\n')
            continue;
        pos += lineLen;
        lineLen = 0;
        int kind = ClassifyErrorLine(line);
        if (kind) {
            ++m_errors;
            if (kind == 2)
                ++m_notFound;
            else if (kind == 3)
                ++m_denied;
        }
        line.clear();
    }
    m_offset = pos;
    fclose(f);
}

}  // namespace apachemib
